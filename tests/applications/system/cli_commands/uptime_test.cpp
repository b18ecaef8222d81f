// Uptime on the controllable clock, started one day, one hour, one minute
// and one second after boot.
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "core/kernel.h"
#include "host_kernel.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kStartTick = (86400 + 3600 + 60 + 1) * 1000;

class UptimeTest : public mivo_test::CoreClockTest {
  protected:
    uint32_t start_tick() const override {
        return kStartTick;
    }
};

TEST_F(UptimeTest, EachFieldHasTwoDigits) {
    ASSERT_EQ(mivo_kernel_get_tick_frequency(), 1000u);
    ASSERT_EQ(mivo_get_tick(), kStartTick);
    EXPECT_EQ(cli_commands_test::run_command(cli_command_uptime), "Uptime: 01d 01h 01m 01s");
}

// Half a second before the 32-bit tick wraps, then a second later: the
// uptime goes on past 2^32 ms (49d 17h 02m 47.296s) instead of starting
// again at 0.
class UptimeAcrossTheWrapTest : public mivo_test::CoreClockTest {
  protected:
    uint32_t start_tick() const override {
        return 0U - 500U;
    }
};

TEST_F(UptimeAcrossTheWrapTest, GoesOnPastTheTickWrap) {
    EXPECT_EQ(cli_commands_test::run_command(cli_command_uptime), "Uptime: 49d 17h 02m 46s");
    host_kernel_clock_advance(1000);
    EXPECT_EQ(cli_commands_test::run_command(cli_command_uptime), "Uptime: 49d 17h 02m 47s");
}

} // namespace
