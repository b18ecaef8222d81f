// Uptime on the controllable clock, started one day, one hour, one minute
// and one second after boot.
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "core/kernel.h"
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

} // namespace
