// The loader over small test tables: lookup, start and stop, events,
// insomnia, signals, the lock, and its halts.
#include "loader_test_env.h"
#include "loader_test_hooks.h"

#include "mivo_hal_power.h"
#include "wait_until.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <ostream>

using namespace loader_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Asks again every millisecond until pred holds; false after the case's limit.
template <typename Pred> bool poll_until(Pred pred) {
    // The result has to be checked by the caller: running out of time is reported only as false.
    return mivo_test::wait_until(pred);
}

/* Lookup order and name matching. */

struct LookupCase {
    // Becomes part of the test's name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* label;
    const char* name;
    // The exact row, compared by address, so two rows sharing a name are told apart; nullptr means
    // nothing may be found.
    const NorvaneInternalApplication* expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.label;
}

class LoaderLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LoaderLookup, FindsTheFirstRowInTableOrder) {
    const LookupCase& c = GetParam();
    EXPECT_EQ(loader_find_application_by_name(c.name), c.expected);
}

// The names repeated across tables fix the search order: settings come before main, system before
// debug, and debug before main. An id and a display name count alike, so a system row's name wins
// over a debug row's id. Matching is exact, with case and trailing space significant.
INSTANTIATE_TEST_SUITE_P(
    Tables, LoaderLookup,
    ::testing::Values(LookupCase{"ById", "vorn", &NORVANE_APPS[0]},
                      LookupCase{"ByDisplayName", "Vorn", &NORVANE_APPS[0]},
                      LookupCase{"SettingsBeforeMain", "Shared", &NORVANE_SETTINGS_APPS[0]},
                      LookupCase{"SystemNameBeforeDebugId", "Twice", &NORVANE_SYSTEM_APPS[2]},
                      LookupCase{"DebugIdBeforeMainName", "dup", &NORVANE_DEBUG_APPS[0]},
                      LookupCase{"LaterRowOfMain", "shared_main", &NORVANE_APPS[1]},
                      LookupCase{"CaseMatters", "VORN", nullptr},
                      LookupCase{"NoPrefixMatch", "Vor", nullptr},
                      LookupCase{"NoLongerMatch", "Vorn ", nullptr},
                      LookupCase{"Empty", "", nullptr}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

/* The running service. */

class LoaderTest : public ::testing::Test {
  protected:
    // Probes outlive a single test, so counts and behaviours are set afresh here. The loop makes
    // every probe Normal, so the two special ones must be set after it.
    void SetUp() override {
        loader = start_loader();
        for(int i = 0; i < ProbeCount; i++)
            probe(i).reset(Behaviour::Normal);
        probe(ProbeSlow).reset(Behaviour::Slow);
        probe(ProbeRefuser).reset(Behaviour::Refuser);
        // Later checks compare with this value rather than with zero, so they hold whatever else
        // keeps the device awake.
        insomnia_before = mivo_hal_power_get_insomnia();
    }

    // A test that failed half-way leaves no application to the next one.
    void TearDown() override {
        // Gates open first: an application held at its gate could not end, and the wait below
        // would run into its limit.
        for(int i = 0; i < ProbeCount; i++)
            probe(i).open_gate();
        // The result of the stop is ignored, since the application may end by itself between the
        // two calls. Only the idle check that follows decides.
        if(loader_is_locked(loader))
            loader_stop(loader);
        EXPECT_TRUE(poll_until([&] { return !loader_is_locked(loader); }));
    }

    // Starts an application and waits until it takes signals.
    void start_running(const char* name, int index, const char* args = nullptr) {
        ASSERT_EQ(loader_start(loader, name, args, nullptr), LoaderStatusOk);
        Probe& p = probe(index);
        ASSERT_TRUE(p.wait([&] { return p.running; }));
    }

    // Stops the running application and waits until the loader is idle.
    void stop_and_wait(EventRecorder& events, size_t stopped_count = 1) {
        // An accepted stop only means that the exit was taken; the Stopped event tells that the
        // run is over. stopped_count is the total this recorder has seen, not the number since the
        // last call, so a second run on the same recorder waits for 2.
        ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
        ASSERT_TRUE(events.wait_for(LoaderEventTypeApplicationStopped, stopped_count));
    }

    Loader* loader = nullptr;
    uint8_t insomnia_before = 0;
};

TEST_F(LoaderTest, IdAndDisplayNameStartTheSameApplication) {
    EventRecorder events(loader);
    for(const char* name : {"vorn", "Vorn"}) {
        SCOPED_TRACE(name);
        MivoString* text = mivo_string_alloc();
        ASSERT_EQ(loader_start(loader, name, nullptr, text), LoaderStatusOk);
        EXPECT_STREQ(mivo_string_get_cstr(text), "App started");
        mivo_string_free(text);
        ASSERT_TRUE(probe(ProbeVorn).wait([] { return probe(ProbeVorn).running; }));
        // "vorn" is the first round and waits for one Stopped event, "Vorn" the second and waits
        // for two.
        stop_and_wait(events, name[0] == 'v' ? 1 : 2);
    }
    Probe& p = probe(ProbeVorn);
    // The probe is not reset between the rounds, so a count of 2 shows that both names led to the
    // same application.
    EXPECT_EQ(p.starts, 2);
    EXPECT_EQ(p.thread_name, "Vorn");
    EXPECT_EQ(p.appid, "vorn");
}

// The main row of the same name must stay untouched, which its start count of 0 shows.
TEST_F(LoaderTest, NameInTwoTablesStartsTheSettingsRow) {
    EventRecorder events(loader);
    ASSERT_EQ(loader_start(loader, "Shared", nullptr, nullptr), LoaderStatusOk);
    ASSERT_TRUE(probe(ProbeSharedSettings).wait([] { return probe(ProbeSharedSettings).running; }));
    stop_and_wait(events);
    EXPECT_EQ(probe(ProbeSharedSettings).appid, "shared_settings");
    EXPECT_EQ(probe(ProbeSharedMain).starts, 0);
}

TEST_F(LoaderTest, ApplicationNameIsTheDisplayNameWhileRunning) {
    EventRecorder events(loader);
    // The preset text shows that a failed query leaves the caller's string alone.
    MivoString* name = mivo_string_alloc_set_str("untouched");
    EXPECT_FALSE(loader_get_application_name(loader, name));
    EXPECT_STREQ(mivo_string_get_cstr(name), "untouched");
    EXPECT_FALSE(loader_is_locked(loader));

    // Started by its id, yet the name reported below is the display name.
    start_running("vorn", ProbeVorn);
    EXPECT_TRUE(loader_get_application_name(loader, name));
    EXPECT_STREQ(mivo_string_get_cstr(name), "Vorn");
    EXPECT_TRUE(loader_is_locked(loader));
    stop_and_wait(events);

    EXPECT_FALSE(loader_get_application_name(loader, name));
    EXPECT_FALSE(loader_is_locked(loader));
    mivo_string_free(name);
}

// A missing text and an empty one are the same to the application: both reach it as a null
// context.
struct ArgsCase {
    const char* label;
    const char* args;
    bool context_null;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.label;
}

class LoaderArgs : public LoaderTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(LoaderArgs, ApplicationGetsACopyOrNothing) {
    const ArgsCase& c = GetParam();
    EventRecorder events(loader);
    // A std::string cannot be built from a null pointer, so the missing case gets an empty one
    // here and passes nullptr separately below. The string lives to the end of the test, so its
    // address cannot be reused for the loader's copy.
    std::string caller_copy = c.args ? c.args : "";
    ASSERT_EQ(loader_start(loader, "Vorn", c.args ? caller_copy.c_str() : nullptr, nullptr),
              LoaderStatusOk);
    Probe& p = probe(ProbeVorn);
    ASSERT_TRUE(p.wait([&] { return p.running; }));
    EXPECT_EQ(p.context_null, c.context_null);
    if(!c.context_null) {
        EXPECT_EQ(p.context_text, c.args);
        // The loader's own copy: the caller's text may go away.
        EXPECT_NE(p.context, static_cast<const void*>(caller_copy.c_str()));
    }
    stop_and_wait(events);
}

INSTANTIATE_TEST_SUITE_P(
    Args, LoaderArgs,
    ::testing::Values(ArgsCase{"Missing", nullptr, true}, ArgsCase{"Empty", "", true},
                      ArgsCase{"Text", "hello world", false}, ArgsCase{"Space", " ", false}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.label); });

// The start still succeeds: the text is dropped with a log line, not refused.
TEST_F(LoaderTest, SettingsApplicationGetsNoArgumentText) {
    // Its entry would take the text for a descriptor to fill.
    EventRecorder events(loader);
    mivo_test::LogCapture log;
    start_running("Shared", ProbeSharedSettings, "junk");
    EXPECT_TRUE(probe(ProbeSharedSettings).context_null);
    EXPECT_THAT(log.text(), HasSubstr("Shared takes no arguments, ignored"));
    stop_and_wait(events);
}

TEST_F(LoaderTest, StopWhileIdlePublishesNothing) {
    EventRecorder events(loader);
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
    // A round trip through the loader: anything it would have published is in.
    EXPECT_FALSE(loader_is_locked(loader));
    EXPECT_TRUE(events.events().empty());
}

// A refused start must leave no trace: no lock, no event and no change in insomnia.
TEST_F(LoaderTest, UnknownNameIsRefusedWithItsText) {
    EventRecorder events(loader);
    mivo_test::LogCapture log;
    MivoString* text = mivo_string_alloc();
    EXPECT_EQ(loader_start(loader, "nope", "args", text), LoaderStatusErrorUnknownApp);
    EXPECT_STREQ(mivo_string_get_cstr(text), "Application \"nope\" not found");
    EXPECT_THAT(log.text(), HasSubstr("Status [3]: Application \"nope\" not found"));
    EXPECT_FALSE(loader_is_locked(loader));
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(mivo_hal_power_get_insomnia(), insomnia_before);

    // Without a text string the log still names the status.
    log.clear();
    EXPECT_EQ(loader_start(loader, "nope", nullptr, nullptr), LoaderStatusErrorUnknownApp);
    EXPECT_THAT(log.text(), HasSubstr("Status [3]"));
    mivo_string_free(text);
}

// The Slow probe takes the exit and then waits at its gate before returning, which holds open the
// gap between an accepted stop and the real end. Everything checked before open_gate happens
// inside that gap.
TEST_F(LoaderTest, StoppedEventFollowsOnlyTheEndOfTheThread) {
    EventRecorder events(loader);
    Probe& slow = probe(ProbeSlow);
    ASSERT_EQ(loader_start(loader, "slow", nullptr, nullptr), LoaderStatusOk);
    ASSERT_TRUE(slow.wait([&] { return slow.running; }));

    EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
    // The application has left its loop but not returned: still running.
    EXPECT_TRUE(loader_is_locked(loader));
    MivoString* text = mivo_string_alloc();
    EXPECT_EQ(loader_start(loader, "Vorn", nullptr, text), LoaderStatusErrorAppStarted);
    EXPECT_STREQ(mivo_string_get_cstr(text), "Loader is locked, please close the \"Slow\" first");
    // A repeated stop while it ends is still accepted, though its loop (and
    // with it the signal callback) is gone.
    EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
    EXPECT_THAT(events.types(), ElementsAre(LoaderEventTypeApplicationBeforeLoad));
    // Insomnia stays raised through the ending, as the application still runs code.
    EXPECT_EQ(mivo_hal_power_get_insomnia(), insomnia_before + 1);

    slow.open_gate();
    ASSERT_TRUE(events.wait_for(LoaderEventTypeApplicationStopped));
    const auto log = events.events();
    // One BeforeLoad and one Stopped, both from Slow: the refused start of Vorn published nothing.
    ASSERT_EQ(log.size(), 2U);
    // Noted by the recorder when the event came in, so it shows the order and not just the final
    // state.
    EXPECT_TRUE(log[1].slow_returned);
    EXPECT_FALSE(loader_is_locked(loader));
    EXPECT_EQ(mivo_hal_power_get_insomnia(), insomnia_before);
    // The refused start was not put aside to run later either.
    EXPECT_EQ(probe(ProbeVorn).starts, 0);

    // Idle again: the next start goes through.
    start_running("Vorn", ProbeVorn);
    // The recorder already holds the Stopped event of Slow, hence 2.
    stop_and_wait(events, 2);
    mivo_string_free(text);
}

// Each recorded event carries the start count of Vorn at that moment: 0 at BeforeLoad means the
// thread had not yet run, 1 at Stopped means it had.
TEST_F(LoaderTest, BeforeLoadIsPublishedBeforeTheThreadRuns) {
    EventRecorder events(loader);
    start_running("Vorn", ProbeVorn);
    stop_and_wait(events);
    const auto log = events.events();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].type, LoaderEventTypeApplicationBeforeLoad);
    EXPECT_EQ(log[0].vorn_starts, 0);
    EXPECT_EQ(log[1].type, LoaderEventTypeApplicationStopped);
    EXPECT_EQ(log[1].vorn_starts, 1);
}

// The level is checked after every run, so one that was raised or lowered twice shows up at once
// and cannot be evened out by a later run.
TEST_F(LoaderTest, InsomniaIsRaisedForEachRunAndLoweredAtItsEnd) {
    EventRecorder events(loader);
    for(size_t run = 1; run <= 3; run++) {
        start_running("vorn", ProbeVorn);
        EXPECT_EQ(mivo_hal_power_get_insomnia(), insomnia_before + 1);
        stop_and_wait(events, run);
        EXPECT_EQ(mivo_hal_power_get_insomnia(), insomnia_before);
    }
}

TEST_F(LoaderTest, ReturnCodeAndFreeHeapAreLogged) {
    EventRecorder events(loader);
    mivo_test::LogCapture log;
    start_running("Vorn", ProbeVorn);
    stop_and_wait(events);
    // Read only after the Stopped event, by which time the loader must have written all three
    // lines.
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Starting Vorn"));
    EXPECT_THAT(text, HasSubstr("App returned: " + std::to_string(return_code(ProbeVorn))));
    EXPECT_THAT(text, HasSubstr("Application stopped. Free heap: "));
}

TEST_F(LoaderTest, RefusedExitAndCustomSignals) {
    EventRecorder events(loader);
    Probe& p = probe(ProbeRefuser);
    // With nothing running there is no one to take the signal, and the call reports false rather
    // than halting.
    EXPECT_FALSE(loader_send_signal(loader, MivoSignalCustom, nullptr));

    ASSERT_EQ(loader_start(loader, "Refuser", nullptr, nullptr), LoaderStatusOk);
    ASSERT_TRUE(p.wait([&] { return p.running; }));
    // The callback is installed from inside the thread: ask until it is.
    int marker = 0;
    ASSERT_TRUE(poll_until([&] { return loader_send_signal(loader, MivoSignalCustom, &marker); }));
    {
        // The probe's fields are shared between threads, so they are read under its mutex.
        std::lock_guard<std::mutex> lock(p.mutex);
        EXPECT_EQ(p.last_signal, static_cast<uint32_t>(MivoSignalCustom));
        EXPECT_EQ(p.last_signal_arg, &marker);
    }

    // The handler is there but says no to the exit, and the loader reports that with the same
    // status as a missing handler. The application goes on running and no Stopped event is
    // published.
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorNoSignalHandler);
    EXPECT_TRUE(loader_is_locked(loader));
    EXPECT_THAT(events.types(), ElementsAre(LoaderEventTypeApplicationBeforeLoad));

    // The refuser leaves only through its gate, since it does not take the exit.
    p.open_gate();
    ASSERT_TRUE(events.wait_for(LoaderEventTypeApplicationStopped));
    EXPECT_FALSE(loader_is_locked(loader));
}

// Whether the running application is still on its way to its signal
// handler, for one that must not be taken as refusing the exit yet.
enum class StartingRun {
    Nothing,
    Refusing,      // its handler says no
    BeforeHandler, // held before it installs one
    Ending,        // accepted the exit, its handler gone, not yet returned
};

struct StartingCase {
    const char* label;
    StartingRun run;
    // How long after its start an application may lack a handler and still count as starting.
    uint32_t grace_ms;
    bool starting;
};

void PrintTo(const StartingCase& c, std::ostream* os) {
    *os << c.label;
}

class LoaderStarting : public LoaderTest, public ::testing::WithParamInterface<StartingCase> {};

TEST_P(LoaderStarting, OnlyAnApplicationWithoutItsHandlerWithinTheGrace) {
    const StartingCase& c = GetParam();
    EventRecorder events(loader);
    // Stays null when nothing runs, which ends the test after the one query.
    Probe* p = nullptr;
    switch(c.run) {
        case StartingRun::Nothing:
            break;
        case StartingRun::Refusing:
            start_running("Refuser", ProbeRefuser);
            p = &probe(ProbeRefuser);
            break;
        case StartingRun::BeforeHandler:
            // Late holds the application before it installs its handler. The change lasts for this
            // test only, as SetUp resets every probe.
            probe(ProbeTwice).reset(Behaviour::Late);
            ASSERT_EQ(loader_start(loader, "Twice", nullptr, nullptr), LoaderStatusOk);
            p = &probe(ProbeTwice);
            // Waits for the start count, which shows that the thread has entered the application
            // while the gate still keeps it from its handler.
            ASSERT_TRUE(p->wait([&] { return p->starts == 1; }));
            break;
        case StartingRun::Ending:
            start_running("Slow", ProbeSlow);
            p = &probe(ProbeSlow);
            // The handler may not be installed yet when the probe first reports running, so the
            // stop is repeated until it is accepted. The closed gate then keeps the application
            // from returning.
            ASSERT_TRUE(poll_until([&] { return loader_stop(loader) == LoaderStatusOk; }));
            break;
    }
    EXPECT_EQ(loader_is_app_starting(loader, c.grace_ms), c.starting);
    if(p == nullptr)
        return;
    p->open_gate();
    // The refuser ends by itself once let go, the others on the exit.
    ASSERT_TRUE(poll_until([&] {
        const LoaderStatus status = loader_stop(loader);
        // For the refuser the stop keeps failing until it has ended, and then finds nothing
        // running. The late one has no handler at first and accepts once it has installed it. Both
        // outcomes end the wait.
        return status == LoaderStatusOk || status == LoaderStatusErrorAppNotRunning;
    }));
    ASSERT_TRUE(events.wait_for(LoaderEventTypeApplicationStopped));
    // A long grace does not matter once the loader is idle.
    EXPECT_FALSE(loader_is_app_starting(loader, 60000));
}

// The two BeforeHandler cases differ only in the grace: within 60000 ms the missing handler means
// starting, while with 0 ms the time is already up. A handler that refuses, or one that is gone
// after an accepted exit, does not count as starting even within the grace.
INSTANTIATE_TEST_SUITE_P(
    Runs, LoaderStarting,
    ::testing::Values(StartingCase{"NothingRuns", StartingRun::Nothing, 60000, false},
                      StartingCase{"ItsHandlerRefuses", StartingRun::Refusing, 60000, false},
                      StartingCase{"BeforeItsHandler", StartingRun::BeforeHandler, 60000, true},
                      StartingCase{"BeforeItsHandlerPastTheGrace", StartingRun::BeforeHandler, 0,
                                   false},
                      StartingCase{"EndingAfterTheExit", StartingRun::Ending, 60000, false}),
    [](const ::testing::TestParamInfo<StartingCase>& info) {
        return std::string(info.param.label);
    });

// A lock taken by hand looks like a running application to loader_is_locked and loader_start, but
// loader_stop finds nothing to stop. The refusal text then names no application, unlike the one in
// the Slow test.
TEST_F(LoaderTest, LockKeepsApplicationsOutUntilUnlocked) {
    EventRecorder events(loader);
    ASSERT_TRUE(loader_lock(loader));
    // The lock does not nest: a second attempt fails, so one unlock is enough.
    EXPECT_FALSE(loader_lock(loader));
    EXPECT_TRUE(loader_is_locked(loader));
    MivoString* text = mivo_string_alloc();
    EXPECT_EQ(loader_start(loader, "Vorn", nullptr, text), LoaderStatusErrorAppStarted);
    EXPECT_STREQ(mivo_string_get_cstr(text), "Loader is locked");
    EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
    EXPECT_TRUE(events.events().empty());
    loader_unlock(loader);
    EXPECT_FALSE(loader_is_locked(loader));

    // Not while an application runs.
    start_running("Vorn", ProbeVorn);
    // A running application already holds the loader, so the lock is refused and there is nothing
    // to unlock afterwards.
    EXPECT_FALSE(loader_lock(loader));
    stop_and_wait(events);
    EXPECT_FALSE(loader_is_locked(loader));
    mivo_string_free(text);
}

TEST_F(LoaderTest, HooksRunSideBySideOnHookThreadsThatAreFreed) {
    const std::vector<HookRun> runs = wait_hooks_done();
    ASSERT_EQ(runs.size(), 2U);
    for(const HookRun& run : runs) {
        EXPECT_EQ(run.thread_name, "Hook thread");
        EXPECT_EQ(run.appid, "loader");
        // Each hook can see the other only if both are under way at once, so one hook waiting for
        // the other to finish would fail here.
        EXPECT_TRUE(run.saw_other) << "hooks ran one after another";
    }
    // Every hook thread object goes back once its hook has returned.
    EXPECT_TRUE(poll_until([&] { return loader_get_hooks_running(loader) == 0; }));
}

/* Halts. */

using LoaderDeathTest = LoaderTest;

// Covers a null loader as well as a null name and a null output string. Each call dies in a child
// process, so the loader of this test lives on for the next one.
TEST_F(LoaderDeathTest, NullArgumentsHalt) {
    EXPECT_DEATH(loader_start(nullptr, "Vorn", nullptr, nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_start(loader, nullptr, nullptr, nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_stop(nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_is_locked(nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_is_app_starting(nullptr, 0), "mivo_check failed");
    EXPECT_DEATH(loader_get_application_name(loader, nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_send_signal(nullptr, 0, nullptr), "mivo_check failed");
    EXPECT_DEATH(loader_get_pubsub(nullptr), "mivo_check failed");
}

TEST_F(LoaderDeathTest, UnlockWithoutLockHalts) {
    EXPECT_DEATH(loader_unlock(loader), "mivo_check failed");
}

// Sending only queues the message. The query after it needs an answer from the loader, so the
// statement cannot finish before the bad message has been handled, which is where the assert
// fires.
TEST_F(LoaderDeathTest, MessageTypeOutOfRangeHalts) {
    EXPECT_DEATH(
        {
            LoaderMessage message = {};
            message.type = LoaderMessageTypeMax;
            loader_send_message(loader, &message);
            loader_is_locked(loader);
        },
        "mivo_assert failed");
}

// The message that reports an application's end is valid only while one runs; the loader is idle
// here, so handling it halts.
TEST_F(LoaderDeathTest, AppClosedWithoutApplicationHalts) {
    EXPECT_DEATH(
        {
            LoaderMessage message = {};
            message.type = LoaderMessageTypeAppClosed;
            loader_send_message(loader, &message);
            loader_is_locked(loader);
        },
        "mivo_assert failed");
}

} // namespace
