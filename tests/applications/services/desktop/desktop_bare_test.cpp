// The desktop while the tables hold no application at all: every start is
// refused, the error application too; nothing halts and nothing repeats.
#include "desktop_fixture.h"

#include <string>

namespace desktop_test {
namespace {

using ::testing::HasSubstr;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(DesktopTest, RefusedStartsEndQuietlyAndTheNextMoveTriesAgain) {
    mivo_test::LogCapture log;
    start_at(InputSwitchPositionVorn);
    advance(1000);
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Error starting app: Application \"power_on\" not found"));
    EXPECT_THAT(text, HasSubstr("Error starting app: Application \"message\" not found"));
    // Once each: no retry loop.
    EXPECT_EQ(occurrences(text, "Status [3]"), 2U);
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);

    log.clear();
    move_switch(InputSwitchPositionApps);
    EXPECT_TRUE(overlay_state(desktop()).fade_visible);
    advance(1000);
    text = log.text();
    EXPECT_THAT(text, HasSubstr("Error starting app: Application \"apps_menu\" not found"));
    EXPECT_EQ(occurrences(text, "Status [3]"), 2U);
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);

    // A request goes the same way.
    log.clear();
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "anything", "x"));
    advance(1000);
    EXPECT_EQ(occurrences(log.text(), "Status [3]"), 2U);
}

TEST_F(DesktopTest, LoaderKillWithNothingRunning) {
    start_at(InputSwitchPositionVorn);
    advance(200);
    EXPECT_EQ(run_loader_command("kill"), "No app running\r\n");
    EXPECT_EQ(run_loader_command("open Vorn"), "");
}

} // namespace
} // namespace desktop_test
