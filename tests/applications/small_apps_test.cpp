// clock, message and soft_off run as the loader runs them: on their own
// thread, over the real GUI service, stopped by Back or the exit signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps_env.h"
#include "gui_env.h"
#include "clock/clock.h"
#include "mcu_backup.h"
#include "mivo_core_test.h"
#include "message/message.h"
#include "mivo_hal_rtc.h"
#include "soft_off/soft_off.h"

using apps_test::AppThread;
using apps_test::main_label_texts;
using apps_test::wait_for_gui;

namespace {

// ---- clock ------------------------------------------------------------------

struct ClockTextCase {
    // Filled in the order hour, minute, second, day, month, year, weekday. {9, 5, 3, 7, 3, 2026,
    // 6} reads 09:05:03 on 07-03-2026, and the weekday 6 does not show up in the text.
    DateTime datetime;
    const char* text;
};

class ClockText : public testing::TestWithParam<ClockTextCase> {};

TEST_P(ClockText, Format) {
    MivoString* text = mivo_string_alloc();
    clock_format_time(&GetParam().datetime, text);
    EXPECT_STREQ(mivo_string_get_cstr(text), GetParam().text);
    mivo_string_free(text);
}

// The first case proves that single digits are padded to two; the others take midnight and the
// last second of a day, where a wrong field order or range would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockText,
    testing::Values(ClockTextCase{{9, 5, 3, 7, 3, 2026, 6}, "   09:05:03\n07-03-2026"},
                    ClockTextCase{{0, 0, 0, 1, 1, 2000, 6}, "   00:00:00\n01-01-2000"},
                    ClockTextCase{{23, 59, 59, 31, 12, 2099, 4}, "   23:59:59\n31-12-2099"}),
    mivo_test::CaseIndexName());

// With the calendar held still, the clock's text can be compared as a whole string, with no
// tolerance for seconds that pass during the test.
class ClockApp : public testing::Test {
  protected:
    void SetUp() override {
        apps_test::gui_start();
        // The calendar held still at 2026-03-07 09:05:03.
        mcu_backup_domain_lose();
        mcu_rtc_set_host_time(1700000000);
        mivo_hal_rtc_init_early();
        mivo_hal_rtc_init();
        set_time({9, 5, 3, 7, 3, 2026, 6});
    }
    void TearDown() override {
        // The host time outlives the fixture, so the value fixed in SetUp must not carry over into
        // later tests.
        mcu_rtc_set_host_time(0);
    }
    // A failed ASSERT_TRUE here leaves only this helper; the calling test is marked as failed but
    // runs on.
    static void set_time(const DateTime& datetime) {
        ASSERT_TRUE(mivo_hal_rtc_set_datetime(&datetime));
    }
};

TEST_F(ClockApp, ShowsTheRtcOnBothDisplaysAndFollowsIt) {
    AppThread app("Clock", clock_app);
    const std::vector<std::string> shown = {"   09:05:03\n07-03-2026"};
    // The app draws from its own thread, so its labels turn up some time after the start and have
    // to be polled for. Both displays are compared in the same pass, so they must agree with each
    // other.
    EXPECT_TRUE(wait_for_gui([&](Gui* gui) {
        return main_label_texts(gui, GuiDisplayIdFront) == shown &&
               main_label_texts(gui, GuiDisplayIdBack) == shown;
    }));

    // The held calendar does not move by itself, so the test moves it one second. Nothing else
    // tells the app: it has to read the clock again on its own.
    set_time({9, 5, 4, 7, 3, 2026, 6});
    const std::vector<std::string> next = {"   09:05:04\n07-03-2026"};
    EXPECT_TRUE(wait_for_gui([&](Gui* gui) {
        return main_label_texts(gui, GuiDisplayIdFront) == next &&
               main_label_texts(gui, GuiDisplayIdBack) == next;
    }));
}

TEST_F(ClockApp, ShortBackEndsItAndRemovesItsLabels) {
    AppThread app("Clock", clock_app);
    // Waits for the label first, since keys sent before the app is up could miss it.
    ASSERT_TRUE(wait_for_gui(
        [](Gui* gui) { return main_label_texts(gui, GuiDisplayIdFront).size() == 1; }));
    // Other keys and other press types leave it running.
    apps_test::send_input(InputKeyOk, InputTypeShort);
    apps_test::send_input(InputKeyBack, InputTypeLong);
    apps_test::send_input(InputKeyBack, InputTypeShort);
    ASSERT_TRUE(app.wait_finished());
    // No polling here: once the thread has finished, the labels must already be gone from both
    // displays.
    apps_test::with_gui([](Gui* gui) {
        EXPECT_TRUE(main_label_texts(gui, GuiDisplayIdFront).empty());
        EXPECT_TRUE(main_label_texts(gui, GuiDisplayIdBack).empty());
    });
}

TEST_F(ClockApp, ExitSignalEndsIt) {
    AppThread app("Clock", clock_app);
    ASSERT_TRUE(
        wait_for_gui([](Gui* gui) { return main_label_texts(gui, GuiDisplayIdBack).size() == 1; }));
    // True means that the app's signal callback took the signal; no key is needed to end it.
    EXPECT_TRUE(app.signal_exit());
    EXPECT_TRUE(app.wait_finished());
}

// ---- message ----------------------------------------------------------------

struct MessageCase {
    // Null stands for a start without an argument, for which the app shows its own default text.
    const char* argument;
    const char* shown;
};

class MessageApp : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageApp, ShowsItsTextOnTheFrontUntilBack) {
    // The app thread gets a pointer to this buffer, so it is static and stays valid however long
    // that thread reads it. It holds 63 characters and the terminator; snprintf would cut a longer
    // case, which would then no longer match its expected text.
    static char text[64];
    const char* argument = nullptr;
    if(GetParam().argument != nullptr) {
        snprintf(text, sizeof(text), "%s", GetParam().argument);
        argument = text;
    }
    AppThread app("Message", message_app, const_cast<char*>(argument));
    const std::vector<std::string> shown = {GetParam().shown};
    EXPECT_TRUE(wait_for_gui([&](Gui* gui) {
        return main_label_texts(gui, GuiDisplayIdFront) == shown &&
               main_label_texts(gui, GuiDisplayIdBack).empty();
    }));
    // The text is drawn, not only held: lit pixels reach the front display.
    EXPECT_TRUE(wait_for_gui([](Gui*) {
        const std::vector<uint8_t> frame = gui_test::front_frame();
        return std::any_of(frame.begin(), frame.end(), [](uint8_t v) { return v != 0; });
    }));
    apps_test::send_input(InputKeyStart, InputTypeShort);
    apps_test::send_input(InputKeyBack, InputTypeShort);
    ASSERT_TRUE(app.wait_finished());
    apps_test::with_gui(
        [](Gui* gui) { EXPECT_TRUE(main_label_texts(gui, GuiDisplayIdFront).empty()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageApp,
                         testing::Values(MessageCase{nullptr, "Hello There"},
                                         MessageCase{"Application \"x\" not found",
                                                     "Application \"x\" not found"}),
                         mivo_test::CaseIndexName());

// ---- soft_off ---------------------------------------------------------------

TEST(SoftOffApp, HoldsTheBackDisplayAsleepUntilTheExitSignal) {
    // The count is compared with its value before the start, so other holders do not disturb the
    // test: it must be one higher while the app runs and back to the same number afterwards.
    const int before = apps_test::back_sleep_holders();
    AppThread app("SoftOff", soft_off_app);
    EXPECT_TRUE(wait_for_gui([&](Gui*) { return apps_test::back_sleep_holders() == before + 1; }));
    // Only the exit signal is taken.
    EXPECT_FALSE(mivo_thread_signal(app.thread(), MivoSignalAboutToExit, nullptr));
    EXPECT_FALSE(mivo_thread_signal(app.thread(), MivoSignalCustom, nullptr));
    // Refusing a signal must not end the app either.
    EXPECT_EQ(mivo_thread_get_state(app.thread()), MivoThreadStateRunning);

    EXPECT_TRUE(app.signal_exit());
    ASSERT_TRUE(app.wait_finished());
    EXPECT_EQ(apps_test::back_sleep_holders(), before);
    // A callback left on the thread could still be called after the app's own data is gone, so the
    // app has to take it off before it returns.
    EXPECT_EQ(mivo_thread_get_signal_callback(app.thread()), nullptr);
    apps_test::with_gui([](Gui* gui) {
        // The app holds only the back display asleep; the front display's main layer must be left
        // without objects.
        lv_obj_t* root =
            &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront)->obj;
        EXPECT_EQ(lv_obj_get_child_count(root), 0u);
    });
}

} // namespace
