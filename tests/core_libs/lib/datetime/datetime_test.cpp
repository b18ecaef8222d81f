/*
 * Checks the conversion between calendar fields and a 32-bit count of seconds since 1970, the
 * calendar helpers and the range check of a DateTime. The conversions are compared with timegm and
 * gmtime_r at one pseudo-random second of each day from 1970 through 2105, then with fixed moments
 * at both ends of the counter. Further cases feed in members outside the calendar, which have to
 * come back as a date that validation rejects, and arguments that have to end the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "datetime/datetime.h"

namespace {

// The weekday defaults to 1 whatever the date is. The conversion to seconds does not depend on it:
// the epoch, a Thursday, is built with 1 and still has to give 0.
DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
              uint8_t second = 0, uint8_t weekday = 1) {
    DateTime dt{};
    dt.year = year;
    dt.month = month;
    dt.day = day;
    dt.hour = hour;
    dt.minute = minute;
    dt.second = second;
    dt.weekday = weekday;
    return dt;
}

// The C library's UTC conversions are the oracle; our times carry no zone,
// so they map onto UTC one to one.
time_t libc_timegm(const DateTime& dt) {
    // Zeroed first, so that members not set below, such as tm_isdst, hold no garbage when timegm
    // reads them.
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0: February 2024 becomes 124 and 1.
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    return timegm(&tm);
}

// C library weekday: 0 = Sunday. Ours: 1 = Monday .. 7 = Sunday.
uint8_t libc_weekday(int tm_wday) {
    // Only Sunday moves, from 0 to 7; Monday to Saturday are 1 to 6 on both sides.
    return static_cast<uint8_t>(tm_wday == 0 ? 7 : tm_wday);
}

} // namespace

TEST(DateTime, EveryDayFrom1970To2105MatchesTheCLibrary) {
    // The fixed seed repeats the same seconds on each run, so a failing day can be reproduced.
    std::mt19937 random(1234);
    std::uniform_int_distribution<uint32_t> second_of_day(0, 86399);
    int days = 0;
    // 2105 is the last year that fits whole: the 32-bit counter ends on 7 February 2106.
    for(uint16_t year = 1970; year <= 2105; year++) {
        for(uint8_t month = 1; month <= 12; month++) {
            const uint8_t month_days =
                datetime_get_days_per_month(datetime_is_leap_year(year), month);
            for(uint8_t day = 1; day <= month_days; day++) {
                const uint32_t s = second_of_day(random);
                // Splits the second of the day: 45296 gives 45296 / 3600 = 12 hours, 754 % 60 = 34
                // minutes and 45296 % 60 = 56 seconds.
                const DateTime dt =
                    make(year, month, day, static_cast<uint8_t>(s / 3600),
                         static_cast<uint8_t>(s / 60 % 60), static_cast<uint8_t>(s % 60));
                const uint32_t stamp = datetime_datetime_to_timestamp(&dt);
                // Stamps after January 2038 exceed a signed 32-bit value, so the comparison needs
                // a wider time_t.
                ASSERT_EQ(static_cast<time_t>(stamp), libc_timegm(dt))
                    << year << "-" << int(month) << "-" << int(day);

                // The way back is compared with gmtime_r, not with dt, because dt carries the
                // filler weekday.
                struct tm tm {};
                const time_t t = stamp;
                ASSERT_NE(gmtime_r(&t, &tm), nullptr);
                DateTime back{};
                datetime_timestamp_to_datetime(stamp, &back);
                ASSERT_EQ(back.year, tm.tm_year + 1900);
                ASSERT_EQ(back.month, tm.tm_mon + 1);
                ASSERT_EQ(back.day, tm.tm_mday);
                ASSERT_EQ(back.hour, tm.tm_hour);
                ASSERT_EQ(back.minute, tm.tm_min);
                ASSERT_EQ(back.second, tm.tm_sec);
                ASSERT_EQ(back.weekday, libc_weekday(tm.tm_wday))
                    << year << "-" << int(month) << "-" << int(day);
                // The month lengths come from the helpers under test. A length that is too short
                // would only skip days, which no assertion above notices; the total does.
                days++;
            }
        }
    }
    // 136 years, 33 of them leap years.
    EXPECT_EQ(days, 136 * 365 + 33);
}

TEST(DateTime, FixedMoments) {
    const DateTime epoch = make(1970, 1, 1);
    EXPECT_EQ(datetime_datetime_to_timestamp(&epoch), 0U);
    DateTime back{};
    datetime_timestamp_to_datetime(0, &back);
    EXPECT_EQ(back.year, 1970);
    EXPECT_EQ(back.month, 1);
    EXPECT_EQ(back.day, 1);
    EXPECT_EQ(back.weekday, 4);

    const DateTime leap_day = make(2024, 2, 29, 12, 0, 0);
    const uint32_t stamp = datetime_datetime_to_timestamp(&leap_day);
    // 29 February 2024 is day 19782 after the epoch: 19782 * 86400 + 43200 for noon.
    EXPECT_EQ(stamp, 1709208000U);
    datetime_timestamp_to_datetime(stamp, &back);
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.hour, 12);
    EXPECT_EQ(back.minute, 0);
    EXPECT_EQ(back.second, 0);
    EXPECT_EQ(back.weekday, 4);

    // The last second the 32-bit counter holds.
    datetime_timestamp_to_datetime(UINT32_MAX, &back);
    // 4294967295 is 49710 days and 23295 seconds. The years 1970 to 2105 take 49673 days, the
    // other 37 lead to 7 February, and 23295 seconds are 06:28:15.
    EXPECT_EQ(back.year, 2106);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 7);
    EXPECT_EQ(back.hour, 6);
    EXPECT_EQ(back.minute, 28);
    EXPECT_EQ(back.second, 15);
    EXPECT_EQ(back.weekday, 7);
    EXPECT_EQ(datetime_datetime_to_timestamp(&back), UINT32_MAX);
}

TEST(DateTime, LeapYears) {
    struct Case {
        uint16_t year;
        bool leap;
    };
    // Century years are the hard cases: 1900 and 2100 divide by 100 but not by 400 and are common
    // years, while 2000 and 2400 are leap years.
    const Case cases[] = {{1970, false}, {1972, true}, {1900, false}, {2000, true},
                          {2023, false}, {2024, true}, {2100, false}, {2400, true}};
    for(const Case& c : cases) {
        EXPECT_EQ(datetime_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(datetime_get_days_per_year(c.year), c.leap ? 366 : 365) << c.year;
        EXPECT_EQ(datetime_get_days_per_month(c.leap, 2), c.leap ? 29 : 28) << c.year;
    }
    const uint8_t common[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for(uint8_t month = 1; month <= 12; month++) {
        EXPECT_EQ(datetime_get_days_per_month(false, month), common[month - 1]);
        EXPECT_EQ(datetime_get_days_per_month(true, month), month == 2 ? 29 : common[month - 1]);
    }
}

TEST(DateTime, Validation) {
    struct Case {
        const char* what;
        DateTime dt;
        bool valid;
    };
    // Each rejected case has one member out of range, so a single check decides it. The years 2000
    // and 2099 are the limits, narrower than what the conversion covers. The weekday is not
    // matched to the date: 1 January 2000, a Saturday, passes with 1.
    const Case cases[] = {
        {"plain", make(2024, 6, 15, 12, 30, 30, 6), true},
        {"lowest", make(2000, 1, 1, 0, 0, 0, 1), true},
        {"highest", make(2099, 12, 31, 23, 59, 59, 7), true},
        {"31 February passes", make(2023, 2, 31, 0, 0, 0, 1), true},
        {"31 April passes", make(2023, 4, 31, 0, 0, 0, 1), true},
        {"year 1999", make(1999, 12, 31, 0, 0, 0, 1), false},
        {"year 2100", make(2100, 1, 1, 0, 0, 0, 1), false},
        {"month 0", make(2024, 0, 1, 0, 0, 0, 1), false},
        {"month 13", make(2024, 13, 1, 0, 0, 0, 1), false},
        {"day 0", make(2024, 1, 0, 0, 0, 0, 1), false},
        {"day 32", make(2024, 1, 32, 0, 0, 0, 1), false},
        {"hour 24", make(2024, 1, 1, 24, 0, 0, 1), false},
        {"minute 60", make(2024, 1, 1, 0, 60, 0, 1), false},
        {"second 60", make(2024, 1, 1, 0, 0, 60, 1), false},
        {"weekday 0", make(2024, 1, 1, 0, 0, 0, 0), false},
        {"weekday 8", make(2024, 1, 1, 0, 0, 0, 8), false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(datetime_validate_datetime(&c.dt), c.valid) << c.what;
    }
}

// Outside input reaches the conversion before validation; out-of-range
// members must neither read outside the month table nor halt, and what
// comes back must not pass for a valid date.
TEST(DateTime, OutOfRangeInputFailsValidationAfterRoundTrip) {
    struct Case {
        const char* what;
        DateTime dt;
    };
    // The last case is one second after the counter's end at 06:28:15.
    const Case cases[] = {
        {"month 0", make(2024, 0, 10, 1, 2, 3)},        {"month 13", make(2024, 13, 10, 1, 2, 3)},
        {"month 255", make(2024, 255, 31, 23, 59, 59)}, {"day 0", make(2024, 5, 0, 1, 2, 3)},
        {"year 1969", make(1969, 12, 31, 23, 59, 59)},  {"year 0", make(0, 1, 1)},
        {"year 65535 wraps", make(65535, 1, 1)},        {"past 2106", make(2106, 2, 7, 6, 28, 16)},
    };
    for(const Case& c : cases) {
        const uint32_t stamp = datetime_datetime_to_timestamp(&c.dt);
        DateTime back{};
        datetime_timestamp_to_datetime(stamp, &back);
        // Validation begins at the year 2000, so a stamp of 0, which out-of-range months give,
        // reads back as 1970 and is rejected.
        EXPECT_FALSE(datetime_validate_datetime(&back)) << c.what << " gave " << stamp;
    }

    // Every month value, with every other member at its extreme.
    for(unsigned month = 0; month <= 255; month++) {
        // The counter is wider than the month member because a uint8_t could never pass 255 and
        // the loop would not end.
        const DateTime dt = make(2099, static_cast<uint8_t>(month), 255, 255, 255, 255);
        const uint32_t stamp = datetime_datetime_to_timestamp(&dt);
        // For months 1 to 12 the value is left open; those calls only have to return with the
        // other members at their extremes.
        if(month < 1 || month > 12) {
            EXPECT_EQ(stamp, 0U) << month;
        }
    }
}

TEST(DateTimeDeathTest, ProgrammingErrorsHalt) {
    struct Case {
        const char* what;
        void (*call)();
    };
    const Case cases[] = {
        {"validate null", [] { (void)datetime_validate_datetime(nullptr); }},
        {"to timestamp null", [] { (void)datetime_datetime_to_timestamp(nullptr); }},
        {"from timestamp null", [] { datetime_timestamp_to_datetime(0, nullptr); }},
        {"month 0", [] { (void)datetime_get_days_per_month(false, 0); }},
        {"month 13", [] { (void)datetime_get_days_per_month(true, 13); }},
    };
    for(const Case& c : cases) {
        // The call runs in a child process, so the halt does not end the test run. A call that
        // returns fails the case, as does another exit code or message.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(70), "mivo_check failed") << c.what;
    }
}
