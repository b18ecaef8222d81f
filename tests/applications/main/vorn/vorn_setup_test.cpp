// Leaving the timer setup while a sequence waits (Back from the progress
// screen leaves the engine running): a changed plan must not resume the
// waiting interval, an unchanged plan must.
#include "vorn_timer_fixture.h"

#include "vorn/vorn_setup.h"

namespace {

using Events = std::vector<std::string>;

class VornSetupTest : public VornTimerTest {
  protected:
    // Interval plan of 3 min work, 1 min rest and the given cycles, brought
    // to the rest that waits after the given number of finished work
    // intervals, as the progress screen leaves it.
    void wait_in_rest_after(uint32_t cycles, uint32_t done) {
        VornTimerConfig config = vorn_test_small_config(VornTimerModeInterval);
        config.cycle_count = cycles;
        configure(config);
        vorn_timer_start(timer_);
        for(uint32_t i = 0; i < done; i++) {
            if(i > 0) {
                vorn_timer_start(timer_); // the waiting work
            }
            advance_s(3 * 60 + 1);
            ASSERT_EQ(vorn_timer_get_state(timer_), VornTimerStateRest);
            if(i + 1 < done) {
                vorn_timer_start(timer_); // the waiting rest
                advance_s(60 + 1);
                ASSERT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);
            }
        }
        ASSERT_EQ(cycles_now().done_count, done);
        events();
    }
    VornTimerCycles cycles_now() {
        return cycles();
    }
};

struct EditCase {
    const char* name;
    VornTimerMode mode;
    uint32_t cycles;
    bool autostart;
    bool stops;
    Events after_start;
};

class VornSetupEditTest : public VornSetupTest, public testing::WithParamInterface<EditCase> {};

TEST_P(VornSetupEditTest, WaitingRestResumesOnlyUnderTheSamePlan) {
    const EditCase& c = GetParam();
    wait_in_rest_after(5, 2);
    VornTimerConfig edited = vorn_test_small_config(c.mode);
    edited.cycle_count = c.cycles;
    edited.enable_autostart = c.autostart;
    EXPECT_EQ(vorn_setup_apply_config(timer_, &edited), c.stops);
    EXPECT_EQ(vorn_timer_get_state(timer_), c.stops ? VornTimerStateIdle : VornTimerStateRest);
    EXPECT_EQ(events(), Events{});

    vorn_timer_start(timer_);
    EXPECT_EQ(events(), c.after_start);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, VornSetupEditTest,
    testing::Values(
        // Simple mode would otherwise report a Rest state.
        EditCase{
            "ModeSimple", VornTimerModeSimple, 5, false, true, {"M:Simple", "S:Work", "T0/120"}},
        EditCase{"ModeInfinite",
                 VornTimerModeInfinite,
                 5,
                 false,
                 true,
                 {"M:Infinite", "S:Work", "T0/120"}},
        // Two done of a lowered total of 2 would end with 3 of 2.
        EditCase{"CyclesLowered",
                 VornTimerModeInterval,
                 2,
                 false,
                 true,
                 {"M:Interval", "S:Work", "T0/180"}},
        EditCase{"CyclesRaised",
                 VornTimerModeInterval,
                 8,
                 false,
                 true,
                 {"M:Interval", "S:Work", "T0/180"}},
        EditCase{
            "Unchanged", VornTimerModeInterval, 5, false, false, {"M:Interval", "S:Rest", "T0/60"}},
        EditCase{"OnlyAutostart",
                 VornTimerModeInterval,
                 5,
                 true,
                 false,
                 {"M:Interval", "S:Rest", "T0/60"}}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST_F(VornSetupTest, LoweredCyclesNeverFinishAboveTheTotal) {
    wait_in_rest_after(5, 2);
    VornTimerConfig edited = vorn_test_small_config(VornTimerModeInterval);
    edited.cycle_count = 2;
    vorn_setup_apply_config(timer_, &edited);
    vorn_timer_start(timer_);
    advance_s(3 * 60 + 1);
    const VornTimerCycles c = cycles_now();
    EXPECT_LE(c.done_count, c.total_count);
    EXPECT_EQ(c.done_count, 1U);
}

TEST_F(VornSetupTest, IdleEngineOnlyTakesTheConfiguration) {
    VornTimerConfig edited = vorn_test_small_config(VornTimerModeSimple);
    edited.time_mn = 45;
    EXPECT_FALSE(vorn_setup_apply_config(timer_, &edited));
    VornTimerConfig read{};
    vorn_timer_get_config(timer_, &read);
    EXPECT_EQ(read.mode, VornTimerModeSimple);
    EXPECT_EQ(read.time_mn, 45U);
}

} // namespace
