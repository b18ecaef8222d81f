// A fresh desktop per test, over the services of desktop_test_env.h.
#pragma once

#include "desktop_test_env.h"

#include <gmock/gmock.h>

#include "core/log.h"
#include "host_kernel.h"

namespace desktop_test {

class DesktopTest : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        start_services();
        mivo_log_set_level(MivoLogLevelDebug);
    }
    void TearDown() override {
        service.stop();
        journal().clear();
    }

    /** The desktop starts with the switch at `position`. */
    void start_at(InputSwitchPosition position) {
        move_switch(position);
        journal().clear();
        service.start();
    }

    /** Boot, then the power-on application ends: the position's default
     *  runs and the transition is over. */
    void boot_to(InputSwitchPosition position, const std::string& appid) {
        start_at(position);
        ASSERT_TRUE(journal().wait_for("start power_on"));
        app_quit("power_on");
        ASSERT_TRUE(journal().wait_for("start " + appid));
        host_kernel_settle();
        finish_animations();
        journal().clear();
    }

    Desktop* desktop() const {
        return service.desktop();
    }

    DesktopService service;
};

/** Runs the command line's "loader" with `args` on a thread of its own and
 *  returns what it printed. */
std::string run_loader_command(const std::string& args);

} // namespace desktop_test
