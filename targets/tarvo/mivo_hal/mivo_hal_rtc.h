/**
 * @file mivo_hal_rtc.h
 * The real-time clock on the 32.768 kHz crystal. It stores the year as two
 * BCD digits, so it holds the years 2000 to 2099.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "datetime/datetime.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Backup register 0 holds this once the clock has been set. */
#define MIVO_HAL_RTC_MARKER 0x10F1U

void mivo_hal_rtc_init_early(void);
void mivo_hal_rtc_deinit_early(void);
void mivo_hal_rtc_init(void);

/** Halts on NULL and from interrupts. */
void mivo_hal_rtc_get_datetime(DateTime* datetime);
/** Halts on NULL and from interrupts. Returns false, and leaves the clock
 *  as it is, for a year outside 2000..2099 or fields the calendar cannot
 *  hold (month 1..12, day 1..31, hour 0..23, minute and second 0..59,
 *  weekday 1..7). */
bool mivo_hal_rtc_set_datetime(const DateTime* datetime);

/** Unix time of the current date and time. */
uint32_t mivo_hal_rtc_get_timestamp(void);

void mivo_hal_rtc_sync_shadow(void);

#ifdef __cplusplus
}
#endif
