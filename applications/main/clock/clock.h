/**
 * @file clock.h
 * The clock application: the RTC's time and date on both displays.
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"
#include "datetime/datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Milliseconds between two refreshes of the text. */
#define CLOCK_UPDATE_PERIOD_MS 500U

/** Application entry; the argument is ignored. */
int32_t clock_app(void* context);

/** The shown text: three spaces and "hh:mm:ss" on the first line,
 *  "dd-mm-yyyy" on the second. Halts on NULL. */
void clock_format_time(const DateTime* datetime, MivoString* text);

#ifdef __cplusplus
}
#endif
