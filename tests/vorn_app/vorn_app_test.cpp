// The focus-timer application on the controllable clock, over the real GUI,
// storage, engine and scene manager; the lights, Matter switch and sounds
// are recording doubles. Keys go in through the input hub as the input
// service sends them.
#include "custom_i.h"
#include "vorn_i.h"

#include "core/memmgr.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The doubles record on whichever thread calls them, while the tests read from their own thread,
// so the list is touched only under this mutex.
std::mutex outputs_mutex;
std::vector<std::string> outputs; // "L:off", "L:work", "L:rest", "M:on", "M:off", "S:<file>"

void record_output(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputs_mutex);
    outputs.push_back(text);
}

// Swapping with an empty vector hands over the list and clears it in one step under the lock, so
// nothing recorded meanwhile is lost or seen twice. Each call returns what came since the call
// before; a test ignores the result when it only wants to drop earlier entries.
std::vector<std::string> take_outputs() {
    std::lock_guard<std::mutex> lock(outputs_mutex);
    std::vector<std::string> out;
    out.swap(outputs);
    return out;
}

// Only the addresses of these integers matter: they are the data of the records created in
// start_board, and the doubles below ignore the service pointer they are given.
int status_lights_record;
int audio_record;
int matter_record;
int desktop_record;
int front_record;
int back_record;
int power_record;

} // namespace

// Doubles of the services the application drives.
extern "C" {
// The colour tells the interval apart; blue and the kind of preset are not looked at. Red 150 with
// green 0 is work, and any other colour with green 150 is rest, even with red 150. Everything else
// becomes "L:?", which no test expects, so an unknown colour fails the comparison.
void status_lights_run_preset(StatusLights*, StatusLightsPreset preset, Color color) {
    if(preset == StatusLightsPresetOff)
        record_output("L:off");
    else if(color.r == 150 && color.g == 0)
        record_output("L:work");
    else if(color.g == 150)
        record_output("L:rest");
    else
        record_output("L:?");
}
void matter_set_switch_state(MatterSrv*, bool state) {
    record_output(state ? "M:on" : "M:off");
}
// Keeps the part after the last slash, so the tests do not depend on the sound folder. Without a
// slash find_last_of gives npos, adding 1 wraps it to 0, and the whole name is kept.
bool audio_play_file(Audio*, const char* file_name) {
    const std::string path(file_name);
    record_output("S:" + path.substr(path.find_last_of('/') + 1));
    return true;
}
typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;
void front_display_draw(FrontDisplaySrv*, const uint8_t*) {}
void back_display_draw(BackDisplaySrv*, const uint8_t*) {}
uint32_t back_display_get_width(BackDisplaySrv*) {
    return 160;
}
uint32_t back_display_get_height(BackDisplaySrv*) {
    return 80;
}
}

namespace {

MivoPubSub* input_hub;
MivoThread* gui_thread;

// Every suite built on VornAppTest calls this, but the records can be set up only once per
// process, hence the once_flag. The storage service and all records come before the Gui thread
// starts, so that it finds them. The pump lives to the end of the lambda because the final wait
// for the GUI record needs a moving clock too.
void start_board() {
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_test::core_start_manual_clock(1000);
        mivo_test::ClockPump pump; // the services' start-up waits on the clock
        storage_test::prepare_board();
        storage_test::start_service();
        mivo_record_create(RECORD_STATUS_LIGHTS, &status_lights_record);
        mivo_record_create(RECORD_AUDIO, &audio_record);
        mivo_record_create(RECORD_MATTER, &matter_record);
        mivo_record_create(RECORD_DESKTOP, &desktop_record);
        mivo_record_create("power", &power_record);
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        input_hub = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, input_hub);
        gui_thread = mivo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
        mivo_thread_start(gui_thread);
        // Waits until the GUI is up; held for the process.
        static_cast<void>(mivo_record_open(RECORD_GUI));
    });
}

// Creates, runs and frees the application on one thread. The atomic pointer is how the test learns
// of it: non-null means vorn_alloc has returned, not that the loop is already running. Once the
// loop is stopped the thread frees the application, so the pointer must not be used after the
// join.
struct AppThread {
    std::atomic<VornApp*> app{nullptr};
    MivoThread* thread = nullptr;

    static int32_t body(void* context) {
        auto* self = static_cast<AppThread*>(context);
        VornApp* app = vorn_alloc();
        self->app.store(app);
        mivo_event_loop_run(app->event_loop);
        vorn_free(app);
        return 0;
    }
};

class VornAppTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        start_board();
    }
    // Drops what an earlier test left behind, such as the outputs of its application shutting
    // down.
    void SetUp() override {
        take_outputs();
    }
    // Runs after a failed assertion as well, so the thread never outlives app_thread_, the fixture
    // member it works on.
    void TearDown() override {
        stop_app();
    }

    // Call this before start_app. The durations the tests step through rest on these values:
    // intervals of 5 minutes, two cycles, and demo mode to shorten the countdown.
    void write_settings(const std::string& mode, bool autostart) {
        storage_test::write_file(
            "/ext/apps_data/vorn/settings.json",
            R"({"version":0,"timer":{"mode":")" + mode +
                R"(","time":5,"work_time":5,"rest_time":5,"cycle_count":2,"enable_autostart":)" +
                (autostart ? "true" : "false") + R"(,"enable_demo_mode":true}})");
    }

    void start_app() {
        app_thread_.thread =
            mivo_thread_alloc_ex("VornAppTest", 8192, AppThread::body, &app_thread_);
        mivo_thread_set_appid(app_thread_.thread, "vorn");
        mivo_thread_start(app_thread_.thread);
        // Its start-up reads the settings file: let the clock move until it is up.
        {
            // The braces end the pump before the test goes on; from then on the clock moves only
            // through advance_ms, which the exact tick counts need. The loop sleeps in real time,
            // 20000 times 500 microseconds, so it gives up after about ten seconds.
            mivo_test::ClockPump pump;
            for(int i = 0; i < 20000 && app_thread_.app.load() == nullptr; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_NE(app_thread_.app.load(), nullptr) << "the application did not start";
        advance_ms(100);
    }

    // The order matters: the loop must end before the join can return, and the thread is freed
    // only after it has finished. Clearing both members makes a second call do nothing and lets a
    // later start_app wait for the new pointer instead of seeing the old one.
    void stop_app() {
        if(app_thread_.thread == nullptr)
            return;
        mivo_event_loop_stop(app_thread_.app.load()->event_loop);
        mivo_test::join(app_thread_.thread);
        mivo_thread_free(app_thread_.thread);
        app_thread_.thread = nullptr;
        app_thread_.app.store(nullptr);
    }

    void advance_ms(uint32_t ms) {
        host_kernel_clock_advance(ms);
    }

    // Each event gets its own sequence number, starting at 1. The 20 ms let the event reach the
    // application before the test looks at the result; they also count towards running timers,
    // which the margins in the tests allow for.
    void key(InputKey key, InputType type = InputTypeShort) {
        InputEvent event{key, type, 0, ++sequence_};
        mivo_pubsub_publish(input_hub, &event);
        advance_ms(20);
    }

    uint32_t scene() {
        return scene_manager_get_current_scene_id(app_thread_.app.load()->scene_manager);
    }

    /** Back out of the timer setup, whose exit saves the settings, and wait
     *  until the setup list is entered again: the save is done then. */
    void back_to_setup() {
        // Capturing starts before the key goes out, so the line cannot slip past.
        mivo_test::LogCapture log;
        key(InputKeyBack);
        const auto entered = [&] {
            const std::string text = log.text();
            const std::string line = "Scene Setup";
            // The name must not be followed by a letter, so "Scene SetupTimer" or "Scene
            // SetupTheme" does not count as the setup list; the search then goes on one character
            // further. A match at the very end of the text counts.
            for(size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                if(at + line.size() == text.size() ||
                   !std::isalpha(static_cast<unsigned char>(text[at + line.size()])))
                    return true;
            return false;
        };
        // The save goes through storage, which needs the clock to move.
        mivo_test::ClockPump pump;
        // Only a broken build waits this long.
        for(int i = 0; i < 120000 && !entered(); i++)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        // A fatal assertion leaves only this helper, not the test, so the callers check the scene
        // again afterwards.
        ASSERT_TRUE(entered()) << log.text();
    }

    AppThread app_thread_;
    uint32_t sequence_ = 0;
};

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
    // The 13 steps add up to the full time: four of 60, one of 30, one of 15, two of 5 and five of
    // 1 make 300 s.
    std::vector<std::string> out = take_outputs();
    EXPECT_EQ(out, (std::vector<std::string>{"S:countdown_tick.snd", "S:countdown_tick.snd",
                                             "S:countdown_tick.snd", "S:countdown_finish.snd"}));
    // With the 20 ms of the key the timer has run 13.12 s here. This step leads to 14.12 s, just
    // past the end of the interval, and the next one to 15.12 s, past the extra second.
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
    // 13 ticks and the closing second make 14 s, so the clock now stands shortly after the start
    // of the one-second window.
    advance_ms(14 * 1000 + 100); // the work interval has ended
    // Drops the work lights and countdown sounds, so the later check sees only what follows the
    // key.
    take_outputs();
    key(InputKeyStart); // inside the one-second window
    EXPECT_EQ(vorn_timer_get_state(app_thread_.app.load()->vorn_timer), VornTimerStateRest);
    advance_ms(1000);
    EXPECT_EQ(scene(), VornAppSceneIdProgress);
    // A pause would have added a second pair of "L:off" and "M:off", as the pause test shows; the
    // single pair belongs to the end of the interval.
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off", "L:work"}))
        << "no pause lights in the window";
    // The rest still waits with its full time behind the progress screen.
    VornTimerCycles cycles;
    vorn_timer_get_cycles(app_thread_.app.load()->vorn_timer, &cycles);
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
    EXPECT_EQ(vorn_timer_get_state(app_thread_.app.load()->vorn_timer), VornTimerStateIdle);
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off"}));
}

TEST_F(VornAppTest, LeavingTheSetupWritesTheSettingsFile) {
    write_settings("simple", true);
    start_app();
    // Emptied after the application has read it, so whatever is found later can only come from the
    // save on leaving the page.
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
    // The tab is part of how the application writes the file; write_settings puts none there.
    EXPECT_NE(text.find("\"enable_autostart\":\ttrue"), std::string::npos) << text;
}

TEST_F(VornAppTest, ChangingTheModeOfAWaitingSequenceStartsAFreshOne) {
    write_settings("interval", false);
    start_app();
    VornApp* app = app_thread_.app.load();
    key(InputKeyOk);
    advance_ms(2300);
    // 15.1 s cover the 14 s of the work interval and the one-second window, which leaves the rest
    // waiting behind the progress screen.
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

// Every scene of the application once: the setup pages, then a whole
// interval sequence of two cycles, back to the start menu.
class VornAppHeapTest : public VornAppTest {
  protected:
    // With the generated assets, so that animations and images really load.
    void SetUp() override {
        VornAppTest::SetUp();
        std::filesystem::create_directories(assets_dir());
        // Must be in place before start_app. Overwriting copes with files left by a run that was
        // cut short.
        std::filesystem::copy(ORLUME_ASSETS_DIR "/apps_assets/vorn", assets_dir(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        // The application stops first, so its assets are not removed while it may still load them.
        VornAppTest::TearDown();
        std::filesystem::remove_all(assets_dir());
    }
    static std::string assets_dir() {
        return storage_test::host_path("/ext/apps_assets/vorn");
    }

    // Gives up after 600 steps of 100 ms, a minute on the test clock, where an interval needs
    // about 15 s. It returns at once if the target is already showing.
    void advance_until(uint32_t target) {
        for(int i = 0; i < 600 && scene() != target; i++)
            advance_ms(100);
        ASSERT_EQ(scene(), target);
    }

    void start_key() {
        key(InputKeyStart, InputTypePress);
        key(InputKeyStart, InputTypeRelease);
    }

    // Begins on the start menu with START selected and ends on the start menu, so it can be
    // repeated.
    void session() {
        key(InputKeyUp); // SETUP
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetup);
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetupTimer);
        back_to_setup();
        ASSERT_EQ(scene(), VornAppSceneIdSetup);
        key(InputKeyUp); // Theme
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdSetupTheme);
        key(InputKeyBack);
        key(InputKeyBack);
        ASSERT_EQ(scene(), VornAppSceneIdStart);
        key(InputKeyDown); // START
        key(InputKeyOk);
        ASSERT_EQ(scene(), VornAppSceneIdOverview);
        // Two cycles make three intervals: work, rest, work. No rest follows the last one, and the
        // key after it leads back to the start menu.
        for(int interval = 0; interval < 3; interval++) {
            advance_until(VornAppSceneIdTimer);
            advance_until(VornAppSceneIdProgress);
            advance_until(VornAppSceneIdNext);
            start_key();
        }
        advance_until(VornAppSceneIdStart);
        advance_ms(2000); // the transition ends
    }
};

TEST_F(VornAppHeapTest, SessionsGiveBackWhatTheyTake) {
    write_settings("interval", false);
    start_app();
    advance_ms(2000);
    // Signed values, because the heap may also have grown: the differences can be negative, and
    // unsigned ones would wrap to huge numbers.
    const long baseline = long(memmgr_get_free_heap());
    session();
    const long first = long(memmgr_get_free_heap());
    // A few bytes of first-use state at most; the later sessions end where
    // the first did (the GUI and storage threads move a few bytes about).
    EXPECT_LE(baseline - first, 256) << "the first session kept heap";
    // Comparing with the first session rather than the previous one lets a small loss add up. At
    // 100 bytes a session, session 2 is still within 128, but session 3 is 200 off and fails.
    for(int i = 0; i < 3; i++) {
        session();
        EXPECT_NEAR(long(memmgr_get_free_heap()), first, 128) << "session " << i + 2;
    }
}

struct CustomThread {
    std::atomic<CustomApp*> app{nullptr};
    MivoThread* thread = nullptr;

    static int32_t body(void* context) {
        auto* self = static_cast<CustomThread*>(context);
        CustomApp* app = custom_alloc();
        self->app.store(app);
        mivo_event_loop_run(app->event_loop);
        custom_free(app);
        return 0;
    }
};

// Borrows the board, keys and clock of the base fixture but never starts its application, so the
// inherited stop_app finds no thread and returns.
class CustomAppTest : public VornAppTest {
  protected:
    void start_custom() {
        custom_.thread = mivo_thread_alloc_ex("CustomAppTest", 8192, CustomThread::body, &custom_);
        mivo_thread_set_appid(custom_.thread, "custom");
        mivo_thread_start(custom_.thread);
        {
            mivo_test::ClockPump pump;
            for(int i = 0; i < 20000 && custom_.app.load() == nullptr; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_NE(custom_.app.load(), nullptr) << "the application did not start";
        advance_ms(100);
    }
    // Each test calls this itself, once, after its last look at the scene: the inherited TearDown
    // knows only app_thread_, and the application is freed by the time the join returns.
    void stop_custom() {
        mivo_event_loop_stop(custom_.app.load()->event_loop);
        mivo_test::join(custom_.thread);
        mivo_thread_free(custom_.thread);
        custom_.thread = nullptr;
    }
    uint32_t custom_scene() {
        return scene_manager_get_current_scene_id(custom_.app.load()->scene_manager);
    }
    CustomThread custom_;
};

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
    // The join in stop_custom guarantees that the shutdown has recorded everything by now. Ending
    // in the Timer scene gives the off pair twice, where the Back key above gave it once.
    EXPECT_EQ(take_outputs(), (std::vector<std::string>{"L:off", "M:off", "L:off", "M:off"}));
}

// Looks only at the scenes; the outputs recorded on the way are dropped by the next SetUp.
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
