/*
 * Shows progress by sliding an animated strip along a trough instead of resizing it. The strip
 * starts outside the trough's left edge, and timer_bar_set_value turns the progress and the
 * trough's width into the strip's new position. Set a preset first: it supplies the strip's file
 * and the trough's colour and leaves the strip stopped, and each new value then plays it.
 */
#include "timer_bar.h"

#include "vorn_widgets_math.h"

#include "core/check.h"

namespace {

TimerBar* timer_bar_checked(TimerBar* bar) {
    mivo_check(bar != nullptr);
    return bar;
}

void timer_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* bar = reinterpret_cast<TimerBar*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_color(obj, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    bar->bar = anim_image_alloc(&bar->base);
    // Just left of the trough, so progress 0 shows nothing of the strip.
    lv_obj_update_layout(obj);
    // Aligning to another object works out a position once, from the sizes at that moment, which
    // is why the layout is updated first.
    lv_obj_align_to(&anim_image_get_base(bar->bar)->obj, obj, LV_ALIGN_OUT_LEFT_MID, 1, 0);
    // Stands for no offset yet, so the first value differs from it and moves the strip.
    bar->prev_offset = INT32_MIN;
}

} // namespace

extern "C" {

const lv_obj_class_t timer_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-timer-bar",
    .width_def = 70,
    .height_def = 1,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerBar* timer_bar_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_bar_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TimerBar*>(obj);
}

void timer_bar_free(TimerBar* bar) {
    lv_obj_delete(&timer_bar_checked(bar)->base.obj);
}

Widget* timer_bar_get_base(TimerBar* bar) {
    return &timer_bar_checked(bar)->base;
}

void timer_bar_set_preset(TimerBar* bar, const TimerBarPreset* preset) {
    timer_bar_checked(bar);
    mivo_check(preset != nullptr && preset->file_path != nullptr);
    anim_image_set_source(bar->bar, preset->file_path);
    anim_image_stop(bar->bar);
    const Color& c = preset->trough_color;
    lv_obj_set_style_bg_color(&bar->base.obj, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
}

void timer_bar_set_value(TimerBar* bar, float progress) {
    timer_bar_checked(bar);
    // LVGL reports the width of the last layout, so a pending resize must be applied before the
    // offset is worked out.
    lv_obj_update_layout(&bar->base.obj);
    const int32_t offset = timer_bar_offset(lv_obj_get_width(&bar->base.obj), progress);
    // Close progress values can give the same whole pixel, and the strip is then left where it is.
    if(offset != bar->prev_offset) {
        bar->prev_offset = offset;
        // The offset counts to the left: 30 puts the strip at x -30, with its first 30 pixels
        // outside the trough.
        lv_obj_set_x(&anim_image_get_base(bar->bar)->obj, -offset);
    }
    // Runs for every value, even when the strip has not moved, so frames 0 to 59 are played again
    // on each call.
    anim_image_set_range(bar->bar, 0, 59, false, false);
    anim_image_start(bar->bar);
}

} // extern "C"
