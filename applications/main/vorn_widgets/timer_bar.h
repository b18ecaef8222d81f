/**
 * @file timer_bar.h
 * The one-pixel progress line at the bottom of the front display: an
 * animated strip slides in from the left over a coloured trough.
 */
#pragma once

#include "gui_modules/anim_image.h"
#include "gui_modules/widget.h"
#include "toolbox/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* file_path; /**< the strip's animation */
    Color trough_color;
} TimerBarPreset;

typedef struct {
    Widget base;
    AnimImage* bar;
    int32_t prev_offset;
} TimerBar;

extern const lv_obj_class_t timer_bar_lvgl_class;

TimerBar* timer_bar_alloc(Widget* parent);
void timer_bar_free(TimerBar* bar);
Widget* timer_bar_get_base(TimerBar* bar);
void timer_bar_set_preset(TimerBar* bar, const TimerBarPreset* preset);
/** Moves the strip to progress (0 to 1) and replays its 60 frames. */
void timer_bar_set_value(TimerBar* bar, float progress);

#ifdef __cplusplus
}
#endif
