// Timers and animations on the controllable tick.
#include "lvgl_fixture.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

using lvtest::advance;
using lvtest::LvglTest;
using lvtest::run_for;

namespace {

// Checks LVGL timers and animations against a tick that moves only when a test advances it, so
// call counts and values can be predicted to the millisecond. Timer tests that count callbacks
// zero g_calls first, then let time pass and compare the count. Animation tests start the
// descriptor prepared by AnimTest; its exec callback logs values into g_rec by elapsed time, and
// at() reads that log back. The Bezier tests compare LVGL's curve solver with a densely sampled
// curve.
class TimerTest : public LvglTest {};

int g_calls;
void count_cb(lv_timer_t*) {
    g_calls++;
}

TEST_F(TimerTest, RepeatCountsAndAutoDelete) {
    struct Case {
        // A negative count means no limit: 100 ms at a period of 10 ms gives 10 calls, while
        // counts of 1 and 3 stop early.
        int32_t repeat;
        int expected_calls;
    } cases[] = {{1, 1}, {3, 3}, {-1, 10}};
    for(const Case& c : cases) {
        g_calls = 0;
        lv_timer_t* t = lv_timer_create(count_cb, 10, nullptr);
        lv_timer_set_repeat_count(t, c.repeat);
        run_for(100);
        EXPECT_EQ(g_calls, c.expected_calls) << "repeat " << c.repeat;
        bool still_listed = false;
        // Only the pointer value is compared, since a timer that used up its count has been freed
        // and must not be dereferenced.
        for(lv_timer_t* i = lv_timer_get_next(nullptr); i; i = lv_timer_get_next(i))
            still_listed |= (i == t);
        EXPECT_EQ(still_listed, c.repeat < 0);
        if(still_listed)
            lv_timer_delete(t);
    }
}

TEST_F(TimerTest, FinishedTimerWithoutAutoDeletePausesAndCanRestart) {
    g_calls = 0;
    lv_timer_t* t = lv_timer_create(count_cb, 5, nullptr);
    // Keeps t valid once its count is used up; with auto delete the later calls on t would touch
    // freed memory.
    lv_timer_set_auto_delete(t, false);
    lv_timer_set_repeat_count(t, 2);
    run_for(50);
    EXPECT_EQ(g_calls, 2);
    EXPECT_TRUE(lv_timer_get_paused(t));
    // The count is spent after two runs, so it is renewed before resuming. The timer is overdue by
    // then and runs twice more within 10 ms: 2 + 2 = 4.
    lv_timer_set_repeat_count(t, -1);
    lv_timer_resume(t);
    run_for(10);
    EXPECT_EQ(g_calls, 4);
}

TEST_F(TimerTest, PauseResumePeriodAndReady) {
    g_calls = 0;
    lv_timer_t* t = lv_timer_create(count_cb, 10, nullptr);
    run_for(10);
    EXPECT_EQ(g_calls, 1);
    lv_timer_pause(t);
    run_for(50);
    EXPECT_EQ(g_calls, 1);
    lv_timer_resume(t); // overdue: runs at the next pass
    run_for(1);
    EXPECT_EQ(g_calls, 2);
    lv_timer_set_period(t, 3);
    // 9 ms at the new period of 3 ms give three runs, 2 + 3 = 5.
    run_for(9);
    EXPECT_EQ(g_calls, 5);
    // With a period this long, only lv_timer_ready can explain the sixth call; the handler is
    // called directly and the tick stands still.
    lv_timer_set_period(t, 1000);
    lv_timer_ready(t);
    lv_timer_handler();
    EXPECT_EQ(g_calls, 6);
}

TEST_F(TimerTest, PeriodZeroRunsOnEveryHandlerPass) {
    g_calls = 0;
    lv_timer_create(count_cb, 0, nullptr);
    // A zero period is due with zero time elapsed, yet each pass runs the timer once, so a pass
    // still ends.
    for(int i = 0; i < 5; i++)
        lv_timer_handler(); // no time passes
    EXPECT_EQ(g_calls, 5);
}

TEST_F(TimerTest, TimerCanDeleteItselfAndCreateOthers) {
    g_calls = 0;
    lv_timer_create(
        [](lv_timer_t* t) {
            // The handler may not use t after this callback returns, and its list changes twice
            // while it is being walked.
            lv_timer_delete(t);
            lv_timer_create(count_cb, 1, nullptr);
        },
        1, nullptr);
    run_for(5);
    EXPECT_GE(g_calls, 3);
}

TEST_F(TimerTest, OneShotThatCreatesATimerIsStillDeletedAtOnce) {
    // Static, so that the lambda can reach it without a capture; a capturing lambda does not
    // convert to LVGL's plain callback pointer.
    static lv_timer_t* made;
    made = nullptr;
    g_calls = 0;
    lv_timer_t* t = lv_timer_create(
        [](lv_timer_t*) {
            g_calls++;
            // Adding to the list inside the callback must not make the handler skip the cleanup of
            // the finished one-shot. The 1000 ms period keeps the new timer from adding to
            // g_calls.
            made = lv_timer_create(count_cb, 1000, nullptr);
        },
        5, nullptr);
    lv_timer_set_repeat_count(t, 1);
    run_for(5);
    EXPECT_EQ(g_calls, 1);
    bool listed = false;
    for(lv_timer_t* i = lv_timer_get_next(nullptr); i; i = lv_timer_get_next(i))
        listed |= (i == t);
    EXPECT_FALSE(listed);
    EXPECT_NE(made, nullptr);
}

TEST_F(TimerTest, HandlerRunsTimersUnderTheGlobalLock) {
    static std::atomic<int> other_thread_result{-1};
    lv_timer_t* t = lv_timer_create(
        [](lv_timer_t*) {
            // The attempt comes from a second thread because the thread running the handler
            // already owns the lock. It needs the timeout: the callback waits in join with the
            // lock held, so an unlimited wait would never end.
            std::thread th(
                [] { other_thread_result = lv_lock_timeout(5) == LV_RESULT_OK ? 1 : 0; });
            th.join();
        },
        1, nullptr);
    lv_timer_set_repeat_count(t, 1);
    run_for(2);
    EXPECT_EQ(other_thread_result.load(), 0); // the lock was held during the callback
    std::thread th([] {
        other_thread_result = lv_lock_timeout(5) == LV_RESULT_OK ? 1 : 0;
        // The thread that took the lock has to give it back before it ends.
        if(other_thread_result == 1)
            lv_unlock();
    });
    th.join();
    EXPECT_EQ(other_thread_result.load(), 1); // and released afterwards
}

TEST_F(TimerTest, PeriodicHandlerRunsOnlyWhenATimerIsDue) {
    g_calls = 0;
    lv_timer_create(count_cb, 20, nullptr);
    // This pass lets LVGL work out when the next timer is due, which the periodic handler then
    // compares with the tick. The 19 passes after it come too early, and the 20th is due.
    lv_timer_handler();
    for(int i = 0; i < 19; i++) {
        advance(1);
        lv_timer_periodic_handler();
    }
    EXPECT_EQ(g_calls, 0);
    advance(1);
    lv_timer_periodic_handler();
    EXPECT_EQ(g_calls, 1);
}

/* ---------------- Animations ---------------- */

struct Recorder {
    // Sorted by milliseconds since g_t0, so at() can search it and rbegin() is the latest value. A
    // second value in the same millisecond replaces the first.
    std::map<uint32_t, int32_t> values; // by tick
    int starts = 0, completes = 0, deletes = 0;
};
Recorder g_rec;
uint32_t g_t0;

void rec_exec(void*, int32_t v) {
    g_rec.values[lvtest::now() - g_t0] = v;
}

class AnimTest : public LvglTest {
  protected:
    lv_anim_t a{};
    // Only its address matters: with the exec callback it identifies the animation. rec_exec
    // ignores the pointer, so the value stays 0.
    int var = 0;
    void SetUp() override {
        LvglTest::SetUp();
        g_rec = Recorder{};
        g_t0 = lvtest::now();
        lv_anim_init(&a);
        lv_anim_set_var(&a, &var);
        lv_anim_set_exec_cb(&a, rec_exec);
        lv_anim_set_start_cb(&a, [](lv_anim_t*) { g_rec.starts++; });
        lv_anim_set_completed_cb(&a, [](lv_anim_t*) { g_rec.completes++; });
        lv_anim_set_deleted_cb(&a, [](lv_anim_t*) { g_rec.deletes++; });
    }
    // Steps the tick 1 ms at a time and runs the animations exactly then.
    void step(uint32_t ms) {
        for(uint32_t i = 0; i < ms; i++) {
            advance(1);
            // Bypasses the animation timer, whose period would otherwise leave gaps between the
            // recorded values.
            lv_anim_refr_now();
        }
    }
    int32_t at(uint32_t t) {
        // Finds the first entry later than t, so the one before it was in force at t. Asking for a
        // time before the first entry is not allowed.
        auto it = g_rec.values.upper_bound(t);
        EXPECT_NE(it, g_rec.values.begin());
        return std::prev(it)->second; // last value applied at or before t
    }
};

TEST_F(AnimTest, LinearWithDelayAndEarlyApply) {
    lv_anim_set_values(&a, 0, 100);
    lv_anim_set_duration(&a, 100);
    lv_anim_set_delay(&a, 50);
    lv_anim_start(&a);
    EXPECT_EQ(g_rec.values.at(0), 0); // early apply: the start value at once
    step(49);
    EXPECT_EQ(g_rec.starts, 0);
    step(1);
    EXPECT_EQ(g_rec.starts, 1);
    step(50);
    EXPECT_EQ(at(100), 50);
    // The delay shifts the line by 50 ms: at 75 ms, 25 of 100 ms have passed, giving 25.
    EXPECT_EQ(at(75), 25);
    step(50);
    EXPECT_EQ(at(150), 100);
    EXPECT_EQ(g_rec.completes, 1);
    EXPECT_EQ(g_rec.deletes, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(AnimTest, WithoutEarlyApplyNothingHappensDuringTheDelay) {
    lv_anim_set_values(&a, 10, 20);
    lv_anim_set_duration(&a, 10);
    lv_anim_set_delay(&a, 5);
    lv_anim_set_early_apply(&a, false);
    lv_anim_start(&a);
    step(4);
    EXPECT_TRUE(g_rec.values.empty());
    step(1);
    EXPECT_EQ(at(5), 10);
}

TEST_F(AnimTest, PlaybackWithItsOwnDelayAndDurationRepeated) {
    lv_anim_set_values(&a, 0, 10);
    lv_anim_set_duration(&a, 10);
    lv_anim_set_playback_delay(&a, 5);
    lv_anim_set_playback_duration(&a, 20);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_start(&a);
    // One round is 10 ms forward, 5 ms hold and 20 ms back, 35 ms in all. The second runs forward
    // from 35 to 45, holds until 50 and is back at 70, so 80 steps cover both.
    step(80);
    EXPECT_EQ(at(10), 10);
    EXPECT_EQ(at(14), 10); // playback delay
    EXPECT_EQ(at(25), 5);  // halfway back
    EXPECT_EQ(at(35), 0);
    EXPECT_EQ(at(40), 5); // second round
    EXPECT_EQ(at(60), 5);
    EXPECT_EQ(at(70), 0);
    // Completion is reported once after the last round, not once per round.
    EXPECT_EQ(g_rec.completes, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(AnimTest, InfiniteRepeatNeverCompletes) {
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, 166);
    lv_anim_set_playback_duration(&a, 166);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
    // A round trip takes 332 ms, so this covers 15 full rounds.
    step(5000);
    EXPECT_EQ(g_rec.completes, 0);
    EXPECT_EQ(lv_anim_count_running(), 1);
    EXPECT_TRUE(lv_anim_delete(&var, rec_exec));
    // Deleting by variable and callback still reports the deletion, though the animation never
    // completed.
    EXPECT_EQ(g_rec.deletes, 1);
    EXPECT_EQ(lv_anim_get(&var, rec_exec), nullptr);
}

TEST_F(AnimTest, StartingTheSameVariableAndFunctionReplacesTheRunningOne) {
    lv_anim_set_values(&a, 0, 100);
    lv_anim_start(&a);
    lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 1);
    // The second start deletes the first animation, which accounts for the one deletion while one
    // is still running.
    EXPECT_EQ(g_rec.deletes, 1);
}

TEST_F(AnimTest, TimerHandlerDrivesAnimationsEveryRefreshPeriod) {
    lv_anim_set_values(&a, 0, 160);
    lv_anim_set_duration(&a, 160);
    lv_anim_start(&a);
    run_for(170);
    EXPECT_EQ(g_rec.completes, 1);
    EXPECT_EQ(g_rec.values.rbegin()->second, 160);
    // Applied in steps of the 16 ms animation timer.
    EXPECT_LE(g_rec.values.size(), 12u);
}

// Reference: the Bezier curve sampled densely, independent of the solver.
int32_t bezier_reference(int32_t x, double x1, double y1, double x2, double y2) {
    double best_dx = 1e9, best_y = 0;
    for(int i = 0; i <= 200000; i++) {
        double t = i / 200000.0, u = 1 - t;
        double bx = 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t;
        double by = 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t;
        double dx = std::fabs(bx - x / 1024.0);
        // Keeps the sample whose x lies nearest. For ease-in-out at x = 512 that is t = 0.5, where
        // both coordinates are 0.5, giving 512.
        if(dx < best_dx) {
            best_dx = dx;
            best_y = by;
        }
    }
    return int32_t(std::lround(best_y * 1024));
}

TEST_F(AnimTest, CustomBezierWithControlValuesBeyond1024Overshoots) {
    // The control points of the pause overlay's slide.
    lv_anim_set_duration(&a, 333);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    lv_anim_set_bezier3_param(&a, 614, 0, 307, 3072);
    lv_anim_set_values(&a, 0, 1000); // a larger range shows the shape
    lv_anim_start(&a);
    step(333);
    int32_t peak = 0;
    for(auto& [t, v] : g_rec.values) {
        peak = std::max(peak, v);
        int32_t x = lv_map(int32_t(t), 0, 333, 0, 1024);
        int32_t ref = bezier_reference(x, 614 / 1024.0, 0.0, 307 / 1024.0, 3072 / 1024.0);
        // Scales the reference as 1024 = full range: 1100 becomes 1074. The tolerance of 2 absorbs
        // integer rounding in the time mapping and the solver.
        EXPECT_NEAR(v, (int64_t(ref) * 1000) >> 10, 2) << "at " << t << " ms";
    }
    // The curve has to pass the end value on its way and still finish exactly on it; clamping the
    // path would fail here.
    EXPECT_GT(peak, 1000);
    EXPECT_EQ(g_rec.values.rbegin()->second, 1000);
}

TEST_F(AnimTest, EasingPaths) {
    struct Case {
        lv_anim_path_cb_t path;
        double x1, y1, x2, y2;
    } cases[] = {
        {lv_anim_path_ease_in, 0.42, 0, 1, 1},
        {lv_anim_path_ease_out, 0, 0, 0.58, 1},
        {lv_anim_path_ease_in_out, 0.42, 0, 0.58, 1},
    };
    for(const Case& c : cases) {
        for(int32_t t : {0, 100, 250, 500, 750, 900, 1000}) {
            lv_anim_t x;
            lv_anim_init(&x);
            lv_anim_set_values(&x, 0, 1024);
            lv_anim_set_duration(&x, 1000);
            // The descriptor is never started: the path function is called directly with the
            // elapsed time set by hand. The 0 to 1024 range puts its result on the reference's
            // scale.
            x.act_time = t;
            int32_t ref = bezier_reference(lv_map(t, 0, 1000, 0, 1024), c.x1, c.y1, c.x2, c.y2);
            EXPECT_NEAR(c.path(&x), ref, 2) << "t " << t;
        }
    }
    lv_anim_t lin;
    lv_anim_init(&lin);
    lv_anim_set_values(&lin, 0, 255);
    lv_anim_set_duration(&lin, 100);
    lin.act_time = 50;
    // Half of 255 is 127.5, and the integer arithmetic drops the fraction.
    EXPECT_EQ(lv_anim_path_linear(&lin), 127);
}

} // namespace
