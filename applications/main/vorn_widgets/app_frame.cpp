/*
 * Builds and tears down a frame of widgets that spans both displays, and gives scenes access to
 * its parts. app_frame_build comes first, since it stores the gui pointer that the other frame
 * calls check and lock. Build and destroy rely on the caller's lock, while the calls between them
 * take it themselves. A transition takes two calls: prepare before the front content changes,
 * start after it.
 */
#include "app_frame.h"

#include "core/check.h"

namespace {

AppFrame* app_frame_checked(AppFrame* frame) {
    // The gui test rejects a zeroed frame that app_frame_build has not filled in, before a lock is
    // made from it.
    mivo_check(frame != nullptr && frame->gui != nullptr);
    return frame;
}

Label* app_frame_centred_label(Widget* parent) {
    Label* label = label_alloc(parent);
    label_set_text(label, "Not Implemented");
    lv_obj_align(&label_get_base(label)->obj, LV_ALIGN_CENTER, 0, 0);
    return label;
}

} // namespace

extern "C" {

void app_frame_build(AppFrame* frame, Gui* gui, const char* header_image) {
    mivo_check(frame != nullptr && gui != nullptr && header_image != nullptr);
    frame->gui = gui;
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    Widget* front_root = gui_layer_get_root_widget(main, GuiDisplayIdFront);
    Widget* back_root = gui_layer_get_root_widget(main, GuiDisplayIdBack);

    frame->front_window = widget_alloc(&front_root->obj);
    widget_set_size(frame->front_window, LV_PCT(100), LV_PCT(100));
    // Created after the window, so it lies above it.
    frame->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(frame->transition_overlay, frame->front_window);

    frame->back_container = flex_layout_alloc(back_root, LV_FLEX_FLOW_COLUMN);
    flex_layout_set_spacing(frame->back_container, 2);
    Widget* column = flex_layout_get_base(frame->back_container);
    widget_set_size(column, LV_PCT(100), LV_PCT(100));

    frame->nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(frame->nav_bar);
    widget_set_size(bar, LV_PCT(100), 20);
    widget_set_padding(bar, 2, 2, 0, 0);
    nav_bar_set_header_image(frame->nav_bar, header_image);
    // Grow 0 keeps the bar at its fixed 20 pixels. The back window's grow of 1 then takes the
    // height that the bar, the timer card and the 2 pixel gaps leave.
    flex_layout_set_child_widget_grow(frame->back_container, bar, 0);

    frame->back_window = widget_alloc(&column->obj);
    widget_set_width(frame->back_window, LV_PCT(100));
    flex_layout_set_child_widget_grow(frame->back_container, frame->back_window, 1);

    // A flex column places its children in creation order, so creating the card last puts it at
    // the bottom.
    frame->timer_card = timer_card_alloc(column);
}

void app_frame_destroy(AppFrame* frame) {
    app_frame_checked(frame);
    // The overlay was handed front_window when the frame was built, so it is freed while that
    // window still exists.
    transition_overlay_free(frame->transition_overlay);
    widget_free(frame->front_window);
    // Deleting the column deletes its children too. The navigation bar, back window and timer card
    // are therefore only set to null below, not freed one by one.
    flex_layout_free(frame->back_container);
    frame->transition_overlay = nullptr;
    frame->front_window = nullptr;
    frame->back_container = nullptr;
    frame->back_window = nullptr;
    frame->timer_card = nullptr;
    frame->nav_bar = nullptr;
}

void app_frame_prepare_transition(AppFrame* frame, const TransitionOverlayPreset* preset) {
    app_frame_checked(frame);
    // Held for this call only, so the scene can take the lock itself to change the front window
    // before app_frame_start_transition.
    GuiLock lock(frame->gui);
    transition_overlay_set_preset(frame->transition_overlay, preset);
    transition_overlay_show(frame->transition_overlay);
}

void app_frame_start_transition(AppFrame* frame) {
    app_frame_checked(frame);
    GuiLock lock(frame->gui);
    transition_overlay_start(frame->transition_overlay);
}

void app_frame_push_location(AppFrame* frame, const char* name) {
    app_frame_checked(frame);
    mivo_check(name != nullptr);
    GuiLock lock(frame->gui);
    nav_bar_push_location(frame->nav_bar, name);
}

void app_frame_pop_location(AppFrame* frame) {
    app_frame_checked(frame);
    GuiLock lock(frame->gui);
    nav_bar_pop_location(frame->nav_bar);
}

AppFramePlaceholder app_frame_placeholder_show(AppFrame* frame) {
    // The check has to come before the lock, because the lock is made from the frame's gui.
    GuiLock lock(app_frame_checked(frame)->gui);
    return AppFramePlaceholder{app_frame_centred_label(frame->front_window),
                               app_frame_centred_label(frame->back_window)};
}

void app_frame_placeholder_hide(AppFrame* frame, AppFramePlaceholder* placeholder) {
    mivo_check(placeholder != nullptr);
    GuiLock lock(app_frame_checked(frame)->gui);
    // The labels are children of the frame's windows, so hide the placeholder before
    // app_frame_destroy, which deletes the windows with everything in them. Clearing the struct
    // afterwards leaves the caller no dangling pointers.
    label_free(placeholder->front_label);
    label_free(placeholder->back_label);
    *placeholder = AppFramePlaceholder{};
}

} // extern "C"
