// The focus-timer application on the controllable clock, over the real GUI,
// storage, engine and scene manager; the lights, Matter switch and sounds
// are recording doubles, the animated image a recording double too.
#include "custom_i.h"
#include "vorn_app_fixture.h"

namespace {

using namespace vorn_app_test;

TEST_F(VornAppTest, SimpleSequenceRunsToTheNextScreenWithLightsMatterAndSounds) {
    write_settings("simple", false);
    start_app();
    EXPECT_EQ(scene(), VornAppSceneIdStart);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));

    key(InputKeyOk); // START on the animated menu
    EXPECT_EQ(scene(), VornAppSceneIdTimer);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:work", "M:on"}));

    // Demo mode: 300 s count down in 13 ticks to 0 (60, 30, 15, 5 and 1 s
    // steps), then the interval ends a second later and the next screen
    // follows after another second.
    advance_ms(13 * 1000 + 100);
    std::vector<std::string> out = take_outputs();
    EXPECT_EQ(out, (std::vector<std::string>{"S:countdown_tick.snd", "S:countdown_tick.snd",
                                             "S:countdown_tick.snd", "S:countdown_finish.snd"}));
    advance_ms(1000);
    EXPECT_EQ(scene(), VornAppSceneIdTimer) << "the end waits one second";
    advance_ms(1000);
    EXPECT_EQ(scene(), VornAppSceneIdNext);
    EXPECT_EQ(take_outputs(),
              (std::vector<std::string>{"L:off", "M:off", "S:session_completed.snd"}));

    key(InputKeyStart, InputTypePress);
    key(InputKeyStart, InputTypeRelease);
    advance_ms(100);
    EXPECT_EQ(scene(), VornAppSceneIdStart);
}

TEST_F(VornAppTest, ShortStartInTheEndWindowDoesNotResumeTheWaitingRest) {
    write_settings("interval", false);
    start_app();
    key(InputKeyOk);
    EXPECT_EQ(scene(), VornAppSceneIdOverview);
    advance_ms(2300);
    EXPECT_EQ(scene(), VornAppSceneIdTimer);
    advance_ms(14 * 1000 + 100); // the work interval has ended
    take_outputs();
    key(InputKeyStart); // inside the one-second window
    EXPECT_EQ(vorn_timer_get_state(app_thread_.service()->vorn_timer), VornTimerStateRest);
    advance_ms(1000);
    EXPECT_EQ(scene(), VornAppSceneIdProgress);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off", "L:work"}))
        << "no pause lights in the window";
    // The rest still waits with its full time behind the progress screen.
    VornTimerCycles cycles;
    vorn_timer_get_cycles(app_thread_.service()->vorn_timer, &cycles);
    EXPECT_EQ(cycles.done_count, 1U);
    EXPECT_EQ(cycles.total_count, 2U);
    advance_ms(5000);
    EXPECT_EQ(scene(), VornAppSceneIdNext);
}

TEST_F(VornAppTest, BackWhilePausedResumesAndASecondBackLeavesAndStops) {
    write_settings("simple", false);
    start_app();
    key(InputKeyOk);
    take_outputs();
    key(InputKeyStart); // pause
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));
    key(InputKeyBack); // resume, not leave
    EXPECT_EQ(scene(), VornAppSceneIdTimer);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:work", "M:on"}));
    key(InputKeyBack);
    advance_ms(100);
    EXPECT_EQ(scene(), VornAppSceneIdStart);
    EXPECT_EQ(vorn_timer_get_state(app_thread_.service()->vorn_timer), VornTimerStateIdle);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));
}

TEST_F(VornAppTest, LeavingTheSetupWritesTheSettingsFile) {
    write_settings("simple", true);
    start_app();
    storage_test::write_file("/ext/apps_data/vorn/settings.json", "");
    key(InputKeyUp); // SETUP on the animated menu
    key(InputKeyOk);
    EXPECT_EQ(scene(), VornAppSceneIdSetup);
    key(InputKeyOk); // Timer
    EXPECT_EQ(scene(), VornAppSceneIdSetupTimer);
    back_to_setup();
    EXPECT_EQ(scene(), VornAppSceneIdSetup);
    const std::string text = storage_test::read_file("/ext/apps_data/vorn/settings.json");
    EXPECT_NE(text.find("\"simple\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"enable_autostart\":\ttrue"), std::string::npos) << text;
}

TEST_F(VornAppTest, ChangingTheModeOfAWaitingSequenceStartsAFreshOne) {
    write_settings("interval", false);
    start_app();
    VornApp* app = app_thread_.service();
    key(InputKeyOk);
    advance_ms(2300);
    advance_ms(14 * 1000 + 1100);
    ASSERT_EQ(scene(), VornAppSceneIdProgress);
    key(InputKeyBack); // the rest keeps waiting behind the start menu
    advance_ms(500);
    ASSERT_EQ(scene(), VornAppSceneIdStart);
    ASSERT_EQ(vorn_timer_get_state(app->vorn_timer), VornTimerStateRest);

    key(InputKeyUp); // SETUP
    key(InputKeyOk);
    key(InputKeyOk); // Timer
    ASSERT_EQ(scene(), VornAppSceneIdSetupTimer);
    key(InputKeyOk); // edit Mode
    key(InputKeyDown);
    key(InputKeyOk);
    key(InputKeyBack);
    key(InputKeyBack);
    advance_ms(500);
    ASSERT_EQ(scene(), VornAppSceneIdStart);
    VornTimerConfig config;
    vorn_timer_get_config(app->vorn_timer, &config);
    ASSERT_NE(config.mode, VornTimerModeInterval) << "the keys changed the mode";
    EXPECT_EQ(vorn_timer_get_state(app->vorn_timer), VornTimerStateIdle);

    // Formerly the waiting rest resumed here under the new mode and halted.
    key(InputKeyDown); // back to START
    key(InputKeyOk);
    advance_ms(3000);
    EXPECT_EQ(scene(), VornAppSceneIdTimer);
    EXPECT_EQ(vorn_timer_get_state(app->vorn_timer), VornTimerStateWork);
}

TEST_F(CustomAppTest, WorkLightsAndSwitchExactlyWhileTheIndicatorShows) {
    start_custom();
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));
    key(InputKeyOk); // START
    EXPECT_EQ(custom_scene(), CustomAppSceneIdTimer);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:work", "M:on"}));
    key(InputKeyBack);
    EXPECT_EQ(custom_scene(), CustomAppSceneIdStart);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));

    key(InputKeyOk);
    take_outputs();
    // The mode switch moving away ends the application in the Timer scene.
    stop_custom();
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off", "L:off", "M:off"}));
}

TEST_F(CustomAppTest, SetupThemeAndTwoBacksReturnToTheStartMenu) {
    start_custom();
    key(InputKeyUp);
    key(InputKeyOk); // SETUP
    EXPECT_EQ(custom_scene(), CustomAppSceneIdSetup);
    key(InputKeyOk); // Theme
    EXPECT_EQ(custom_scene(), CustomAppSceneIdSetupTheme);
    key(InputKeyBack);
    EXPECT_EQ(custom_scene(), CustomAppSceneIdSetup);
    key(InputKeyBack);
    EXPECT_EQ(custom_scene(), CustomAppSceneIdStart);
    stop_custom();
}

} // namespace
