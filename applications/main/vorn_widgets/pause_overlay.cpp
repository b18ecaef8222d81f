/*
 * Lays a pause screen over the current picture: a blurred, dimmed capture, a centred row of icon
 * and text, and a mask animation blended on top. The constructor builds all of it once and leaves
 * it hidden, and pause_overlay_show then animates it in or fades it out. Both directions first
 * delete the running animations, so a quick pause and resume cannot leave two sets working on the
 * same objects. Animation callbacks decide when the row appears and when the faded overlay is
 * hidden.
 */
#include "pause_overlay.h"

#include "vorn_widgets_i.h"

#include "core/check.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"

namespace {

constexpr const char* kPauseImage = "/ext/apps_assets/vorn/images/pause_5x5.bin";
constexpr const char* kMask = "/ext/apps_assets/vorn/animations/transition_pause_72x16.anim";

PauseOverlay* pause_overlay_checked(PauseOverlay* overlay) {
    mivo_check(overlay != nullptr);
    return overlay;
}

void pause_overlay_icon_step(void* var, int32_t value) {
    // Changes the icon's own opacity, so the word beside it stays steady while the icon blinks.
    lv_obj_set_style_image_opa(static_cast<lv_obj_t*>(var), static_cast<lv_opa_t>(value),
                               LV_PART_MAIN);
}

void pause_overlay_slide_step(void* var, int32_t value) {
    lv_obj_set_y(static_cast<lv_obj_t*>(var), value);
}

// LVGL calls this when the slide's delay is over, not when the animation is registered, so the row
// stays hidden for the first 83 ms.
void pause_overlay_slide_started(lv_anim_t* a) {
    lv_obj_remove_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

void pause_overlay_faded(lv_anim_t* a) {
    lv_obj_add_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

void pause_overlay_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* overlay = reinterpret_cast<PauseOverlay*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Later children are drawn over earlier ones, so the creation order sets the layers: capture
    // at the bottom, then the row, then the mask.
    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, 160);

    FlexLayout* layout = flex_layout_alloc(&overlay->base, LV_FLEX_FLOW_ROW);
    flex_layout_set_spacing(layout, 4);
    overlay->layout = flex_layout_get_base(layout);
    widget_set_size(overlay->layout, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_align(&overlay->layout->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER,
                          LV_FLEX_ALIGN_CENTER);
    lv_obj_align(&overlay->layout->obj, LV_ALIGN_CENTER, 0, -1);
    overlay->pause_img = image_alloc(overlay->layout);
    image_set_source(overlay->pause_img, kPauseImage);
    Label* text = label_alloc(overlay->layout);
    label_set_text_color(text, vorn_widgets_white);
    label_set_text(text, "PAUSED");

    overlay->mask = anim_image_alloc(&overlay->base);
    anim_image_set_source(overlay->mask, kMask);
    // The mask plays once for each appearance. It waits here, stopped, until pause_overlay_appear
    // rewinds and starts it.
    anim_image_set_loop(overlay->mask, false);
    anim_image_stop(overlay->mask);
    // Additive blending adds the mask's colours to what lies below, so its black areas change
    // nothing and its bright areas lighten the picture.
    lv_obj_set_style_blend_mode(&anim_image_get_base(overlay->mask)->obj, LV_BLEND_MODE_ADDITIVE,
                                LV_PART_MAIN);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// LVGL finds animations by their variable, so each animated object needs its own call: the overlay
// for the fade, the icon for the blink and the row for the slide. An animation on a further object
// has to be added here.
void pause_overlay_delete_animations(PauseOverlay* overlay) {
    lv_anim_delete(&overlay->base.obj, nullptr);
    lv_anim_delete(&image_get_base(overlay->pause_img)->obj, nullptr);
    lv_anim_delete(&overlay->layout->obj, nullptr);
}

void pause_overlay_appear(PauseOverlay* overlay) {
    lv_obj_t* icon = &image_get_base(overlay->pause_img)->obj;
    lv_obj_t* layout = &overlay->layout->obj;
    // Taken before the hidden flag is cleared below, so an overlay that is hidden at this point
    // stays out of its own picture.
    snap_image_capture_display(overlay->snap);

    lv_anim_t blink;
    lv_anim_init(&blink);
    lv_anim_set_var(&blink, icon);
    lv_anim_set_exec_cb(&blink, pause_overlay_icon_step);
    lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_delay(&blink, 416);
    lv_anim_set_duration(&blink, 666);
    lv_anim_set_playback_duration(&blink, 666);
    lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
    // A blink is 666 ms out and 666 ms back, 1332 ms in all, and repeats until
    // pause_overlay_delete_animations stops it.
    lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&blink);

    lv_anim_t slide;
    lv_anim_init(&slide);
    lv_anim_set_var(&slide, layout);
    lv_anim_set_exec_cb(&slide, pause_overlay_slide_step);
    // For an aligned object y is the offset from its alignment point, so the slide ends at the -1
    // that the constructor chose.
    lv_anim_set_values(&slide, -4, -1);
    lv_anim_set_delay(&slide, 83);
    lv_anim_set_duration(&slide, 333);
    lv_anim_set_path_cb(&slide, lv_anim_path_custom_bezier3);
    // The parameters are in units of 1/1024, which puts the second control point at a height of 3.
    // The curve therefore overshoots: the row travels down to about 1 before it settles at -1.
    lv_anim_set_bezier3_param(&slide, 614, 0, 307, 3072);
    lv_anim_set_start_cb(&slide, pause_overlay_slide_started);
    lv_anim_start(&slide);

    // An earlier fade leaves the overlay transparent, or partly so if it was cut short, and this
    // undoes it.
    lv_obj_set_style_opa(&overlay->base.obj, LV_OPA_COVER, LV_PART_MAIN);
    anim_image_rewind(overlay->mask);
    anim_image_start(overlay->mask);
    // The words appear with their slide, not before.
    lv_obj_add_flag(layout, LV_OBJ_FLAG_HIDDEN);
    lv_obj_remove_flag(&overlay->base.obj, LV_OBJ_FLAG_HIDDEN);
}

void pause_overlay_fade(PauseOverlay* overlay) {
    lv_anim_t fade;
    lv_anim_init(&fade);
    lv_anim_set_var(&fade, &overlay->base.obj);
    lv_anim_set_exec_cb(&fade, vorn_widgets_anim_set_opa);
    lv_anim_set_values(&fade, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_duration(&fade, 200);
    lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
    // Reached only by a fade that runs its full 200 ms. One that a new show deletes never gets
    // here, so it cannot hide the overlay that has just come back.
    lv_anim_set_completed_cb(&fade, pause_overlay_faded);
    lv_anim_start(&fade);
}

} // namespace

extern "C" {

const lv_obj_class_t pause_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = pause_overlay_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-pause-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(PauseOverlay),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&pause_overlay_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<PauseOverlay*>(obj);
}

void pause_overlay_free(PauseOverlay* overlay) {
    lv_obj_delete(&pause_overlay_checked(overlay)->base.obj);
}

void pause_overlay_show(PauseOverlay* overlay, bool shown) {
    pause_overlay_checked(overlay);
    pause_overlay_delete_animations(overlay);
    if(shown)
        pause_overlay_appear(overlay);
    else
        pause_overlay_fade(overlay);
}

} // extern "C"
