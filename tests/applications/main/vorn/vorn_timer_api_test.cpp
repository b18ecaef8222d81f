// Requests against the engine thread's timing, the log lines, the halts,
// the mode names and the status-light mapping.
#include "vorn_timer_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/core.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "vorn/vorn_status_lights.h"

namespace {

using Events = std::vector<std::string>;

// --- Requests and the engine thread --------------------------------------

TEST(VornTimerAlloc, RequestRightAfterAllocIsServed) {
    // A plain TEST has no fixture to run this, so the suite setup is called by hand.
    VornTimerTest::SetUpTestSuite();
    // No settling in between: the first request is posted while the thread
    // may still be setting up.
    for(int i = 0; i < 20; ++i) {
        // A new engine in each round gives the race between thread start and first request twenty
        // chances to show.
        VornTimer* timer = vorn_timer_alloc();
        VornTimerConfig config{};
        vorn_timer_get_config(timer, &config);
        EXPECT_EQ(config.mode, VornTimerModeInterval);
        EXPECT_EQ(config.time_mn, 20U);
        EXPECT_EQ(config.work_time_mn, 20U);
        EXPECT_EQ(config.rest_time_mn, 5U);
        EXPECT_EQ(config.cycle_count, 3U);
        EXPECT_TRUE(config.enable_intervals);
        EXPECT_FALSE(config.enable_autostart);
        EXPECT_FALSE(config.enable_demo_mode);
        VornTimerTest::free_timer(timer);
    }
}

// The first engine is started and stopped before it is renewed, so the zeros below also show that
// nothing carries over to the next engine. The total of 3 comes from the default configuration.
TEST_F(VornTimerTest, FreshEngineIsIdleWithNothingDone) {
    vorn_timer_start(timer_);
    vorn_timer_stop(timer_);
    renew();
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
    EXPECT_EQ(time().elapsed_s, 0U);
    EXPECT_EQ(time().remain_s, 0U);
    EXPECT_EQ(cycles().done_count, 0U);
    EXPECT_EQ(cycles().total_count, 3U);
    EXPECT_EQ(events(), Events{});
}

// An event callback that stops inside its first Tick until the test lets
// it go; it waits on a kernel semaphore so the clock can still settle.
struct GatedRecorder {
    EventRecorder recorder;
    // Created with no permit, so the first acquire waits until the test releases it.
    MivoSemaphore* gate = mivo_semaphore_alloc(1, 0);
    // Makes the gate work once. Later ticks find it set and pass, otherwise the T0/60 after the
    // skip would hold the engine again with nobody to release it.
    std::atomic<bool> blocked_once{false};
    std::atomic<bool> inside{false};

    static void callback(const VornTimerEvent* event, void* context) {
        auto* self = static_cast<GatedRecorder*>(context);
        // Recorded before the wait, so the tick that holds the engine is already in the list.
        EventRecorder::callback(event, &self->recorder);
        // The type is tested first; another event must not use up the single block.
        if(event->type == VornTimerEventTypeTick && !self->blocked_once.exchange(true)) {
            self->inside = true;
            mivo_check(mivo_semaphore_acquire(self->gate, MivoWaitForever) == MivoStatusOk);
            self->inside = false;
        }
    }
    ~GatedRecorder() {
        mivo_semaphore_free(gate);
    }
};

TEST_F(VornTimerTest, RequestsArrivingDuringAnEventWaitAndKeepTheirOrder) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    // Installed after the start, so the start's own mode, state and T0/180 reports are not in this
    // recorder.
    GatedRecorder gated;
    vorn_timer_set_callback(timer_, GatedRecorder::callback, &gated);
    // Declared after gated and therefore destroyed before it, which detaches the callback while
    // the recorder and its semaphore still exist. As a destructor it also runs when an ASSERT
    // leaves the test early.
    struct ClearCallback {
        VornTimer* timer;
        ~ClearCallback() {
            vorn_timer_set_callback(timer, nullptr, nullptr);
        }
    } clear{timer_};

    advance_s(1); // the Tick callback now holds the engine thread
    ASSERT_TRUE(gated.inside.load());

    std::atomic<int> served{0};
    // -1 matches no state, so a request that was never answered cannot look like a valid one.
    std::atomic<int> state_seen{-1};
    std::thread first([&] {
        state_seen = vorn_timer_get_state(timer_);
        served++;
    });
    // The first request takes the single slot; the second waits in its put.
    while(mivo_message_queue_get_count(timer_->message_queue) == 0) {
        std::this_thread::yield();
    }
    // Started only once the first request is seen in the queue. That fixes the arrival order the
    // checks below rely on.
    std::thread second([&] {
        vorn_timer_skip(timer_);
        served++;
    });
    host_kernel_settle();
    // Real time, not the test clock: nothing signals that the second thread has reached its put,
    // so it gets a moment to do so. If it is later than that, the skip still comes after the state
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(served.load(), 0) << "nothing is served while the callback runs";

    mivo_semaphore_release(gated.gate);
    first.join();
    second.join();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(state_seen.load(), VornTimerStateWork) << "served in arrival order, before the skip";
    // T1/179 was recorded before the wait. The skip then ends the work early and the rest begins
    // with T0/60.
    EXPECT_EQ(gated.recorder.take(), (Events{"T1/179", "S:Rest", "T0/60"}));
}

// Eight threads with 50 rounds each mix toggles with state requests, so the engine has to answer
// many callers competing for its queue.
TEST_F(VornTimerTest, RequestsFromSeveralThreadsAreAllServed) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    std::vector<std::thread> threads;
    for(int i = 0; i < 8; ++i) {
        threads.emplace_back([this] {
            for(int j = 0; j < 50; ++j) {
                vorn_timer_toggle(timer_);
                (void)vorn_timer_get_state(timer_);
            }
        });
    }
    for(std::thread& t : threads) {
        t.join();
    }
    // 400 toggles: back where it started, still counting.
    events();
    // The test clock stood still during the toggles, so nothing had elapsed and the next second
    // gives T1/179. A lost toggle would make the number odd, leave the timer paused and produce no
    // tick.
    advance_s(1);
    EXPECT_EQ(events(), (Events{"T1/179"}));
}

// --- Log lines ------------------------------------------------------------

class VornTimerLogTest : public VornTimerTest {
  protected:
    // The level goes up to debug because the expected lines include D lines. The capture starts
    // after the base setup, so it does not hold what that setup logs.
    void SetUp() override {
        VornTimerTest::SetUp();
        previous_level_ = mivo_log_get_level();
        mivo_log_set_level(MivoLogLevelDebug);
        capture_ = std::make_unique<mivo_test::LogCapture>();
    }
    void TearDown() override {
        // Undone in reverse order: the capture ends before the level is restored and before the
        // base teardown can log.
        capture_.reset();
        mivo_log_set_level(previous_level_);
        VornTimerTest::TearDown();
    }

    // "I Starting" for every VornTimer line since the last call.
    std::vector<std::string> lines() {
        const std::string text = capture_->text();
        // Cleared right after reading, so a step sees just the lines it caused.
        capture_->clear();
        std::vector<std::string> out;
        // The tag and the colour reset that stand between the level letter and the text. In
        // "[I][VornTimer] " the letter is directly before the marker, which is why line[at - 1]
        // picks it out.
        const std::string marker = "][VornTimer] \033[0m";
        size_t pos = 0;
        while(true) {
            const size_t end = text.find("\r\n", pos);
            // Text without a closing line end is not a complete line and is ignored.
            if(end == std::string::npos) {
                break;
            }
            const std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            const size_t at = line.find(marker);
            // Skips lines from other modules, and a marker so close to the start that no bracketed
            // letter fits before it.
            if(at == std::string::npos || at < 2) {
                continue;
            }
            out.push_back(std::string(1, line[at - 1]) + " " + line.substr(at + marker.size()));
        }
        return out;
    }

  private:
    std::unique_ptr<mivo_test::LogCapture> capture_;
    MivoLogLevel previous_level_ = MivoLogLevelInfo;
};

TEST_F(VornTimerLogTest, LinesOfEachRequest) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    // Throws away the lines of the configuration, so the first step starts with none.
    lines();

    struct Step {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> expected;
    };
    // The steps continue one run, so their order matters. The skip leads into the 60 s rest, and
    // 61 s let it run out. "Interval ended: Work" then names the state that comes next, not the
    // one that ended. Autostart is off, so that work waits and the next start logs "Resumed"
    // instead of "Started".
    const Step steps[] = {
        {"start",
         [&] { vorn_timer_start(timer_); },
         {"I Starting", "D Mode changed: Interval", "I Current state: Idle",
          "D State changed: Work", "I Started"}},
        {"pause", [&] { vorn_timer_toggle(timer_); }, {"I Paused"}},
        {"resume", [&] { vorn_timer_toggle(timer_); }, {"I Resumed"}},
        {"add time", [&] { vorn_timer_add_time(timer_, 5); }, {"I Interval override"}},
        {"skip",
         [&] { vorn_timer_skip(timer_); },
         {"I Current state: Work", "D State changed: Rest"}},
        {"run out", [&] { advance_s(61); }, {"I Current state: Rest", "D Interval ended: Work"}},
        {"resume waiting",
         [&] { vorn_timer_start(timer_); },
         {"I Starting", "D Mode changed: Interval", "D State changed: Work", "I Resumed"}},
        {"stop", [&] { vorn_timer_stop(timer_); }, {"I Stopped"}},
        {"simple",
         [&] {
             // The stop before this step left the engine idle, which is why a full start is logged
             // again.
             configure(vorn_test_small_config(VornTimerModeSimple));
             vorn_timer_start(timer_);
         },
         {"I Starting", "D Mode changed: Simple", "I Current state: Idle", "D State changed: Work",
          "I Started"}},
        {"simple ends",
         [&] { vorn_timer_skip(timer_); },
         {"I Current state: Work", "D Interval ended: Idle"}},
        {"infinite",
         [&] {
             // This mode is logged as "Off", the same name the menus show for it.
             configure(vorn_test_small_config(VornTimerModeInfinite));
             vorn_timer_start(timer_);
         },
         {"I Starting", "D Mode changed: Off", "I Current state: Idle", "D State changed: Work",
          "I Started"}},
    };
    for(const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(lines(), step.expected);
    }
}

// --- Halts ----------------------------------------------------------------

using VornTimerDeathTest = VornTimerTest;

struct HaltRow {
    const char* name;
    // Receives the fixture's engine, which the rows with a bad second argument use. The rows that
    // test a null engine ignore it.
    std::function<void(VornTimer*)> call;
};

TEST_F(VornTimerDeathTest, NullEngineOrOutPointerHalts) {
    const HaltRow rows[] = {
        {"free", [](VornTimer*) { vorn_timer_free(nullptr); }},
        {"start", [](VornTimer*) { vorn_timer_start(nullptr); }},
        {"stop", [](VornTimer*) { vorn_timer_stop(nullptr); }},
        {"toggle", [](VornTimer*) { vorn_timer_toggle(nullptr); }},
        {"skip", [](VornTimer*) { vorn_timer_skip(nullptr); }},
        {"add_time", [](VornTimer*) { vorn_timer_add_time(nullptr, 5); }},
        {"get_state", [](VornTimer*) { (void)vorn_timer_get_state(nullptr); }},
        {"get_time",
         [](VornTimer*) {
             VornTimerTime t;
             vorn_timer_get_time(nullptr, &t);
         }},
        {"get_cycles",
         [](VornTimer*) {
             VornTimerCycles c;
             vorn_timer_get_cycles(nullptr, &c);
         }},
        {"get_config",
         [](VornTimer*) {
             VornTimerConfig c;
             vorn_timer_get_config(nullptr, &c);
         }},
        {"set_config",
         [](VornTimer*) { vorn_timer_set_config(nullptr, &vorn_timer_default_config); }},
        {"set_callback", [](VornTimer*) { vorn_timer_set_callback(nullptr, nullptr, nullptr); }},
        {"get_time out", [](VornTimer* t) { vorn_timer_get_time(t, nullptr); }},
        {"get_cycles out", [](VornTimer* t) { vorn_timer_get_cycles(t, nullptr); }},
        {"get_config out", [](VornTimer* t) { vorn_timer_get_config(t, nullptr); }},
        {"set_config in", [](VornTimer* t) { vorn_timer_set_config(t, nullptr); }},
        {"set_config mode",
         [](VornTimer* t) {
             // Copied from the defaults so that the mode is the one thing wrong with it.
             VornTimerConfig c = vorn_timer_default_config;
             c.mode = VornTimerModeMax;
             vorn_timer_set_config(t, &c);
         }},
        {"send_message null", [](VornTimer* t) { vorn_timer_send_message(t, nullptr); }},
    };
    for(const HaltRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each call runs in a child process that halts alone, so the same engine serves the next
        // row. Exit code and message must both match; a plain crash would not pass.
        EXPECT_EXIT(row.call(timer_), ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                    "mivo_check failed");
    }
}

TEST_F(VornTimerDeathTest, MessageTypeOutOfRangeHaltsInTheEngineThread) {
    // The pattern asks for the VornTimer tag ahead of the message, which the rows above do not.
    // The sender accepts the message, and the halt comes when the engine thread handles it.
    EXPECT_EXIT(
        {
            VornTimerMessage message{};
            message.type = VornTimerMessageTypeMax;
            vorn_timer_send_message(timer_, &message);
        },
        ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "\\[VornTimer\\].*mivo_check failed");
}

TEST(VornTimerNames, StateNamesAndTheirHalt) {
    VornTimerTest::SetUpTestSuite();
    EXPECT_STREQ(vorn_timer_get_state_name(VornTimerStateIdle), "Idle");
    EXPECT_STREQ(vorn_timer_get_state_name(VornTimerStateWork), "Work");
    EXPECT_STREQ(vorn_timer_get_state_name(VornTimerStateRest), "Rest");
    EXPECT_EXIT(vorn_timer_get_state_name(VornTimerStateMax),
                ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
}

TEST(VornTimerNames, ModeNamesForMenus) {
    // The array is indexed by the mode's enum value, so reordering either one would give the menus
    // wrong names.
    const char* const* names = vorn_timer_get_mode_names();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[VornTimerModeInfinite], "Off");
    EXPECT_STREQ(names[VornTimerModeSimple], "Simple");
    EXPECT_STREQ(names[VornTimerModeInterval], "Interval");
}

// --- Status lights and the Matter switch ---------------------------------

TEST(VornStatusLights, PresetTable) {
    struct Expected {
        VornStatusLightsType type;
        StatusLightsPreset preset;
        uint8_t red, green, blue, alpha;
    };
    const Expected table[] = {
        {VornStatusLightsTypeOff, StatusLightsPresetOff, 0, 0, 0, 0},
        {VornStatusLightsTypeWork, StatusLightsPresetStaticColor, 150, 0, 0, 255},
        {VornStatusLightsTypeRest, StatusLightsPresetStaticColor, 10, 150, 5, 255},
    };
    // The copy below takes four bytes; a larger Color would be checked only in part and a smaller
    // one read past its end.
    static_assert(sizeof(Color) == 4);
    for(const Expected& e : table) {
        SCOPED_TRACE(static_cast<int>(e.type));
        const VornStatusLightsPreset& p = vorn_status_lights[e.type];
        EXPECT_EQ(p.preset, e.preset);
        // A colour is the bytes blue, green, red, alpha.
        uint8_t bytes[4];
        // Copying the raw bytes checks the memory layout itself and not just the named channels.
        // Rest, with red 10, green 150 and blue 5, must read 5, 150, 10, 255.
        std::memcpy(bytes, &p.color, sizeof(bytes));
        EXPECT_EQ(bytes[0], e.blue);
        EXPECT_EQ(bytes[1], e.green);
        EXPECT_EQ(bytes[2], e.red);
        EXPECT_EQ(bytes[3], e.alpha);
    }
}

TEST(VornStatusLights, OutputsOfStateAndPause) {
    VornTimerTest::SetUpTestSuite();
    struct Row {
        VornTimerState state;
        bool paused;
        bool sets_lights;
        VornStatusLightsType lights;
        bool matter_on;
    };
    // A pause turns the lights off in both work and rest, and the switch is on for running work
    // alone. Idle returns false, meaning the lights are left as they are, so its rows expect the
    // type to be untouched.
    const Row rows[] = {
        {VornTimerStateWork, false, true, VornStatusLightsTypeWork, true},
        {VornTimerStateWork, true, true, VornStatusLightsTypeOff, false},
        {VornTimerStateRest, false, true, VornStatusLightsTypeRest, false},
        {VornTimerStateRest, true, true, VornStatusLightsTypeOff, false},
        {VornTimerStateIdle, false, false, VornStatusLightsTypeMax, false},
        {VornTimerStateIdle, true, false, VornStatusLightsTypeMax, false},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.state) + (row.paused ? " paused" : " running"));
        // Max is no real light type, so finding it afterwards proves that the call wrote nothing.
        VornStatusLightsType type = VornStatusLightsTypeMax;
        EXPECT_EQ(vorn_status_lights_get_type(row.state, row.paused, &type), row.sets_lights);
        EXPECT_EQ(type, row.lights);
        EXPECT_EQ(vorn_status_lights_get_matter_switch(row.state, row.paused), row.matter_on);
    }
    VornStatusLightsType type;
    // An unknown state and a missing output pointer halt with different messages. The second check
    // uses a valid state, so the null pointer is its only possible cause.
    EXPECT_EXIT(vorn_status_lights_get_type(VornTimerStateMax, false, &type),
                ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "Fatal Error");
    EXPECT_EXIT(vorn_status_lights_get_type(VornTimerStateWork, false, nullptr),
                ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
}

} // namespace
