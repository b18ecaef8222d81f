// Whole sequences, the countdown's pace and the time arithmetic, on the
// controllable clock.
#include "vorn_timer_fixture.h"

#include <chrono>

namespace {

using Events = std::vector<std::string>;

class VornTimerSequenceTest : public VornTimerTest {
  protected:
    // Runs the current interval until it ends by itself; returns the events
    // of its last second and of the period after it.
    Events run_out(uint32_t seconds) {
        // Must be called with the interval just started. For 180 s this stops at second 179, and
        // the ticks so far are thrown away.
        advance_s(seconds - 1);
        events();
        // Second 180 brings "T180/0" and second 181 the end, so two seconds cover both.
        advance_s(2);
        return events();
    }
};

TEST_F(VornTimerSequenceTest, DefaultIntervalSequenceWaitsForStartAtEveryInterval) {
    const auto wall_start = std::chrono::steady_clock::now();

    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    ASSERT_EQ(config.mode, VornTimerModeInterval);
    ASSERT_EQ(config.work_time_mn, 20U);
    ASSERT_EQ(config.rest_time_mn, 5U);
    ASSERT_EQ(config.cycle_count, 3U);
    ASSERT_FALSE(config.enable_autostart);

    struct Interval {
        VornTimerState state;
        uint32_t seconds;
        uint32_t done_count;
    };
    // The last column is the number of work intervals finished before this one starts: a rest does
    // not raise it, so the first rest and the second work both have 1.
    const Interval plan[] = {
        {VornTimerStateWork, 1200, 0}, {VornTimerStateRest, 300, 1},  {VornTimerStateWork, 1200, 1},
        {VornTimerStateRest, 300, 2},  {VornTimerStateWork, 1200, 2},
    };
    // Indexed by the state's enum value, in the same order as the names in vorn_test_event_text.
    const char* state_text[] = {"S:Idle", "S:Work", "S:Rest"};

    vorn_timer_start(timer_);
    for(size_t i = 0; i < std::size(plan); ++i) {
        SCOPED_TRACE("interval " + std::to_string(i));
        const Interval& interval = plan[i];
        const std::string full = "T0/" + std::to_string(interval.seconds);
        // The first interval was started before the loop. The later ones are entered by the
        // natural end of the one before and still need their own start.
        if(i == 0) {
            EXPECT_EQ(events(), (Events{"M:Interval", state_text[interval.state], full}));
        } else {
            // Waiting with its full time until Start.
            EXPECT_EQ(vorn_timer_get_state(timer_), interval.state);
            EXPECT_EQ(time().remain_s, interval.seconds);
            // Half a minute without a single event shows that the countdown is standing still, not
            // just late.
            advance_s(30);
            EXPECT_EQ(events(), Events{});
            vorn_timer_start(timer_);
            // The state change is reported at the start, not at the end of the previous interval,
            // although the state getter already gave the new state while waiting.
            EXPECT_EQ(events(), (Events{"M:Interval", state_text[interval.state], full}));
        }
        EXPECT_EQ(cycles().done_count, interval.done_count);
        EXPECT_EQ(cycles().total_count, 3U);

        // The Tick reporting 0 comes first, the end one period later.
        const std::string last = "T" + std::to_string(interval.seconds) + "/0";
        EXPECT_EQ(run_out(interval.seconds), (Events{last, "E:natural"}));
    }
    // No rest follows the last work interval, so the sequence ends in Idle with all three cycles
    // done.
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
    EXPECT_EQ(cycles().done_count, 3U);
    advance_s(10);
    EXPECT_EQ(events(), Events{});

    const auto wall = std::chrono::steady_clock::now() - wall_start;
    // The real duration is only recorded with the test result; no limit is checked, so a slow
    // machine cannot fail the test.
    RecordProperty(
        "wall_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
}

TEST_F(VornTimerSequenceTest, AutostartRunsTheWholeSequenceAlone) {
    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    config.enable_autostart = true;
    configure(config);

    vorn_timer_start(timer_);
    // Each interval lasts its length plus the period that finds 0.
    const uint32_t total = 3 * 1201 + 2 * 301;
    // The total is 3603 + 602 = 4205 s. At 4204 s the third work interval has reported 0 but has
    // not ended, so its cycle is not counted yet.
    advance_s(total - 1);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);
    EXPECT_EQ(cycles().done_count, 2U);

    Events changes;
    for(const std::string& e : events()) {
        if(e[0] != 'T') {
            changes.push_back(e);
        }
    }
    // With autostart the inner boundaries show up as state changes alone; an "E:" event comes just
    // at the end of the whole sequence.
    EXPECT_EQ(changes, (Events{"M:Interval", "S:Work", "S:Rest", "S:Work", "S:Rest", "S:Work"}));

    advance_s(1);
    EXPECT_EQ(events(), (Events{"E:natural"}));
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
    EXPECT_EQ(cycles().done_count, 3U);
}

// The default cycles in demo mode: 1200 s of work take 28 ticks, 300 s of
// rest 13, each plus the period that ends it: 115 s for the sequence.
TEST_F(VornTimerSequenceTest, DemoSequenceWithDefaultCycles) {
    const auto wall_start = std::chrono::steady_clock::now();
    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    config.enable_autostart = true;
    config.enable_demo_mode = true;
    configure(config);

    vorn_timer_start(timer_);
    struct Boundary {
        uint32_t at_s;
        Events changes;
        uint32_t done_count;
    };
    // Each time adds the ticks and one ending period: 28 + 1 = 29, then 13 + 1 more gives 43, then
    // 72, 86 and 115.
    const Boundary boundaries[] = {
        {29, {"S:Rest"}, 1}, {43, {"S:Work"}, 1},     {72, {"S:Rest"}, 2},
        {86, {"S:Work"}, 2}, {115, {"E:natural"}, 3},
    };
    uint32_t now_s = 0;
    size_t ticks = 0;
    // Drops the start events, whose "T0/1200" would otherwise be counted as a tick below.
    events();
    for(const Boundary& b : boundaries) {
        SCOPED_TRACE(b.at_s);
        // Stops one second short of the boundary, so this batch holds countdown ticks alone. The
        // "T0/..." that opens the next interval falls into the second after it and is not counted.
        advance_s(b.at_s - 1 - now_s);
        ticks += events().size();
        advance_s(1);
        now_s = b.at_s;
        Events changes;
        for(const std::string& e : events()) {
            if(e[0] != 'T') {
                changes.push_back(e);
            }
        }
        EXPECT_EQ(changes, b.changes);
        EXPECT_EQ(cycles().done_count, b.done_count);
    }
    EXPECT_EQ(ticks, 3U * 28U + 2U * 13U);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);

    const auto wall = std::chrono::steady_clock::now() - wall_start;
    RecordProperty(
        "wall_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
}

TEST_F(VornTimerSequenceTest, FewCyclesGiveOneWorkInterval) {
    // Both counts run in turn on the same engine, which is back in Idle after the first pass. A
    // count of 0 still gives one work interval, and total_count returns the configured 0
    // unchanged.
    for(uint32_t count : {0U, 1U}) {
        SCOPED_TRACE("cycle_count " + std::to_string(count));
        VornTimerConfig config = vorn_test_small_config(VornTimerModeInterval);
        config.cycle_count = count;
        configure(config);
        vorn_timer_start(timer_);
        EXPECT_EQ(events(), (Events{"M:Interval", "S:Work", "T0/180"}));
        EXPECT_EQ(run_out(180), (Events{"T180/0", "E:natural"}));
        EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
        EXPECT_EQ(cycles().done_count, 1U);
        EXPECT_EQ(cycles().total_count, count);
    }
}

TEST_F(VornTimerSequenceTest, SimpleAndInfiniteAreOneWorkInterval) {
    configure(vorn_test_small_config(VornTimerModeSimple));
    vorn_timer_start(timer_);
    // Simple mode takes its length from time_mn, 2 minutes, and not from the 3 minutes of
    // work_time_mn.
    EXPECT_EQ(events(), (Events{"M:Simple", "S:Work", "T0/120"}));
    EXPECT_EQ(run_out(120), (Events{"T120/0", "E:natural"}));
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);

    configure(vorn_test_small_config(VornTimerModeInfinite));
    vorn_timer_start(timer_);
    EXPECT_EQ(events(), (Events{"M:Infinite", "S:Work", "T0/120"}));
    advance_s(600);
    EXPECT_EQ(events(), Events{}) << "an Infinite interval does not count";
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);
    // Time does not end an Infinite interval here, so the test ends it with a skip, which is
    // reported as forced.
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(), (Events{"E:forced"}));
}

TEST_F(VornTimerSequenceTest, DemoModeSteps) {
    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    config.enable_demo_mode = true;
    config.enable_autostart = true;
    configure(config);
    vorn_timer_start(timer_);
    events();

    std::vector<uint32_t> remains;
    for(int i = 0; i < 29; ++i) {
        advance_s(1);
        for(const VornTimerEvent& e : recorder_.take_raw()) {
            if(e.type == VornTimerEventTypeTick) {
                remains.push_back(e.time.remain_s);
                // The 29th tick belongs to the rest, where elapsed and remaining add up to 300
                // instead of 1200.
                if(remains.size() <= 28) {
                    EXPECT_EQ(e.time.elapsed_s + e.time.remain_s, 1200U);
                }
            }
        }
    }
    std::vector<uint32_t> expected;
    // Whole minutes from 1140 down to 60 are 19 ticks; the nine shorter steps below bring it to
    // 28.
    for(uint32_t r = 1140; r >= 60; r -= 60) {
        expected.push_back(r);
    }
    for(uint32_t r : {30U, 15U, 10U, 5U, 4U, 3U, 2U, 1U, 0U}) {
        expected.push_back(r);
    }
    // 28 ticks down to 0; the 29th period starts the rest of 300 s.
    expected.push_back(300);
    EXPECT_EQ(remains, expected);
}

// AddTime steps of the running interval (Simple mode, set up with the given
// remaining time).
struct AddTimeRow {
    uint32_t remain_before;
    int32_t minutes;
    // Whether a Tick is sent. This is separate from a change: at 300 s a step of -5 is reported
    // although the value stays 300.
    bool reported;
    uint32_t remain_after;
};

// The remaining time moves to the next multiple of the step in its direction rather than by the
// full step: 1234 s with +5 min goes to 1500, with -5 min to 1200, and from the exact multiple
// 1200 to 900. Results stay between 300 and 86400 s, and a negative step below 300 s is ignored
// without a Tick.
const AddTimeRow kAddTimeRows[] = {
    {1234, 5, true, 1500},
    {1234, -5, true, 1200},
    {1200, -5, true, 900},
    {1200, 5, true, 1500},
    {350, -5, true, 300},
    {300, -5, true, 300},
    {299, -5, false, 299},
    {86300, 5, true, 86400},
    {86400, 5, true, 86400},
    {100, 5, true, 300},
    {0, 5, true, 300},
    {0, -5, false, 0},
    {1234, 10, true, 1800},
    {1234, -10, true, 1200},
    {1200, -10, true, 600},
    // Never requested by the application; no change and no division by 0.
    {1234, 0, false, 1234},
    // Huge steps saturate at the limits instead of overflowing.
    {1234, INT32_MAX, true, 86400},
    {1234, INT32_MIN, true, 300},
};

TEST_F(VornTimerSequenceTest, AddTimeTable) {
    for(const AddTimeRow& row : kAddTimeRows) {
        SCOPED_TRACE(std::to_string(row.remain_before) + " s " + (row.minutes >= 0 ? "+" : "") +
                     std::to_string(row.minutes) + " min");
        // Each row needs an idle engine, as the previous row leaves its interval running.
        renew();

        VornTimerConfig config = vorn_test_small_config(VornTimerModeSimple);
        // The length can only be set in whole minutes, so it is rounded up and the surplus is run
        // off. For 1234 s that is 21 min = 1260 s with 26 s to run; for 0 it is 0 min and the
        // interval starts at its boundary.
        config.time_mn = (row.remain_before + 59) / 60;
        const uint32_t run = config.time_mn * 60 - row.remain_before;
        configure(config);
        vorn_timer_start(timer_);
        advance_s(run);
        ASSERT_EQ(time().remain_s, row.remain_before);
        events();

        vorn_timer_add_time(timer_, row.minutes);
        // Elapsed time keeps its value, so 1234 s with +5 min is expected as "T26/1500".
        const std::string tick = "T" + std::to_string(run) + "/" + std::to_string(row.remain_after);
        EXPECT_EQ(events(), row.reported ? Events{tick} : Events{});
        EXPECT_EQ(time().remain_s, row.remain_after);
        EXPECT_EQ(time().elapsed_s, run) << "elapsed time is not changed";
    }
}

// Start, resume and added time re-arm the period: the next tick comes one
// full second after the request. Other requests leave the phase alone.
struct RearmRow {
    const char* name;
    void (*request)(VornTimer* timer);
    bool rearms;
};

// The interval has 180 s left when the request comes. That is below 300 s, so adding -5 min is
// ignored and must not touch the phase, while +5 min takes effect and re-arms.
const RearmRow kRearmRows[] = {
    {"Start", [](VornTimer* t) { vorn_timer_start(t); }, true},
    {"pause and resume",
     [](VornTimer* t) {
         vorn_timer_toggle(t);
         vorn_timer_toggle(t);
     },
     true},
    {"AddTime", [](VornTimer* t) { vorn_timer_add_time(t, 5); }, true},
    {"GetState", [](VornTimer* t) { (void)vorn_timer_get_state(t); }, false},
    {"SetConfig",
     [](VornTimer* t) {
         VornTimerConfig c{};
         vorn_timer_get_config(t, &c);
         vorn_timer_set_config(t, &c);
     },
     false},
    {"AddTime ignored", [](VornTimer* t) { vorn_timer_add_time(t, -5); }, false},
};

TEST_F(VornTimerSequenceTest, PeriodRearmedByStartResumeAndAddTime) {
    for(const RearmRow& row : kRearmRows) {
        SCOPED_TRACE(row.name);
        renew();
        configure(vorn_test_small_config(VornTimerModeInterval));
        vorn_timer_start(timer_);
        advance_ms(400);
        row.request(timer_);
        // Drops the start's and the request's own events, so the counts below see period ticks
        // alone.
        events();

        // The request came at 400 ms. This step reaches 999 ms, and the next ones 1000, 1399 and
        // 1400 ms: an untouched period ticks at 1000, a re-armed one at 1400.
        advance_ms(599);
        EXPECT_EQ(events().size(), 0U);
        advance_ms(1);
        EXPECT_EQ(events().size(), row.rearms ? 0U : 1U) << "1000 ms after the start";
        advance_ms(399);
        EXPECT_EQ(events().size(), 0U);
        advance_ms(1);
        EXPECT_EQ(events().size(), row.rearms ? 1U : 0U) << "1000 ms after the request";
    }
}

// The boundary: the Tick that reported 0 has come and the transition is due
// one period later.
TEST_F(VornTimerSequenceTest, PauseAtTheBoundaryHoldsTheTransition) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    advance_s(180);
    EXPECT_EQ(time().remain_s, 0U);
    vorn_timer_toggle(timer_);
    advance_s(60);
    // The last event is still the Tick with 0, so neither the pause nor the 60 s after it reported
    // anything or ended the interval.
    EXPECT_EQ(events().back(), "T180/0");
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);

    vorn_timer_toggle(timer_);
    // Resuming gives the held transition a whole new period, so it comes 1000 ms after the resume.
    advance_ms(999);
    EXPECT_EQ(events(), Events{});
    advance_ms(1);
    EXPECT_EQ(events(), (Events{"E:natural"}));
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateRest);
}

TEST_F(VornTimerSequenceTest, SkipAtTheBoundaryIsForced) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    advance_s(180);
    events();
    vorn_timer_skip(timer_);
    // No "E:" event appears, and the rest starts even though autostart is off; a natural end at
    // this point would have waited for Start.
    EXPECT_EQ(events(), (Events{"S:Rest", "T0/60"})) << "forced: the rest runs at once";
    // The skip re-armed the period for the rest.
    advance_s(1);
    EXPECT_EQ(events(), (Events{"T1/59"}));
}

TEST_F(VornTimerSequenceTest, AddTimeAtTheBoundaryExtendsTheInterval) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    advance_s(180);
    events();
    vorn_timer_add_time(timer_, 5);
    // From 0 the step leads to 300 s. Elapsed stays at 180, so the two now add up to 480, more
    // than the configured length.
    EXPECT_EQ(events(), (Events{"T180/300"}));
    advance_s(1);
    EXPECT_EQ(events(), (Events{"T181/299"}));
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);
}

TEST_F(VornTimerSequenceTest, SkippedIntervalEndWithoutAutostartWaitsNotForced) {
    // Skip always starts the next interval; only a natural end waits.
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    vorn_timer_skip(timer_);
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(),
              (Events{"M:Interval", "S:Work", "T0/180", "S:Rest", "T0/60", "S:Work", "T0/180"}));
    // With two cycles the second work interval is the last, so this skip has nothing to start and
    // reports the end instead.
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(), (Events{"E:forced"}));
    // Skipped work intervals count as done too.
    EXPECT_EQ(cycles().done_count, 2U);
}

TEST_F(VornTimerSequenceTest, MinutesDoNotWrapIntoShortIntervals) {
    VornTimerConfig config = vorn_test_small_config(VornTimerModeSimple);
    // The product is 4294967340, which would wrap to 44 s in 32 bits. The length is expected to
    // saturate at 4294967295 instead.
    config.time_mn = 0x4444445U; // 60 x this does not fit 32 bits
    configure(config);
    vorn_timer_start(timer_);
    EXPECT_EQ(events(), (Events{"M:Simple", "S:Work", "T0/4294967295"}));
}

} // namespace
