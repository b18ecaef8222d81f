/**
 * @file timer_indicator.h
 * The animated WORK or REST word of the running timer; going from the big
 * to the small work word it shrinks through a transition animation.
 */
#pragma once

#include "gui_modules/anim_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TimerIndicatorStateWork = 0,
    TimerIndicatorStateRest = 1,
    TimerIndicatorStateWorkBig = 2,
    TimerIndicatorStateRestBig = 3,
    TimerIndicatorStateMax = 4, /**< no state yet */
} TimerIndicatorState;

typedef enum {
    TimerIndicatorTransitionOffToSimple = 0,
    TimerIndicatorTransitionMax = 1,
} TimerIndicatorTransition;

typedef struct {
    const char* states[TimerIndicatorStateMax];
    const char* transitions[TimerIndicatorTransitionMax];
} TimerIndicatorAnimSources;

typedef struct {
    int32_t start_width;
    int32_t end_width;
    uint32_t duration_ms;
} TimerTransitionPreset;

extern const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionMax];

typedef struct {
    AnimImage base;
    TimerIndicatorAnimSources sources;
    TimerIndicatorState state;
} TimerIndicator;

extern const lv_obj_class_t timer_indicator_lvgl_class;

TimerIndicator* timer_indicator_alloc(Widget* parent);
AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator);
/** Copies the paths table (the texts must outlive the indicator). */
void timer_indicator_set_anim_sources(TimerIndicator* indicator,
                                      const TimerIndicatorAnimSources* sources);
/** Shows the word of state; above RestBig halts. */
void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state);

#ifdef __cplusplus
}
#endif
