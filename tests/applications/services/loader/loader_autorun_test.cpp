// A table that names an autorun application: the loader starts it at boot.
#include "loader_test_env.h"

#include "applications.h"
#include "mivo_hal_power.h"

#include <gmock/gmock.h>

// Without extern a const array at namespace scope would be private to this file, and the loader
// could not link to it.
extern "C" const char NORVANE_AUTORUN_APP_NAME[] = "vorn";

using namespace loader_test;

namespace {

TEST(LoaderAutorun, StartsTheNamedApplicationWithoutArguments) {
    mivo_test::core_start();
    mivo_test::LogCapture log;
    // The log capture above must exist first, since the autorun line is written while the loader
    // starts.
    Loader* loader = start_loader();
    Probe& vorn = probe(ProbeVorn);
    ASSERT_TRUE(vorn.wait([&] { return vorn.running; }));
    EXPECT_TRUE(vorn.context_null);
    EXPECT_EQ(vorn.appid, "vorn");
    EXPECT_EQ(mivo_hal_power_get_insomnia(), 1);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Starting autorun app: vorn"));

    // Subscribed before the stop, or the Stopped event could go by unseen.
    EventRecorder events(loader);
    ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
    ASSERT_TRUE(events.wait_for(LoaderEventTypeApplicationStopped));
    EXPECT_EQ(mivo_hal_power_get_insomnia(), 0);
}

} // namespace
