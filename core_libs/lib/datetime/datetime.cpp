/*
 * Converts between calendar fields and 32-bit seconds by walking whole years and then whole months
 * from 1970. Both directions take their lengths from the same leap-year rule and tables, so a
 * change there affects both alike. The conversion to seconds accepts unvalidated fields and
 * ignores the weekday, while the way back computes the weekday from the day count. Range checking
 * is a separate step left to the caller.
 */
#include "datetime/datetime.h"

#include "core/check.h"

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr uint32_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr uint16_t kEpochYear = 1970;
// 1970-01-01 was a Thursday (weekday 4).
constexpr uint32_t kEpochWeekdayOffset = 3;

constexpr uint16_t kDaysPerYear[2] = {365, 366};

constexpr uint8_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Returned for a date that has no place on the 32-bit time line; it reads
// back as 1970-01-01, which validation refuses.
constexpr uint32_t kInvalidTimestamp = 0;

} // namespace

bool datetime_validate_datetime(const DateTime* datetime) {
    mivo_check(datetime);
    // The fields are unsigned, so only those that start above 0 need a lower bound.
    return datetime->second <= 59 && datetime->minute <= 59 && datetime->hour <= 23 &&
           datetime->year >= 2000 && datetime->year <= 2099 && datetime->month >= 1 &&
           datetime->month <= 12 && datetime->day >= 1 && datetime->day <= 31 &&
           datetime->weekday >= 1 && datetime->weekday <= 7;
}

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return kDaysPerYear[datetime_is_leap_year(year) ? 1 : 0];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    // Month 0 would otherwise index before the start of the row.
    mivo_check(month >= 1 && month <= 12);
    return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

uint32_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    mivo_check(datetime);
    // Outside input (an API body, a time server) reaches this before it is
    // validated, so the month is never used as a table index unchecked.
    if(datetime->month < 1 || datetime->month > 12 || datetime->day < 1 ||
       datetime->year < kEpochYear) {
        return kInvalidTimestamp;
    }

    // The sum is kept in 64 bits so that a far year exceeds the 32-bit limit visibly instead of
    // wrapping. For 2000-03-01 00:00:00 it collects 10957 days for the years and 60 for January
    // and February: 11017 * 86400 = 951868800.
    uint64_t seconds = 0;
    for(uint16_t year = kEpochYear; year < datetime->year; year++) {
        seconds += uint64_t{datetime_get_days_per_year(year)} * kSecondsPerDay;
    }
    const bool leap = datetime_is_leap_year(datetime->year);
    for(uint8_t month = 1; month < datetime->month; month++) {
        seconds += uint64_t{datetime_get_days_per_month(leap, month)} * kSecondsPerDay;
    }
    // Days count from 0 here. A day past the month's end runs on into the next: February 31 of
    // 2001 lands on March 3.
    seconds += uint64_t{datetime->day - 1U} * kSecondsPerDay;
    seconds += uint64_t{datetime->hour} * kSecondsPerHour;
    seconds += uint64_t{datetime->minute} * kSecondsPerMinute;
    seconds += datetime->second;

    // A sum that wrapped could read back as a plausible date.
    if(seconds > UINT32_MAX)
        return kInvalidTimestamp;
    return static_cast<uint32_t>(seconds);
}

void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime) {
    mivo_check(datetime);

    uint32_t days = timestamp / kSecondsPerDay;
    uint32_t seconds = timestamp % kSecondsPerDay;

    // Taken before the loops below use up days. Day 0 gives (0 + 3) % 7 + 1 = 4, Thursday; day 4
    // gives 1, Monday.
    datetime->weekday = static_cast<uint8_t>((days + kEpochWeekdayOffset) % 7 + 1);

    uint16_t year = kEpochYear;
    while(days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        year++;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    // days is now less than the year's length, so the loop stops by month 12. With 60 days left in
    // 2000, it takes off 31 and 29 and ends at month 3, day 1.
    while(days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }

    datetime->year = year;
    datetime->month = month;
    datetime->day = static_cast<uint8_t>(days + 1);
    datetime->hour = static_cast<uint8_t>(seconds / kSecondsPerHour);
    datetime->minute = static_cast<uint8_t>(seconds % kSecondsPerHour / kSecondsPerMinute);
    datetime->second = static_cast<uint8_t>(seconds % kSecondsPerMinute);
}
