/**
 * @file desktop_overlay.cpp
 * Fade and mask on the front display's System layer. The mask is an
 * animation multiplied onto the display: Down plays its frames 0..9, Up
 * 10..19, each once.
 */
#include "desktop_overlay.h"

#include "core/check.h"

namespace {

// Hides a change of application on the front display in two stages: show fades a black cover in
// over the picture, and hide drops that cover and plays the mask, which makes itself invisible
// when its frames are done. Both widgets are created once, invisible, and reused for later
// transitions. alloc, free, show and hide take the GUI lock around their widget work.
// show_requested links the two stages: it stays true from a show until the next hide.
constexpr int32_t kFrontWidth = 72;
constexpr int32_t kFrontHeight = 16;

void mask_completed(AnimImage* mask, void*) {
    widget_set_visible(anim_image_get_base(mask), false);
}

// Needs the GUI lock held, as alloc does. Border, radius and padding are zeroed so that the black
// reaches all 72x16 pixels. The cover is opaque, so it comes back hidden; otherwise it would black
// out the display before any transition.
lv_obj_t* black_cover(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_set_size(obj, kFrontWidth, kFrontHeight);
    lv_obj_set_pos(obj, 0, 0);
    lv_obj_set_style_bg_color(obj, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_border_width(obj, 0, 0);
    lv_obj_set_style_radius(obj, 0, 0);
    lv_obj_set_style_pad_all(obj, 0, 0);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    return obj;
}

} // namespace

// LVGL finds an animation by its variable and callback together, so free and hide must pass this
// same pair to stop the fade that show started.
void desktop_overlay_fade_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(var), static_cast<lv_opa_t>(value), 0);
}

DesktopOverlay* desktop_overlay_alloc(Gui* gui) {
    mivo_check(gui != nullptr);
    auto* overlay = new DesktopOverlay{};
    overlay->gui = gui;
    gui_lock(gui);
    auto* root = reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront));
    overlay->fade_out_widget = black_cover(root);
    AnimImage* mask = anim_image_alloc(reinterpret_cast<Widget*>(root));
    Widget* mask_base = anim_image_get_base(mask);
    lv_obj_set_pos(&mask_base->obj, 0, 0);
    widget_set_visible(mask_base, false);
    widget_set_blend_mode(mask_base, WidgetBlendModeMultiply);
    anim_image_set_source(mask, DESKTOP_OVERLAY_MASK_PATH);
    anim_image_stop(mask);
    anim_image_set_completed_callback(mask, mask_completed, nullptr);
    overlay->mask_anim_image = mask;
    gui_unlock(gui);
    return overlay;
}

void desktop_overlay_free(DesktopOverlay* overlay) {
    gui_lock(overlay->gui);
    // The fade must end before its target is deleted, or a later step would write to a freed
    // object.
    lv_anim_delete(overlay->fade_out_widget, desktop_overlay_fade_exec);
    lv_obj_delete(overlay->fade_out_widget);
    anim_image_free(overlay->mask_anim_image);
    gui_unlock(overlay->gui);
    delete overlay;
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    mivo_check(type <= DesktopOverlayTransitionTypeNone);
    if(type != DesktopOverlayTransitionTypeNone) {
        gui_lock(overlay->gui);
        lv_obj_remove_flag(overlay->fade_out_widget, LV_OBJ_FLAG_HIDDEN);
        // The previous fade left its opacity behind, 255 if it ran to the end. Starting again from
        // 0 avoids a black flash before the first step.
        lv_obj_set_style_bg_opa(overlay->fade_out_widget, LV_OPA_TRANSP, 0);
        lv_anim_t anim;
        lv_anim_init(&anim);
        lv_anim_set_var(&anim, overlay->fade_out_widget);
        lv_anim_set_exec_cb(&anim, desktop_overlay_fade_exec);
        lv_anim_set_values(&anim, LV_OPA_TRANSP, LV_OPA_COVER);
        lv_anim_set_duration(&anim, DESKTOP_OVERLAY_FADE_MS);
        lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
        // LVGL copies the descriptor here, so the local one may go out of scope while the fade
        // runs.
        lv_anim_start(&anim);
        gui_unlock(overlay->gui);
    }
    // Set for None too: a change without a fade still counts as begun.
    overlay->show_requested = true;
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    mivo_check(type <= DesktopOverlayTransitionTypeNone);
    gui_lock(overlay->gui);
    // The new application may be up before the 100 ms fade is over, so the fade can still be
    // running here.
    lv_anim_delete(overlay->fade_out_widget, desktop_overlay_fade_exec);
    lv_obj_add_flag(overlay->fade_out_widget, LV_OBJ_FLAG_HIDDEN);
    // Without its asset the mask would be the placeholder left on top of
    // the display for good: the change then shows without it.
    if(type != DesktopOverlayTransitionTypeNone && overlay->mask_anim_image->is_loaded) {
        // The end of the range is inclusive: Up starts at 10 and ends at 10 + 10 - 1 = 19.
        const uint32_t first =
            type == DesktopOverlayTransitionTypeUp ? DESKTOP_OVERLAY_MASK_FRAMES : 0;
        widget_set_visible(anim_image_get_base(overlay->mask_anim_image), true);
        anim_image_set_range(overlay->mask_anim_image, first,
                             first + DESKTOP_OVERLAY_MASK_FRAMES - 1, false, false);
    }
    gui_unlock(overlay->gui);
    overlay->show_requested = false;
}

bool desktop_overlay_show_requested(DesktopOverlay* overlay) {
    return overlay->show_requested;
}
