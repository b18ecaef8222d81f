// sysctl, date and light_sensor on the simulated board.
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "chips_bh1730.h"
#include "chips_board.h"
#include "mcu_backup.h"
#include "mcu_core.h"
#include "mcu_i2c.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "drivers/mivo_hal_light_sensor.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_rtc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>

namespace {

using cli_commands_test::run_command;

// Checks three handlers against the simulated board: their exact text and, where they change
// something, the stored state. SetUp clears the non-volatile memory, so the debug flag, which also
// changes the sysctl usage text, starts off in each case. The date cases hold the host time still
// and set the clock to a known moment. The light sensor cases attach the simulated chips once per
// process and reset them each time. Most cases are table rows whose fields are filled by position,
// so the order of struct members must match the tables.
class DeviceCommands : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        cli_commands_test::start_system();
        mivo_hal_nvm_reset();
    }
};

// ---- sysctl ----------------------------------------------------------------

const char kSysctlUsage[] = "Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n"
                            "\tdebug - enables or disables debug mode\r\n";
// Added to the usage text only while the debug flag is set.
const char kSysctlStorageLine[] = "\tstorage_bkp_unlock - locks or unlocks backup storage\r\n";

struct SysctlCase {
    const char* name;
    // The flag's state before the command; debug_after is the state expected once it has returned.
    bool debug_before;
    const char* args;
    const char* output;
    bool debug_after;
};

void PrintTo(const SysctlCase& c, std::ostream* os) {
    *os << c.name;
}

class SysctlTest : public DeviceCommands, public ::testing::WithParamInterface<SysctlCase> {};

TEST_P(SysctlTest, DebugFlagAndUsage) {
    const SysctlCase& c = GetParam();
    // Only setting is needed, because the reset in SetUp has already cleared the flag.
    if(c.debug_before)
        mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
    EXPECT_EQ(run_command(cli_command_sysctl, c.args), c.output);
    EXPECT_EQ(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug), c.debug_after);
}

// Kept in a static string because the table stores just the pointer from c_str().
const std::string kUsageDebug = std::string(kSysctlUsage) + kSysctlStorageLine;

// The storage command exists only in debug mode: outside it "storage_bkp_unlock 1" gets the plain
// usage text like any unknown word, while in debug mode a bad value gets its own message. A
// refused value leaves the flag as it was, tried from both states.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysctlTest,
    ::testing::Values(
        SysctlCase{"Enable", false, "debug 1", "Debug enabled.", true},
        SysctlCase{"Disable", true, "debug 0", "Debug disabled.", false},
        SysctlCase{"EnableAgain", true, "debug 1", "Debug enabled.", true},
        SysctlCase{"IllegalValue", false, "debug 2",
                   "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>", false},
        SysctlCase{"WordValue", true, "debug on",
                   "sysctl debug: illegal option -- on\r\nusage: sysctl debug <1|0>", true},
        SysctlCase{"NoValue", false, "debug",
                   "sysctl debug: illegal option -- \r\nusage: sysctl debug <1|0>", false},
        SysctlCase{"NoCommand", false, "", kSysctlUsage, false},
        SysctlCase{"UnknownCommand", false, "reboot", kSysctlUsage, false},
        SysctlCase{"UsageInDebugListsStorage", true, "", kUsageDebug.c_str(), true},
        SysctlCase{"StorageUnlockOutsideDebugIsUnknown", false, "storage_bkp_unlock 1",
                   kSysctlUsage, false},
        SysctlCase{"StorageUnlockIllegalValue", true, "storage_bkp_unlock yes",
                   "sysctl storage_bkp_unlock: illegal option -- yes\r\n"
                   "usage: sysctl storage_bkp_unlock <1|0>",
                   true}));

// ---- date ------------------------------------------------------------------

class DateTest : public DeviceCommands {
  protected:
    void SetUp() override {
        DeviceCommands::SetUp();
        // 2023-11-14 22:13:20 UTC on the host, held still.
        mcu_backup_domain_lose();
        mcu_rtc_set_host_time(1700000000);
        // Runs after the backup domain was lost and the host time was fixed, so the clock starts
        // from that state and not from an earlier case.
        mivo_hal_rtc_init_early();
        mivo_hal_rtc_init();
        // By position: hour, minute, second, day, month, year, weekday. This is 10 March 2031,
        // 08:30:00, a Monday, with weekdays counted from Monday as 1.
        const DateTime start = {8, 30, 0, 10, 3, 2031, 1};
        ASSERT_TRUE(mivo_hal_rtc_set_datetime(&start));
    }
    void TearDown() override {
        // Drops the held time, so that later cases in the same process don't inherit it.
        mcu_rtc_set_host_time(0);
    }
};

TEST_F(DateTest, WithoutArgumentsPrintsTheClock) {
    EXPECT_EQ(run_command(cli_command_date), "2031-03-10 08:30:00 1");
    // Blanks alone count as no argument and must not be parsed as a date.
    EXPECT_EQ(run_command(cli_command_date, "  "), "2031-03-10 08:30:00 1");
}

struct DateCase {
    const char* name;
    const char* args;
    const char* output;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name;
}

class DateSetTest : public DateTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateSetTest, SetsOnlyValidDates) {
    const DateCase& c = GetParam();
    // The reply repeats the date that was set, in the same form as the input.
    EXPECT_EQ(run_command(cli_command_date, c.args), c.output);
}

// The weekdays agree with the calendar: 15 June 2030 is a Saturday, hence 6. 29 February checks
// the leap year rule, and the first day of 2000 the lower end, as 1999 is refused below.
INSTANTIATE_TEST_SUITE_P(Valid, DateSetTest,
                         ::testing::Values(DateCase{"Plain", "2030-06-15 12:34:56 6",
                                                    "New datetime is: 2030-06-15 12:34:56 6"},
                                           DateCase{"LeapDay", "2024-02-29 23:59:59 4",
                                                    "New datetime is: 2024-02-29 23:59:59 4"},
                                           DateCase{"FirstOfTheCentury", "2000-01-01 00:00:00 6",
                                                    "New datetime is: 2000-01-01 00:00:00 6"}));

class DateRefusedTest : public DateTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateRefusedTest, ClockUnchanged) {
    const DateCase& c = GetParam();
    EXPECT_EQ(run_command(cli_command_date, c.args), c.output);
    DateTime now;
    // Reads the clock back field by field, so a refused date that was stored in part would show.
    mivo_hal_rtc_get_datetime(&now);
    EXPECT_EQ(now.year, 2031);
    EXPECT_EQ(now.month, 3);
    EXPECT_EQ(now.day, 10);
    EXPECT_EQ(now.hour, 8);
    EXPECT_EQ(now.minute, 30);
}

// Two kinds of refusal. When all seven numbers are read but one is out of range, the data is
// invalid: day 257 would become a plausible day 1 in a byte, so the range has to be tested before
// narrowing. When fewer are read, the format is wrong and the message tells how many were
// converted: 6 without the weekday, 0 for a word.
INSTANTIATE_TEST_SUITE_P(
    Refused, DateRefusedTest,
    ::testing::Values(
        DateCase{"ThirtiethOfFebruary", "2030-02-30 10:00:00 1", "Invalid datetime data"},
        DateCase{"TwentyNinthOfFebruaryInACommonYear", "2023-02-29 10:00:00 3",
                 "Invalid datetime data"},
        DateCase{"ThirtyFirstOfApril", "2030-04-31 10:00:00 3", "Invalid datetime data"},
        DateCase{"MonthThirteen", "2030-13-01 10:00:00 1", "Invalid datetime data"},
        DateCase{"YearBeforeTheClock", "1999-12-31 10:00:00 5", "Invalid datetime data"},
        DateCase{"WeekdayZero", "2030-06-15 12:00:00 0", "Invalid datetime data"},
        // Values that would wrap around in a byte: 256 is not hour 0.
        DateCase{"HourThatWrapsInAByte", "2030-06-15 256:00:00 6", "Invalid datetime data"},
        DateCase{"NegativeMinute", "2030-06-15 12:-1:00 6", "Invalid datetime data"},
        DateCase{"DayThatWrapsInAByte", "2030-06-257 12:00:00 6", "Invalid datetime data"},
        DateCase{"NoWeekday", "2030-06-15 12:34:56",
                 "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 6 "
                 "2030-06-15 12:34:56"},
        DateCase{"NotADate", "tomorrow",
                 "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 0 tomorrow"}));

// ---- light_sensor ----------------------------------------------------------

class LightSensorCommand : public DeviceCommands {
  protected:
    void SetUp() override {
        DeviceCommands::SetUp();
        // Static, so the vectors, the early set-up and the attaching of the chips are done once
        // per process, however many cases run.
        static std::once_flag once;
        std::call_once(once, [] {
            mivo_hal_interrupt_install_vectors();
            mivo_hal_resources_init_early();
            mivo_hal_i2c_init_early();
            chips_board_attach();
        });
        mcu_dwt_enable(true);
        mcu_i2c_reset_state();
        // The reset also undoes what a case did to the sensor, such as making it stop answering;
        // the init below needs it to respond.
        chips_bh1730_reset_state();
        ASSERT_TRUE(mivo_hal_light_sensor_init(&mivo_hal_i2c_handle_1));
    }
};

TEST_F(LightSensorCommand, PrintsBothChannelsAndLux) {
    chips_bh1730_set_channels(1000, 100);
    // The channels are printed as the raw counts set above, the computed lux with two decimals.
    EXPECT_EQ(run_command(cli_command_light_sensor),
              "data0: 1000\r\ndata1: 100\r\nlux  : 1017.00\r\n");
}

TEST_F(LightSensorCommand, SensorThatDoesNotAnswer) {
    // Switched off only now, after SetUp has initialised the sensor, so the failure falls on the
    // command's own reading.
    chips_bh1730_set_answering(false);
    EXPECT_EQ(run_command(cli_command_light_sensor), "Error: Can't reach sensor via I2C.\r\n");
    // The bus must be released on the error path too; a handle left here would mean that it is
    // still held.
    EXPECT_EQ(mivo_hal_i2c_bus_1.current_handle, nullptr);
}

} // namespace
