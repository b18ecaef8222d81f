/*
 * Shows the remaining time as a column: a row with the main digits and the small seconds, and a
 * fixed word below. The constructor builds the labels once; each timer_label_set_time call has
 * timer_label_format choose the texts, the font and whether the seconds show, and copies that
 * choice onto the labels. Reaching zero also starts an opacity animation on the whole widget.
 */
#include "timer_label.h"

#include "vorn_widgets_math.h"
#include "vorn_widgets_i.h"

#include "core/check.h"
#include "gui_modules/flex_layout.h"

namespace {

TimerLabel* timer_label_checked(TimerLabel* label) {
    mivo_check(label != nullptr);
    return label;
}

void timer_label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<TimerLabel*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);

    FlexLayout* top = flex_layout_alloc(&label->base, LV_FLEX_FLOW_ROW);
    flex_layout_set_spacing(top, 1);
    label->top_layout = flex_layout_get_base(top);
    widget_set_size(label->top_layout, LV_SIZE_CONTENT, LV_SIZE_CONTENT);

    label->main_label = label_alloc(label->top_layout);
    label_set_text_color(label->main_label, vorn_widgets_white);
    label_set_font(label->main_label, GuiFontArkNumeralsRegular10);
    label->seconds_label = label_alloc(label->top_layout);
    label_set_text_color(label->seconds_label, vorn_widgets_white);
    label_set_font(label->seconds_label, GuiFontArkNumeralsSmall10);
    // Hidden to begin with, as times below an hour do not use it; timer_label_set_time decides
    // anew on each call.
    widget_set_visible(label_get_base(label->seconds_label), false);

    label->bottom_label = label_alloc(&label->base);
    label_set_text_color(label->bottom_label, vorn_widgets_white);
    label_set_text(label->bottom_label, "LEFT");
}

// After 500 ms the label fades out and back in, 166 ms each way, three times: 500 + 3 * 332 = 1496
// ms in all. Playback ends on the start value, so the label is left fully opaque. The animation
// runs on the base object, and its opacity takes in all the labels.
void timer_label_blink(TimerLabel* label) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &label->base.obj);
    lv_anim_set_exec_cb(&a, vorn_widgets_anim_set_opa);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_delay(&a, 500);
    lv_anim_set_duration(&a, 166);
    lv_anim_set_playback_duration(&a, 166);
    lv_anim_set_repeat_count(&a, 3);
    lv_anim_start(&a);
}

} // namespace

extern "C" {

const lv_obj_class_t timer_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_label_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-timer-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerLabel),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerLabel* timer_label_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_label_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TimerLabel*>(obj);
}

Widget* timer_label_get_base(TimerLabel* label) {
    return &timer_label_checked(label)->base;
}

// For example, 125 gives "02:05" with the seconds hidden, and 3725 gives "1:02" with a small "05"
// beside it. The font is set on each call because it changes with the number of hour digits.
void timer_label_set_time(TimerLabel* label, uint32_t seconds) {
    timer_label_checked(label);
    TimerLabelText text;
    timer_label_format(seconds, &text);
    label_set_font(label->main_label, text.font);
    label_set_text(label->main_label, text.main);
    label_set_text(label->seconds_label, text.seconds);
    widget_set_visible(label_get_base(label->seconds_label), text.show_seconds);
    // Each call with 0 starts a blink, so a caller that repeats 0 starts it again.
    if(seconds == 0)
        timer_label_blink(label);
}

} // extern "C"
