/**
 * @file timer_label.h
 * The remaining time on the front display: "MM:SS", or "H:MM" with small
 * seconds beside it from an hour on, over the word "LEFT".
 */
#pragma once

#include "gui_modules/label.h"
#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    Widget* top_layout;
    Label* main_label;
    Label* seconds_label;
    Label* bottom_label;
} TimerLabel;

extern const lv_obj_class_t timer_label_lvgl_class;

TimerLabel* timer_label_alloc(Widget* parent);
Widget* timer_label_get_base(TimerLabel* label);

/** Shows the remaining seconds; at 0 the label blinks three times. */
void timer_label_set_time(TimerLabel* label, uint32_t seconds);

#ifdef __cplusplus
}
#endif
