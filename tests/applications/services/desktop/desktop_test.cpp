// The desktop with every application it names present: boot, switch
// moves, replace requests, refusals, the transition, and "loader".
#include "desktop_fixture.h"

#include <cstdio>
#include <future>
#include <ostream>

#include "core/record.h"
#include "storage_test_env.h"

namespace desktop_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives a running desktop from outside and checks what it does in two places: the journal, where
// applications log starts, signals and ends, and the overlay's state. Most tests boot to a
// position first, which leaves an empty journal, then move the switch or request an application,
// and step the clock past the 100 ms delay before waiting for the start. Waiting comes before
// comparing the journal, since applications log in their own time. The later tests send the same
// requests through the "loader" command, and the last ones expect the process to halt.
TEST_F(DesktopTest, SwitchMovesDuringPowerOnOnlyChooseWhatFollowsIt) {
    start_at(InputSwitchPositionVorn);
    ASSERT_TRUE(journal().wait_for("start power_on"));
    move_switch(InputSwitchPositionStatus);
    move_switch(InputSwitchPositionApps);
    advance(500);
    // No fade, no signal, no start while the power-on application runs.
    EXPECT_THAT(journal().lines(), ElementsAre("start power_on"));
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);

    app_quit("power_on");
    // The clock is not stepped here: what follows the power-on application needs no debounce. Only
    // the last move counts, so "custom", the default of Status, never appears.
    ASSERT_TRUE(journal().wait_for("start apps_menu"));
    EXPECT_THAT(journal().lines(),
                ElementsAre("start power_on", "end power_on", "start apps_menu"));
}

// Each move restarts the 100 ms. Status and Off come at 0 and Apps at 50, so the start is due at
// 150: nothing has happened at 149, and at 152 it has. A delay counted from the first move would
// have ended at 100 and shown up in the check at 149.
TEST_F(DesktopTest, QuickMovesStartOnlyTheLastPositionAfterTheDebounce) {
    boot_to(InputSwitchPositionVorn, "vorn");
    move_switch(InputSwitchPositionStatus);
    // The fade and the warning come with the first move.
    OverlayState fading = overlay_state(desktop());
    EXPECT_TRUE(fading.fade_visible);
    EXPECT_TRUE(fading.fade_animating);
    EXPECT_EQ(fading.fade_duration, 100);
    EXPECT_TRUE(fading.fade_eased);
    EXPECT_TRUE(fading.on_front_system_root);
    // "signal vorn 1" is the early warning and "signal vorn 0" the request to exit. The warning is
    // sent once for the whole series of moves, as the check after the third move shows.
    EXPECT_THAT(journal().lines(), ElementsAre("signal vorn 1"));

    move_switch(InputSwitchPositionOff);
    advance(50);
    move_switch(InputSwitchPositionApps);
    advance(99);
    EXPECT_THAT(journal().lines(), ElementsAre("signal vorn 1"));
    advance(3);
    ASSERT_TRUE(journal().wait_for("start apps_menu"));
    EXPECT_THAT(journal().lines(),
                ElementsAre("signal vorn 1", "signal vorn 0", "end vorn", "start apps_menu"));
    OverlayState done = overlay_state(desktop());
    // The fade is gone as soon as the new application has started, while the mask is still playing
    // over it.
    EXPECT_FALSE(done.fade_visible);
    EXPECT_TRUE(done.mask_visible);
}

struct MoveCase {
    const char* label;
    InputSwitchPosition from;
    const char* from_app;
    InputSwitchPosition to;
    const char* to_app;
    // Whether the move plays the mask. If false, first and last are not compared.
    bool mask;
    int32_t first;
    int32_t last;
};

// GoogleTest finds this by the argument's type and uses it to print the parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.label;
}

class DesktopMove : public DesktopTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(DesktopMove, StartsThePositionsApplicationAndPlaysItsMask) {
    const MoveCase& c = GetParam();
    boot_to(c.from, c.from_app);
    move_switch(c.to);
    // 5 ms more than the debounce, so that the start is surely due.
    advance(105);
    ASSERT_TRUE(journal().wait_for(std::string("start ") + c.to_app));
    const std::string from = c.from_app;
    EXPECT_THAT(journal().lines(), ElementsAre("signal " + from + " 1", "signal " + from + " 0",
                                               "end " + from, std::string("start ") + c.to_app));
    OverlayState s = overlay_state(desktop());
    EXPECT_FALSE(s.fade_visible);
    EXPECT_EQ(s.mask_visible, c.mask);
    EXPECT_EQ(s.mask_animating, c.mask);
    // Checked for Off too: the blend mode does not depend on whether the mask is shown.
    EXPECT_TRUE(s.mask_multiplied);
    if(c.mask) {
        EXPECT_EQ(s.mask_first, c.first);
        EXPECT_EQ(s.mask_last, c.last);
        EXPECT_EQ(s.mask_frame, c.first); // its first frame at once
        // It hides itself once its frames have played, the last one shown.
        finish_animations();
        OverlayState end = overlay_state(desktop());
        EXPECT_FALSE(end.mask_visible);
        EXPECT_FALSE(end.mask_animating);
        EXPECT_EQ(end.mask_frame, c.last);
    }
}

// Moves to Status and Settings play frames 0 to 9, moves to Apps and Vorn frames 10 to 19, and Off
// plays none. Each case starts from the position its from_app belongs to, since boot_to waits for
// that application. The labels become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Positions, DesktopMove,
    ::testing::Values(MoveCase{"StatusDown", InputSwitchPositionVorn, "vorn",
                               InputSwitchPositionStatus, "custom", true, 0, 9},
                      MoveCase{"OffWithoutMask", InputSwitchPositionVorn, "vorn",
                               InputSwitchPositionOff, "soft_off", false, 0, 0},
                      MoveCase{"SettingsDown", InputSwitchPositionStatus, "custom",
                               InputSwitchPositionSettings, "settings_menu", true, 0, 9},
                      MoveCase{"AppsUp", InputSwitchPositionSettings, "settings_menu",
                               InputSwitchPositionApps, "apps_menu", true, 10, 19},
                      MoveCase{"VornUp", InputSwitchPositionOff, "soft_off",
                               InputSwitchPositionVorn, "vorn", true, 10, 19}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.label); });

TEST_F(DesktopTest, ReplaceRequestThenTheDefaultReturnsWhenItEnds) {
    boot_to(InputSwitchPositionVorn, "vorn");
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    // The request is only queued when the call returns. The desktop has to take it before the fade
    // and the warning can be seen.
    host_kernel_settle();
    EXPECT_TRUE(overlay_state(desktop()).fade_visible);
    EXPECT_THAT(journal().lines(), ElementsAre("signal vorn 1"));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start canvas"));
    EXPECT_THAT(journal().lines(),
                ElementsAre("signal vorn 1", "signal vorn 0", "end vorn", "start canvas"));
    EXPECT_TRUE(overlay_state(desktop()).mask_visible);
    finish_animations();
    journal().clear();

    // Ending by itself: a fade, 100 ms, then the position's default.
    app_quit("canvas");
    ASSERT_TRUE(journal().wait_for("end canvas"));
    EXPECT_TRUE(wait_for_fade(desktop()));
    // The default must not be there yet: it starts only after the delay that the fade covers.
    EXPECT_THAT(journal().lines(), ElementsAre("end canvas"));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start vorn"));
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);
}

TEST_F(DesktopTest, ARequestWhileTheDefaultWaitsForItsStartTakesItsPlace) {
    boot_to(InputSwitchPositionVorn, "vorn");
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start canvas"));
    finish_animations();
    journal().clear();

    // The canvas ends; before the default's start, the canvas is asked for
    // again (a draw right after a clear): it starts, and stays.
    app_quit("canvas");
    ASSERT_TRUE(journal().wait_for("end canvas"));
    EXPECT_TRUE(wait_for_fade(desktop()));
    // Comes inside the 100 ms before the default's start. Nothing is running that would have to be
    // warned or ended, so the wait below needs no step of the clock.
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    ASSERT_TRUE(journal().wait_for("start canvas"));
    // Long enough for the default's start to come through if it were still pending. It would end
    // the canvas and add lines to the journal.
    advance(500);
    host_kernel_settle();
    EXPECT_THAT(journal().lines(), ElementsAre("end canvas", "start canvas"));
}

struct ArgsCase {
    const char* label;
    const char* args;
    // The whole journal line expected. Null and empty arguments give the same one, with nothing
    // after the name.
    const char* started;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.label;
}

class DesktopArgs : public DesktopTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(DesktopArgs, RequestArgumentsReachTheApplication) {
    boot_to(InputSwitchPositionVorn, "vorn");
    // Asked for by its display name "Canvas", while the journal shows the id "canvas": the loader
    // accepts either.
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "Canvas", GetParam().args));
    advance(105);
    ASSERT_TRUE(journal().wait_for("end vorn"));
    // The loader starts it once it has joined the ended one.
    EXPECT_TRUE(journal().wait_for(GetParam().started))
        << ::testing::PrintToString(journal().lines());
    // The wait is content with one matching line, so the count is what rules out a second start.
    EXPECT_EQ(journal().count(GetParam().started), 1U)
        << ::testing::PrintToString(journal().lines());
}

INSTANTIATE_TEST_SUITE_P(Args, DesktopArgs,
                         ::testing::Values(ArgsCase{"Missing", nullptr, "start canvas"},
                                           ArgsCase{"Empty", "", "start canvas"},
                                           ArgsCase{"Text", "a b", "start canvas a b"}),
                         [](const ::testing::TestParamInfo<ArgsCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(DesktopTest, UnknownNameShowsTheLoadersTextInMessage) {
    boot_to(InputSwitchPositionVorn, "vorn");
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "nope", nullptr));
    advance(105);
    // The name is looked up only after the running application has ended, so "vorn" is already
    // gone when the refusal comes. The "message" application takes its place, with the loader's
    // text as its arguments.
    ASSERT_TRUE(journal().wait_for("start message Application \"nope\" not found"));
    EXPECT_THAT(journal().lines(), ElementsAre("signal vorn 1", "signal vorn 0", "end vorn",
                                               "start message Application \"nope\" not found"));
    OverlayState s = overlay_state(desktop());
    EXPECT_FALSE(s.fade_visible);
    EXPECT_TRUE(s.mask_visible);
}

TEST_F(DesktopTest, RefusedExitIsRetriedOnceAndFullQueueRefusesRequests) {
    boot_to(InputSwitchPositionVorn, "vorn");
    mivo_test::LogCapture log;
    // Only the first exit is refused, so the second attempt succeeds and the desktop does not
    // halt.
    app_refuse_exit("vorn", 1);
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    advance(105);
    // The desktop now waits 100 ms before asking again: requests pile up.
    EXPECT_THAT(log.text(), HasSubstr("No signal handler (1/2), waiting 100 ms"));
    // While it waits, the desktop takes nothing from its queue. Three requests fit and the fourth
    // is refused with false, which the caller has to check.
    EXPECT_TRUE(desktop_replace_current_app(desktop(), "custom", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop(), "soft_off", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop(), "apps_menu", nullptr));
    EXPECT_FALSE(desktop_replace_current_app(desktop(), "settings_menu", nullptr));
    // The command uses the same queue, so it fails as well, and its answer has no line ending.
    EXPECT_EQ(run_loader_command("open Clock"), "Failed to launch Clock");

    // Several 100 ms waits lie ahead, for the second attempt and for the requests that piled up.
    // Each round covers one of them, and the loop stops as soon as the last request has started.
    for(int i = 0; i < 5 && journal().count("start apps_menu") == 0; i++)
        advance(105);
    ASSERT_TRUE(journal().wait_for("start apps_menu"));
    // Two exit requests: the refused one and the one that worked. Of the queued requests only the
    // last accepted one starts, because each later one replaces the one before it while the delay
    // runs.
    EXPECT_EQ(journal().count("signal vorn 0"), 2U);
    EXPECT_EQ(journal().count("start custom"), 0U);
    EXPECT_EQ(journal().count("start soft_off"), 0U);
    EXPECT_EQ(journal().count("start settings_menu"), 0U);
}

TEST_F(DesktopTest, AppStillStartingIsWaitedForThenStopped) {
    boot_to(InputSwitchPositionVorn, "vorn");
    mivo_test::LogCapture log;
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "held", nullptr));
    advance(105);
    // "hold held" is logged before the application has a signal handler. Waiting for it makes sure
    // that the next request meets it in that state.
    ASSERT_TRUE(journal().wait_for("hold held"));
    // The next request comes while it has not got to its handler yet.
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    // Covers many 100 ms waits. None may count as one of the two attempts, or a slow start would
    // end in a halt; hence no "(1/2)" in the log.
    advance(1000);
    EXPECT_THAT(log.text(), HasSubstr("App still starting, no signal handler yet, waiting 100 ms"));
    EXPECT_THAT(log.text(), Not(HasSubstr("No signal handler (1/2)")));
    EXPECT_EQ(journal().count("start canvas"), 0U);

    // Lets the application go on to its handler. Its "start held" comes before "signal held 0": it
    // finishes starting, then takes the exit, and only then does the canvas start.
    held_start_release();
    ASSERT_TRUE(journal().wait_for("start canvas"));
    EXPECT_THAT(journal().lines(),
                ElementsAre("signal vorn 1", "signal vorn 0", "end vorn", "hold held", "start held",
                            "signal held 0", "end held", "start canvas"));
}

// When the first switch report comes against the desktop's own start.
enum class ReportTime {
    BeforeTheStart,
    WhileTheDesktopOpensItsHub,
    DuringPowerOn,
};

struct ReportCase {
    const char* label;
    ReportTime time;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.label;
}

class DesktopFirstReport : public DesktopTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(DesktopFirstReport, PowerOnIsFollowedByTheReportedPosition) {
    // Sets a known position first, so that Settings is a real change in all three cases.
    move_switch(InputSwitchPositionVorn);
    journal().clear();
    switch(GetParam().time) {
        case ReportTime::BeforeTheStart:
            move_switch(InputSwitchPositionSettings);
            service.start();
            break;
        case ReportTime::WhileTheDesktopOpensItsHub: {
            // Keeps the desktop's start blocked while it opens the input events record. The start
            // therefore needs a thread of its own, or this one could not send the move.
            hide_input_events();
            auto started = std::async(std::launch::async, [this] { service.start(); });
            // The move must come after the desktop has begun to open the record and before it can
            // subscribe. Sent earlier, this would be the same case as BeforeTheStart.
            ASSERT_TRUE(wait_for_input_events_opener());
            move_switch(InputSwitchPositionSettings);
            show_input_events();
            started.get();
            break;
        }
        case ReportTime::DuringPowerOn:
            service.start();
            ASSERT_TRUE(journal().wait_for("start power_on"));
            move_switch(InputSwitchPositionSettings);
            break;
    }
    ASSERT_TRUE(journal().wait_for("start power_on"));
    app_quit("power_on");
    ASSERT_TRUE(journal().wait_for("end power_on"));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start settings_menu"))
        << ::testing::PrintToString(journal().lines());
    // No "start vorn" in between: the position set at first must not be run on the way to the
    // reported one.
    EXPECT_THAT(journal().lines(),
                ElementsAre("start power_on", "end power_on", "start settings_menu"));
}

INSTANTIATE_TEST_SUITE_P(Times, DesktopFirstReport,
                         ::testing::Values(ReportCase{"BeforeTheStart", ReportTime::BeforeTheStart},
                                           ReportCase{"WhileTheDesktopOpensItsHub",
                                                      ReportTime::WhileTheDesktopOpensItsHub},
                                           ReportCase{"DuringPowerOn", ReportTime::DuringPowerOn}),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(DesktopTest, PinnedDesktopIgnoresTheSwitch) {
    boot_to(InputSwitchPositionVorn, "vorn");
    desktop_pin_current_app(desktop(), true);
    move_switch(InputSwitchPositionApps);
    // Three times the debounce, so a move that was merely delayed would show as well.
    advance(300);
    EXPECT_TRUE(journal().lines().empty());
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);

    // A move made while pinned is not remembered either.
    desktop_pin_current_app(desktop(), false);
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start canvas"));
    journal().clear();
    app_quit("canvas");
    ASSERT_TRUE(journal().wait_for("end canvas"));
    advance(105);
    // The default is still that of Vorn. Had the move to Apps been kept, "apps_menu" would start
    // here.
    ASSERT_TRUE(journal().wait_for("start vorn"));
}

// The co-processor reports the position again after every link sync.
TEST_F(DesktopTest, APositionReportedAgainIsNoMove) {
    boot_to(InputSwitchPositionVorn, "vorn");
    // Runs something other than the position's default, so that a report wrongly taken for a move
    // would show: it would end the canvas and bring "vorn" back.
    ASSERT_TRUE(desktop_replace_current_app(desktop(), "canvas", nullptr));
    advance(105);
    ASSERT_TRUE(journal().wait_for("start canvas"));
    finish_animations();
    journal().clear();
    move_switch(InputSwitchPositionVorn);
    host_kernel_settle();
    advance(300);
    EXPECT_TRUE(journal().lines().empty()) << ::testing::PrintToString(journal().lines());
    EXPECT_FALSE(overlay_state(desktop()).fade_visible);
    // A real move still counts.
    move_switch(InputSwitchPositionApps);
    advance(105);
    ASSERT_TRUE(journal().wait_for("start apps_menu"));
}

TEST_F(DesktopTest, OnlySwitchPressesCount) {
    boot_to(InputSwitchPositionVorn, "vorn");
    auto* hub = static_cast<MivoPubSub*>(mivo_record_open(RECORD_INPUT_EVENTS));
    // Each row misses one half of the condition: the first three are the Apps key with a type
    // other than press, the last three are presses of keys that are no switch position.
    const InputEvent ignored[] = {
        {InputKeyApps, InputTypeRelease, 0, 1}, {InputKeyApps, InputTypeShort, 0, 1},
        {InputKeyApps, InputTypeLong, 0, 1},    {InputKeyOk, InputTypePress, 0, 2},
        {InputKeyStart, InputTypePress, 0, 3},  {InputKeyMAX, InputTypePress, 0, 4},
    };
    for(InputEvent event : ignored)
        mivo_pubsub_publish(hub, &event);
    host_kernel_settle();
    advance(300);
    EXPECT_TRUE(journal().lines().empty());
    mivo_record_close(RECORD_INPUT_EVENTS);
}

/* The command line's "loader". */

const std::string kUsage = "Usage:\r\n"
                           "loader <cmd> <args>\r\n"
                           "Cmd list:\r\n"
                           "\topen <Application Name:string>\t - Open application by name\r\n"
                           "\tkill\t - Kill the current application\r\n";

TEST_F(DesktopTest, LoaderCommandPrintsUsage) {
    boot_to(InputSwitchPositionVorn, "vorn");
    // Blanks alone count as no command, and the command word is case-sensitive: "Open" is as
    // unknown as "frobnicate".
    for(const char* args : {"", "   ", "frobnicate", "Open Vorn"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run_loader_command(args), kUsage);
    }
    EXPECT_EQ(run_loader_command("open"), "No application provided\r\n");
    EXPECT_EQ(run_loader_command("open   "), "No application provided\r\n");
    // A quote that is never closed gives no name at all, rather than the rest of the line.
    EXPECT_EQ(run_loader_command("open \"Software"), "No application provided\r\n");
    EXPECT_TRUE(journal().lines().empty());
}

struct OpenCase {
    const char* label;
    const char* args;
    const char* started;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.label;
}

class LoaderOpen : public DesktopTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LoaderOpen, GoesThroughTheDesktop) {
    boot_to(InputSwitchPositionVorn, "vorn");
    // Empty output means only that the desktop accepted the request. An unknown name is found out
    // later, so it shows in "message" and not on the command line.
    EXPECT_EQ(run_loader_command(GetParam().args), "");
    EXPECT_THAT(journal().lines(), ElementsAre("signal vorn 1"));
    advance(105);
    ASSERT_TRUE(journal().wait_for(GetParam().started))
        << ::testing::PrintToString(journal().lines());
}

// In the quoted case the name ends at the closing quote. The blanks before the arguments and the
// tab and line ending after them are dropped, which leaves "now please".
INSTANTIATE_TEST_SUITE_P(
    Open, LoaderOpen,
    ::testing::Values(OpenCase{"ByName", "open Canvas", "start canvas"},
                      OpenCase{"QuotedWithArgs", "open \"Software Power Off\"  now please \t\r\n",
                               "start soft_off now please"},
                      OpenCase{"ById", "open canvas x", "start canvas x"},
                      OpenCase{"Unknown", "open Nope",
                               "start message Application \"Nope\" not found"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

TEST_F(DesktopTest, LoaderKillAnswers) {
    boot_to(InputSwitchPositionVorn, "vorn");
    app_refuse_exit("vorn", 1);
    // "kill" asks the application once and reports the result. It does not try again as the
    // desktop does, so the single refusal is used up here and the second command succeeds.
    EXPECT_EQ(run_loader_command("kill"), "Failed to stop: update app to support signals\r\n");
    EXPECT_EQ(run_loader_command("kill"), "App stopped successfully\r\n");
    ASSERT_TRUE(journal().wait_for("end vorn"));
    // The desktop brings the position's default back.
    advance(105);
    ASSERT_TRUE(journal().wait_for("start vorn"));
}

// Without its asset the mask would be the placeholder on top of the front
// display for good: the change shows without it.
TEST_F(DesktopTest, WithoutItsAssetTheMaskStaysHidden) {
    const std::string asset = storage_test::host_path(DESKTOP_OVERLAY_MASK_PATH);
    // Moved aside, not deleted, so that the last line can put it back for the tests that follow.
    ASSERT_EQ(std::rename(asset.c_str(), (asset + ".away").c_str()), 0);
    mivo_test::run_in_thread([] {
        Gui* gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
        // The desktop service is not started in this test. The overlay is built directly, after
        // the asset has gone, because it loads the image when it is allocated.
        DesktopOverlay* overlay = desktop_overlay_alloc(gui);
        EXPECT_FALSE(overlay->mask_anim_image->is_loaded);
        desktop_overlay_show(overlay, DesktopOverlayTransitionTypeUp);
        desktop_overlay_hide(overlay, DesktopOverlayTransitionTypeUp);
        // LVGL is not thread-safe, so its objects are read only under its lock.
        lv_lock();
        EXPECT_TRUE(lv_obj_has_flag(&overlay->mask_anim_image->base.obj, LV_OBJ_FLAG_HIDDEN));
        lv_unlock();
        desktop_overlay_free(overlay);
        mivo_record_close(RECORD_GUI);
        return 0;
    });
    ASSERT_EQ(std::rename((asset + ".away").c_str(), asset.c_str()), 0);
}

/* Halts. */

using DesktopDeathTest = DesktopTest;

// The running application does not take the exit; the desktop halts once
// `alive_ms` after the request have passed without a halt.
struct HaltCase {
    const char* label;
    const char* appid; /**< "vorn" (refusing) or "deaf" (no handler) */
    // How many exits the application refuses. Zero for "deaf", which has no handler to refuse
    // with.
    int refusals;
    uint32_t age_ms; /**< how long it has run when the request comes */
    uint32_t alive_ms;
};

void PrintTo(const HaltCase& c, std::ostream* os) {
    *os << c.label;
}

class DesktopHaltDeathTest : public DesktopTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(DesktopHaltDeathTest, HaltsOnlyOnceTheExitIsRefused) {
    const HaltCase& c = GetParam();
    boot_to(InputSwitchPositionVorn, "vorn");
    // The block runs in a child process, whose halt leaves the test itself alive. The pattern also
    // fixes the order: the marker must be printed before the halt message, so a halt that comes
    // too early fails, and so does none at all.
    EXPECT_DEATH(
        {
            if(std::string(c.appid) == "deaf") {
                // "deaf" has to be the running application before the canvas is requested. Waiting
                // for "hold deaf" makes sure it is, so that age_ms counts from its start.
                desktop_replace_current_app(desktop(), "deaf", nullptr);
                advance(105);
                journal().wait_for("hold deaf");
            }
            app_refuse_exit(c.appid, c.refusals);
            advance(c.age_ms);
            desktop_replace_current_app(desktop(), "canvas", nullptr);
            advance(c.alive_ms);
            std::fprintf(stderr, "still running\n");
            std::fflush(stderr);
            for(int i = 0; i < 10; i++)
                advance(105);
        },
        "still running.*App likely never installs a signal handler, update app");
}

// With 150 ms, the marker falls between the attempts: the first comes 100 ms after the request,
// the second at 200. For "NeverInstallsAHandler" the marker comes 300 ms before the grace is over;
// the ten steps after it add 1050 ms, enough for the rest of the grace and both attempts.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DesktopHaltDeathTest,
    ::testing::Values(
        // A handler that says no: two attempts 100 ms apart, grace or not.
        HaltCase{"SecondRefusal", "vorn", 2, 0, 150},
        // Still starting for the whole grace, then the two attempts.
        HaltCase{"NeverInstallsAHandler", "deaf", 0, 0, DESKTOP_START_GRACE_MS - 300},
        // Past its grace already: no more waiting.
        HaltCase{"NoHandlerLongAfterItsStart", "deaf", 0, DESKTOP_START_GRACE_MS + 100, 150}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.label); });

// Each call halts in a child process of its own, so the desktop booted here is still intact for
// the next one.
TEST_F(DesktopDeathTest, NullArgumentsAndBadTransitionHalt) {
    boot_to(InputSwitchPositionVorn, "vorn");
    EXPECT_DEATH(desktop_replace_current_app(nullptr, "vorn", nullptr), "mivo_check failed");
    EXPECT_DEATH(desktop_replace_current_app(desktop(), nullptr, nullptr), "mivo_check failed");
    EXPECT_DEATH(desktop_pin_current_app(nullptr, true), "mivo_check failed");
    // The cast makes a value that is no valid transition. Both show and hide have to check for it
    // themselves, as the type does not keep it out.
    EXPECT_DEATH(
        desktop_overlay_show(desktop()->overlay, static_cast<DesktopOverlayTransitionType>(3)),
        "mivo_check failed");
    EXPECT_DEATH(
        desktop_overlay_hide(desktop()->overlay, static_cast<DesktopOverlayTransitionType>(3)),
        "mivo_check failed");
}

} // namespace
} // namespace desktop_test
