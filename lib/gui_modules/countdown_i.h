// Countdown internals the tests drive without waiting for the LVGL timer.
#pragma once

#include "gui_modules/countdown.h"

/** One timer tick: a new RTC second recomputes the text. */
void countdown_update(Countdown* countdown);
