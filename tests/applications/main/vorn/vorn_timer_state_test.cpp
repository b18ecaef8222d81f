// The engine's state machine, request by request, on the controllable clock.
#include "vorn_timer_fixture.h"

#include <functional>

namespace {

using Events = std::vector<std::string>;

// Small configuration (Interval, time 2 min, work 3 min, rest 1 min, two
// cycles, no autostart): every state is reachable in a few simulated minutes.
struct Setup {
    const char* name;
    std::function<void(VornTimerTest&, VornTimer*)> run;
};

enum class Request { Start, Stop, Toggle, Skip, AddPlus5, AddMinus5, Second };

const char* request_name(Request request) {
    switch(request) {
        case Request::Start:
            return "Start";
        case Request::Stop:
            return "Stop";
        case Request::Toggle:
            return "Toggle";
        case Request::Skip:
            return "Skip";
        case Request::AddPlus5:
            return "AddTime+5";
        case Request::AddMinus5:
            return "AddTime-5";
        case Request::Second:
            return "one second";
    }
    return "?";
}

struct Row {
    const char* setup;
    Request request;
    Events reported;
    VornTimerState state;
    uint32_t elapsed_s;
    uint32_t remain_s;
    Events next_second; // what one more second brings: shows whether it counts
    uint32_t done_count;
};

class VornTimerStateTest : public VornTimerTest {
  protected:
    void run_setup(const std::string& name);
    void run_request(Request request);
};

void VornTimerStateTest::run_request(Request request) {
    switch(request) {
        case Request::Start:
            vorn_timer_start(timer_);
            break;
        case Request::Stop:
            vorn_timer_stop(timer_);
            break;
        case Request::Toggle:
            vorn_timer_toggle(timer_);
            break;
        case Request::Skip:
            vorn_timer_skip(timer_);
            break;
        case Request::AddPlus5:
            vorn_timer_add_time(timer_, 5);
            break;
        case Request::AddMinus5:
            vorn_timer_add_time(timer_, -5);
            break;
        case Request::Second:
            advance_s(1);
            break;
    }
}

// Each setup leaves the engine in one state of the lifecycle, with the
// small configuration in force and the events of getting there dropped.
void VornTimerStateTest::run_setup(const std::string& name) {
    configure(vorn_test_small_config(VornTimerModeInterval));
    auto start = [&] { vorn_timer_start(timer_); };
    auto interval_mode = [&](VornTimerMode mode) { configure(vorn_test_small_config(mode)); };

    if(name == "Idle") {
        // fresh engine
    } else if(name == "WorkRunning") {
        start();
        advance_s(10);
    } else if(name == "WorkPaused") {
        run_setup("WorkRunning");
        vorn_timer_toggle(timer_);
    } else if(name == "RestRunning") {
        start();
        vorn_timer_skip(timer_);
        advance_s(10);
    } else if(name == "RestPaused") {
        run_setup("RestRunning");
        vorn_timer_toggle(timer_);
    } else if(name == "RestWaiting") {
        start();
        advance_s(181); // 180 s to 0, one more period to end it
    } else if(name == "WorkWaiting") {
        run_setup("RestWaiting");
        start();
        advance_s(61);
    } else if(name == "LastWorkRunning") {
        run_setup("WorkWaiting");
        start();
        advance_s(10);
    } else if(name == "InfiniteRunning") {
        interval_mode(VornTimerModeInfinite);
        start();
    } else if(name == "SimpleRunning") {
        interval_mode(VornTimerModeSimple);
        start();
        advance_s(10);
    } else if(name == "IdleStopped") {
        run_setup("WorkRunning");
        vorn_timer_stop(timer_);
    } else if(name == "IdleEnded") {
        run_setup("SimpleRunning");
        vorn_timer_skip(timer_);
    } else {
        FAIL() << "unknown setup " << name;
    }
    events();
}

const Events kNone = {};

// Configuration: work 180 s, rest 60 s, Simple and Infinite 120 s, 2 cycles.
const std::vector<Row> kRows = {
    // Fresh engine: only Start does anything.
    {"Idle",
     Request::Start,
     {"M:Interval", "S:Work", "T0/180"},
     VornTimerStateWork,
     0,
     180,
     {"T1/179"},
     0},
    {"Idle", Request::Stop, kNone, VornTimerStateIdle, 0, 0, kNone, 0},
    {"Idle", Request::Toggle, kNone, VornTimerStateIdle, 0, 0, kNone, 0},
    {"Idle", Request::Skip, kNone, VornTimerStateIdle, 0, 0, kNone, 0},
    {"Idle", Request::AddPlus5, kNone, VornTimerStateIdle, 0, 0, kNone, 0},
    {"Idle", Request::AddMinus5, kNone, VornTimerStateIdle, 0, 0, kNone, 0},
    {"Idle", Request::Second, kNone, VornTimerStateIdle, 0, 0, kNone, 0},

    // Work counting (10 s in).
    {"WorkRunning",
     Request::Start,
     {"M:Interval", "S:Work", "T10/170"},
     VornTimerStateWork,
     10,
     170,
     {"T11/169"},
     0},
    {"WorkRunning", Request::Stop, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"WorkRunning", Request::Toggle, kNone, VornTimerStateWork, 10, 170, kNone, 0},
    {"WorkRunning", Request::Skip, {"S:Rest", "T0/60"}, VornTimerStateRest, 0, 60, {"T1/59"}, 1},
    {"WorkRunning", Request::AddPlus5, {"T10/300"}, VornTimerStateWork, 10, 300, {"T11/299"}, 0},
    {"WorkRunning", Request::AddMinus5, kNone, VornTimerStateWork, 10, 170, {"T11/169"}, 0},
    {"WorkRunning", Request::Second, {"T11/169"}, VornTimerStateWork, 11, 169, {"T12/168"}, 0},

    // Work paused: Start and Toggle resume, nothing else applies.
    {"WorkPaused",
     Request::Start,
     {"M:Interval", "S:Work", "T10/170"},
     VornTimerStateWork,
     10,
     170,
     {"T11/169"},
     0},
    {"WorkPaused", Request::Stop, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"WorkPaused", Request::Toggle, kNone, VornTimerStateWork, 10, 170, {"T11/169"}, 0},
    {"WorkPaused", Request::Skip, kNone, VornTimerStateWork, 10, 170, kNone, 0},
    {"WorkPaused", Request::AddPlus5, kNone, VornTimerStateWork, 10, 170, kNone, 0},
    {"WorkPaused", Request::AddMinus5, kNone, VornTimerStateWork, 10, 170, kNone, 0},
    {"WorkPaused", Request::Second, kNone, VornTimerStateWork, 10, 170, kNone, 0},

    // Rest counting (10 s in, after a skipped first work interval).
    {"RestRunning",
     Request::Start,
     {"M:Interval", "S:Rest", "T10/50"},
     VornTimerStateRest,
     10,
     50,
     {"T11/49"},
     1},
    {"RestRunning", Request::Stop, kNone, VornTimerStateIdle, 10, 50, kNone, 1},
    {"RestRunning", Request::Toggle, kNone, VornTimerStateRest, 10, 50, kNone, 1},
    {"RestRunning", Request::Skip, {"S:Work", "T0/180"}, VornTimerStateWork, 0, 180, {"T1/179"}, 1},
    {"RestRunning", Request::AddPlus5, {"T10/300"}, VornTimerStateRest, 10, 300, {"T11/299"}, 1},
    {"RestRunning", Request::AddMinus5, kNone, VornTimerStateRest, 10, 50, {"T11/49"}, 1},
    {"RestRunning", Request::Second, {"T11/49"}, VornTimerStateRest, 11, 49, {"T12/48"}, 1},

    {"RestPaused",
     Request::Start,
     {"M:Interval", "S:Rest", "T10/50"},
     VornTimerStateRest,
     10,
     50,
     {"T11/49"},
     1},
    {"RestPaused", Request::Stop, kNone, VornTimerStateIdle, 10, 50, kNone, 1},
    {"RestPaused", Request::Toggle, kNone, VornTimerStateRest, 10, 50, {"T11/49"}, 1},
    {"RestPaused", Request::Skip, kNone, VornTimerStateRest, 10, 50, kNone, 1},
    {"RestPaused", Request::AddPlus5, kNone, VornTimerStateRest, 10, 50, kNone, 1},
    {"RestPaused", Request::AddMinus5, kNone, VornTimerStateRest, 10, 50, kNone, 1},
    {"RestPaused", Request::Second, kNone, VornTimerStateRest, 10, 50, kNone, 1},

    // Rest waiting with its full time after the work interval ran out.
    {"RestWaiting",
     Request::Start,
     {"M:Interval", "S:Rest", "T0/60"},
     VornTimerStateRest,
     0,
     60,
     {"T1/59"},
     1},
    {"RestWaiting", Request::Stop, kNone, VornTimerStateIdle, 0, 60, kNone, 1},
    {"RestWaiting", Request::Toggle, kNone, VornTimerStateRest, 0, 60, {"T1/59"}, 1},
    {"RestWaiting", Request::Skip, kNone, VornTimerStateRest, 0, 60, kNone, 1},
    {"RestWaiting", Request::AddPlus5, kNone, VornTimerStateRest, 0, 60, kNone, 1},
    {"RestWaiting", Request::AddMinus5, kNone, VornTimerStateRest, 0, 60, kNone, 1},
    {"RestWaiting", Request::Second, kNone, VornTimerStateRest, 0, 60, kNone, 1},

    // Work waiting after the rest ran out; Rest does not count a cycle.
    {"WorkWaiting",
     Request::Start,
     {"M:Interval", "S:Work", "T0/180"},
     VornTimerStateWork,
     0,
     180,
     {"T1/179"},
     1},
    {"WorkWaiting", Request::Stop, kNone, VornTimerStateIdle, 0, 180, kNone, 1},
    {"WorkWaiting", Request::Toggle, kNone, VornTimerStateWork, 0, 180, {"T1/179"}, 1},
    {"WorkWaiting", Request::Skip, kNone, VornTimerStateWork, 0, 180, kNone, 1},
    {"WorkWaiting", Request::AddPlus5, kNone, VornTimerStateWork, 0, 180, kNone, 1},
    {"WorkWaiting", Request::AddMinus5, kNone, VornTimerStateWork, 0, 180, kNone, 1},
    {"WorkWaiting", Request::Second, kNone, VornTimerStateWork, 0, 180, kNone, 1},

    // The last work interval of the sequence: its end leads to Idle.
    {"LastWorkRunning", Request::Skip, {"E:forced"}, VornTimerStateIdle, 10, 170, kNone, 2},
    {"LastWorkRunning", Request::Second, {"T11/169"}, VornTimerStateWork, 11, 169, {"T12/168"}, 1},

    // Infinite: running without a countdown.
    {"InfiniteRunning",
     Request::Start,
     {"M:Infinite", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     kNone,
     0},
    {"InfiniteRunning", Request::Stop, kNone, VornTimerStateIdle, 0, 120, kNone, 0},
    {"InfiniteRunning", Request::Toggle, kNone, VornTimerStateWork, 0, 120, kNone, 0},
    {"InfiniteRunning", Request::Skip, {"E:forced"}, VornTimerStateIdle, 0, 120, kNone, 0},
    {"InfiniteRunning",
     Request::AddPlus5,
     {"M:Simple", "S:Work", "T0/300"},
     VornTimerStateWork,
     0,
     300,
     {"T1/299"},
     0},
    {"InfiniteRunning", Request::AddMinus5, kNone, VornTimerStateWork, 0, 120, kNone, 0},
    {"InfiniteRunning", Request::Second, kNone, VornTimerStateWork, 0, 120, kNone, 0},

    // Simple: one work interval, then Idle.
    {"SimpleRunning",
     Request::Start,
     {"M:Simple", "S:Work", "T10/110"},
     VornTimerStateWork,
     10,
     110,
     {"T11/109"},
     0},
    {"SimpleRunning", Request::Stop, kNone, VornTimerStateIdle, 10, 110, kNone, 0},
    {"SimpleRunning", Request::Toggle, kNone, VornTimerStateWork, 10, 110, kNone, 0},
    {"SimpleRunning", Request::Skip, {"E:forced"}, VornTimerStateIdle, 10, 110, kNone, 0},
    {"SimpleRunning", Request::AddPlus5, {"T10/300"}, VornTimerStateWork, 10, 300, {"T11/299"}, 0},
    {"SimpleRunning", Request::AddMinus5, kNone, VornTimerStateWork, 10, 110, {"T11/109"}, 0},
    {"SimpleRunning", Request::Second, {"T11/109"}, VornTimerStateWork, 11, 109, {"T12/108"}, 0},

    // Idle after Stop: time and cycles stay; Toggle must not start counting.
    {"IdleStopped",
     Request::Start,
     {"M:Interval", "S:Work", "T0/180"},
     VornTimerStateWork,
     0,
     180,
     {"T1/179"},
     0},
    {"IdleStopped", Request::Stop, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"IdleStopped", Request::Toggle, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"IdleStopped", Request::Skip, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"IdleStopped", Request::AddPlus5, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"IdleStopped", Request::AddMinus5, kNone, VornTimerStateIdle, 10, 170, kNone, 0},
    {"IdleStopped", Request::Second, kNone, VornTimerStateIdle, 10, 170, kNone, 0},

    // Idle after a Simple interval was skipped.
    {"IdleEnded",
     Request::Start,
     {"M:Simple", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     {"T1/119"},
     0},
    {"IdleEnded", Request::Toggle, kNone, VornTimerStateIdle, 10, 110, kNone, 0},
    {"IdleEnded", Request::Skip, kNone, VornTimerStateIdle, 10, 110, kNone, 0},
    {"IdleEnded", Request::AddPlus5, kNone, VornTimerStateIdle, 10, 110, kNone, 0},
    {"IdleEnded", Request::Second, kNone, VornTimerStateIdle, 10, 110, kNone, 0},
};

TEST_F(VornTimerStateTest, EveryRequestInEveryState) {
    for(const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.setup) + " + " + request_name(row.request));
        // A fresh engine for every row.
        renew();
        run_setup(row.setup);

        run_request(row.request);
        EXPECT_EQ(events(), row.reported);
        EXPECT_EQ(vorn_timer_get_state(timer_), row.state);
        const VornTimerTime t = time();
        EXPECT_EQ(t.elapsed_s, row.elapsed_s);
        EXPECT_EQ(t.remain_s, row.remain_s);
        EXPECT_EQ(cycles().done_count, row.done_count);
        EXPECT_EQ(cycles().total_count, 2U);

        advance_s(1);
        EXPECT_EQ(events(), row.next_second);
    }
}

// A Start after the configured mode changed while a sequence waits. A Rest
// only exists in Interval mode, so such a Start begins the new mode from its
// first work interval instead of continuing in a state the mode cannot have.
struct ModeChangeRow {
    const char* setup;
    VornTimerMode new_mode;
    Events reported;
    VornTimerState state;
    uint32_t elapsed_s;
    uint32_t remain_s;
    Events next_second;
};

const std::vector<ModeChangeRow> kModeChangeRows = {
    {"RestWaiting",
     VornTimerModeSimple,
     {"M:Simple", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     {"T1/119"}},
    {"RestWaiting",
     VornTimerModeInfinite,
     {"M:Infinite", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     kNone},
    {"RestPaused",
     VornTimerModeSimple,
     {"M:Simple", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     {"T1/119"}},
    {"WorkWaiting",
     VornTimerModeSimple,
     {"M:Simple", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     {"T1/119"}},
    {"WorkPaused",
     VornTimerModeInfinite,
     {"M:Infinite", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     kNone},
    {"SimpleRunning",
     VornTimerModeInterval,
     {"M:Interval", "S:Work", "T10/110"},
     VornTimerStateWork,
     10,
     110,
     {"T11/109"}},
    // A running rest cannot go on in Simple mode either.
    {"RestRunning",
     VornTimerModeSimple,
     {"M:Simple", "S:Work", "T0/120"},
     VornTimerStateWork,
     0,
     120,
     {"T1/119"}},
    // A running work interval keeps its time, as with an unchanged mode.
    {"WorkRunning",
     VornTimerModeSimple,
     {"M:Simple", "S:Work", "T10/170"},
     VornTimerStateWork,
     10,
     170,
     {"T11/169"}},
    // Same mode: the waiting interval resumes with its time.
    {"RestWaiting",
     VornTimerModeInterval,
     {"M:Interval", "S:Rest", "T0/60"},
     VornTimerStateRest,
     0,
     60,
     {"T1/59"}},
};

TEST_F(VornTimerStateTest, StartAfterModeChange) {
    for(const ModeChangeRow& row : kModeChangeRows) {
        SCOPED_TRACE(std::string(row.setup) + " -> mode " + std::to_string(row.new_mode));
        renew();
        run_setup(row.setup);

        configure(vorn_test_small_config(row.new_mode));
        EXPECT_EQ(events(), kNone) << "SetConfig reports nothing";
        vorn_timer_start(timer_);
        EXPECT_EQ(events(), row.reported);
        EXPECT_EQ(vorn_timer_get_state(timer_), row.state);
        EXPECT_EQ(time().elapsed_s, row.elapsed_s);
        EXPECT_EQ(time().remain_s, row.remain_s);
        advance_s(1);
        EXPECT_EQ(events(), row.next_second);
    }
}

TEST_F(VornTimerStateTest, InfiniteTurnedSimpleThenStartedAgain) {
    configure(vorn_test_small_config(VornTimerModeInfinite));
    vorn_timer_start(timer_);
    vorn_timer_add_time(timer_, 5);
    advance_s(3);
    EXPECT_EQ(events(), (Events{"M:Infinite", "S:Work", "T0/120", "M:Simple", "S:Work", "T0/300",
                                "T1/299", "T2/298", "T3/297"}));
    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    EXPECT_EQ(config.mode, VornTimerModeInfinite) << "the configured mode is left alone";

    // Start while it runs takes the configured mode again and keeps the time;
    // an Infinite interval has no countdown, so the ticks stop.
    vorn_timer_start(timer_);
    EXPECT_EQ(events(), (Events{"M:Infinite", "S:Work", "T3/297"}));
    advance_s(5);
    EXPECT_EQ(events(), kNone);
    EXPECT_EQ(time().remain_s, 297U);
}

TEST_F(VornTimerStateTest, QueriesAndSetConfigChangeNothingRunning) {
    run_setup("WorkRunning");
    VornTimerConfig config{};
    vorn_timer_get_config(timer_, &config);
    config.work_time_mn = 50;
    config.rest_time_mn = 7;
    config.cycle_count = 9;
    config.mode = VornTimerModeSimple;
    configure(config);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateWork);
    EXPECT_EQ(time().remain_s, 170U);
    EXPECT_EQ(cycles().total_count, 9U);
    advance_s(1);
    EXPECT_EQ(events(), (Events{"T11/169"})) << "the running interval and mode are untouched";

    // The sequence still runs in Interval mode: skipping gives a rest of the
    // new length.
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(), (Events{"S:Rest", "T0/420"}));
}

// A pause toggle right after a Simple interval ran out (the screen still
// shows the timer for a moment) must not start a countdown in Idle: with 0 s
// left the next tick would turn Idle into Work without any Start.
TEST_F(VornTimerStateTest, ToggleAfterNaturalEndStaysIdle) {
    configure(vorn_test_small_config(VornTimerModeSimple));
    vorn_timer_start(timer_);
    advance_s(121);
    EXPECT_EQ(events().back(), "E:natural");
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);

    vorn_timer_toggle(timer_);
    advance_s(5);
    EXPECT_EQ(events(), kNone);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(), kNone) << "nothing runs, so nothing can be skipped";
}

TEST_F(VornTimerStateTest, StopKeepsTimeAndCyclesUntilNextStart) {
    run_setup("RestRunning");
    vorn_timer_stop(timer_);
    EXPECT_EQ(events(), kNone);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);
    EXPECT_EQ(cycles().done_count, 1U);
    vorn_timer_start(timer_);
    EXPECT_EQ(cycles().done_count, 0U);
}

TEST_F(VornTimerStateTest, NoCallbackNoReports) {
    vorn_timer_set_callback(timer_, nullptr, nullptr);
    configure(vorn_test_small_config(VornTimerModeInterval));
    vorn_timer_start(timer_);
    advance_s(3);
    vorn_timer_skip(timer_);
    EXPECT_EQ(events(), kNone);
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateRest);
    // A new callback gets what happens from then on.
    vorn_timer_set_callback(timer_, EventRecorder::callback, &recorder_);
    advance_s(1);
    EXPECT_EQ(events(), (Events{"T1/59"}));
}

} // namespace
