/**
 * @file countdown.h
 * Countdown widget: the time left to, or passed since, a Unix time, as
 * "mm:ss" or "hh:mm:ss", refreshed once per RTC second.
 */
#pragma once

#include <stdint.h>

#include "datetime/datetime.h"
#include "gui/gui.h"
#include "toolbox/color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CountdownDirectionTimeLeft = 0,
    CountdownDirectionTimeSince = 1,
} CountdownDirection;

typedef enum {
    CountdownShowHourAlways = 0,
    CountdownShowHourWhenNonZero = 1,
} CountdownShowHour;

typedef struct {
    Widget base;
    lv_obj_t* label;
    lv_timer_t* timer; /**< 100 ms, paused until countdown_begin */
    struct Sntp* sntp; /**< the "sntp" record, open for the widget's life */
    int64_t timestamp; /**< Unix seconds, UTC */
    DateTime last_updated_at;
    CountdownDirection direction;
    CountdownShowHour hours;
} Countdown;

extern const lv_obj_class_t countdown_lvgl_class;

/** Opens the "sntp" record (waits for it). Halts on NULL. */
Countdown* countdown_alloc(Widget* parent);
void countdown_free(Countdown* countdown);
Widget* countdown_get_base(Countdown* countdown);

void countdown_set_text_color(Countdown* countdown, Color color);
/** Counts towards or from timestamp (Unix seconds, UTC); shows the text at
 *  once and refreshes it every second. A direction or hour mode outside its
 *  enumeration halts. */
void countdown_begin(Countdown* countdown, int64_t timestamp, CountdownDirection direction,
                     CountdownShowHour hours);

/** The text for a span of seconds (negative counts as 0). Spans of 100
 *  hours and more keep every hour digit instead of wrapping. */
void countdown_format(int64_t seconds, CountdownShowHour hours, char* text, size_t size);

#ifdef __cplusplus
}
#endif
