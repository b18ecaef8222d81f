/**
 * @file datetime.h
 * Calendar time as the RTC keeps it (local wall-clock time, no zone) and
 * its conversions to and from 32-bit seconds since 1970-01-01 00:00:00.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t hour;    /**< 0 to 23 */
    uint8_t minute;  /**< 0 to 59 */
    uint8_t second;  /**< 0 to 59 */
    uint8_t day;     /**< 1 to 31 */
    uint8_t month;   /**< 1 to 12 */
    uint16_t year;   /**< full year */
    uint8_t weekday; /**< 1 = Monday to 7 = Sunday */
} DateTime;

/** True when every member is in range: year 2000 to 2099, month 1 to 12,
 *  day 1 to 31 (not checked against the month), hour 0 to 23, minute and
 *  second 0 to 59, weekday 1 to 7. Halts on NULL. */
bool datetime_validate_datetime(const DateTime* datetime);

/** Gregorian rule: divisible by 4 and not by 100, or divisible by 400. */
bool datetime_is_leap_year(uint16_t year);

/** 365 or 366. */
uint16_t datetime_get_days_per_year(uint16_t year);

/** Days of a month (1 to 12) in a common (false) or leap (true) year.
 *  A month outside 1 to 12 halts. */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

/** Seconds since 1970-01-01 00:00:00 of the given wall-clock time. Halts
 *  on NULL. The date is not validated, but a month outside 1 to 12, day 0,
 *  a year before 1970 or a moment past the 32-bit range give 0, which
 *  converts back to 1970-01-01 and so fails validation. */
uint32_t datetime_datetime_to_timestamp(const DateTime* datetime);

/** Calendar time of a timestamp, with its weekday. Halts on NULL. */
void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime);

#ifdef __cplusplus
}
#endif
