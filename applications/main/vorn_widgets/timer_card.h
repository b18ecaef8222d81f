/**
 * @file timer_card.h
 * The back display's picture of the running timer: an "ACTIVE" header, the
 * front display at double size in a rounded frame, and the remaining time.
 */
#pragma once

#include "gui_modules/display_mirror.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    Image* left_image;
    Image* right_image;
    Label* top_static_text;
    Label* bottom_timer_text;
    Label* bottom_static_text;
    DisplayMirror* display_mirror;
} TimerCard;

extern const lv_obj_class_t timer_card_lvgl_class;

TimerCard* timer_card_alloc(Widget* parent);
Widget* timer_card_get_base(TimerCard* card);

/** Shows or hides the "ACTIVE" header; it keeps its place when hidden. */
void timer_card_show_header(TimerCard* card, bool shown);

/** Shows or hides the time and "LEFT"; they keep their place when hidden. */
void timer_card_show_time(TimerCard* card, bool shown);

/** Shows the remaining seconds: "H:MM:SS" from an hour on, else "MM:SS". */
void timer_card_set_time(TimerCard* card, uint32_t seconds);

#ifdef __cplusplus
}
#endif
