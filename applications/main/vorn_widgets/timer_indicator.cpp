/*
 * Extends the animated image with a table of paths and a current state, and picks the animation to
 * play from them. Most state changes swap the looping animation at once. Only the step from
 * WorkBig to Work plays a one-shot transition while an LVGL animation narrows the widget, and its
 * completion callback then loads the looping small word. The paths must be set before the first
 * state, since timer_indicator_set_state reads them straight away.
 */
#include "timer_indicator.h"

#include "core/check.h"

namespace {

TimerIndicator* timer_indicator_checked(TimerIndicator* indicator) {
    mivo_check(indicator != nullptr);
    return indicator;
}

void timer_indicator_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* indicator = reinterpret_cast<TimerIndicator*>(obj);
    // Max matches no real state, so the first timer_indicator_set_state takes the plain branch and
    // leaves the width alone.
    indicator->state = TimerIndicatorStateMax;
}

void timer_indicator_width_step(void* var, int32_t value) {
    lv_obj_set_width(static_cast<lv_obj_t*>(var), value);
}

// Runs when the width animation has reached its end. The fixed end width is given up for the
// content's own, so the looping word decides the size again. The cast from var works because the
// LVGL object lies at the start of TimerIndicator.
void timer_indicator_shrunk(lv_anim_t* a) {
    auto* indicator = static_cast<TimerIndicator*>(a->var);
    anim_image_set_source(&indicator->base, indicator->sources.states[TimerIndicatorStateWork]);
    anim_image_set_loop(&indicator->base, true);
    lv_obj_set_width(&indicator->base.base.obj, LV_SIZE_CONTENT);
}

} // namespace

extern "C" {

// The row is bound to its enum value: the width goes from 70 to 40 pixels in 666 ms.
const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionMax] = {
    [TimerIndicatorTransitionOffToSimple] = {70, 40, 666},
};

const lv_obj_class_t timer_indicator_lvgl_class = {
    .base_class = &anim_image_lvgl_class,
    .constructor_cb = timer_indicator_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-timer-indicator",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerIndicator),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_indicator_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TimerIndicator*>(obj);
}

AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator) {
    return &timer_indicator_checked(indicator)->base;
}

void timer_indicator_set_anim_sources(TimerIndicator* indicator,
                                      const TimerIndicatorAnimSources* sources) {
    timer_indicator_checked(indicator);
    mivo_check(sources != nullptr);
    indicator->sources = *sources;
}

void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state) {
    timer_indicator_checked(indicator);
    mivo_check(state < TimerIndicatorStateMax);
    lv_obj_t* obj = &indicator->base.base.obj;
    if(indicator->state == TimerIndicatorStateWorkBig && state == TimerIndicatorStateWork) {
        const TimerTransitionPreset& preset =
            timer_indicator_transition_presets[TimerIndicatorTransitionOffToSimple];
        anim_image_set_source(&indicator->base,
                              indicator->sources.transitions[TimerIndicatorTransitionOffToSimple]);
        // The transition plays once; timer_indicator_shrunk turns looping back on for the word
        // that follows.
        anim_image_set_loop(&indicator->base, false);
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, obj);
        lv_anim_set_exec_cb(&a, timer_indicator_width_step);
        lv_anim_set_values(&a, preset.start_width, preset.end_width);
        lv_anim_set_duration(&a, preset.duration_ms);
        lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
        // The control points are on LVGL's scale of 1024, so this is about (0.3, 0) and (0.3, 1):
        // the width starts slowly, moves fast early on and eases into its end.
        lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
        lv_anim_set_completed_cb(&a, timer_indicator_shrunk);
        lv_anim_start(&a);
    } else {
        // A shrink still running would load the small word over this one.
        lv_anim_delete(obj, timer_indicator_width_step);
        anim_image_set_source(&indicator->base, indicator->sources.states[state]);
        anim_image_set_loop(&indicator->base, true);
        if(indicator->state == TimerIndicatorStateWorkBig)
            lv_obj_set_width(obj, LV_SIZE_CONTENT);
    }
    indicator->state = state;
}

} // extern "C"
