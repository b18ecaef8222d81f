// Countdown widget: its text table, and the widget over the RTC and the
// time service's UTC.
#include "gui_modules/countdown.h"

#include <gtest/gtest.h>

#include <string>

#include "apps_env.h"
#include "countdown_i.h"
#include "fake_sntp.h"
#include "mcu_backup.h"
#include "mivo_core_test.h"
#include "mivo_hal_rtc.h"

namespace {

// Checks the countdown's text twice: the formatter alone over a table, then the widget's label
// inside a running GUI. The UTC that spans are measured against and the RTC second that triggers a
// redraw are set separately, so a test can move one while the other stands still. The fixture must
// start the GUI, the time record and the RTC before a widget is allocated. Bad arguments are
// expected to end the process with the host halt code.
constexpr int kCountdownHalt = MIVO_HOST_HALT_EXIT_CODE;
// Targets are given as offsets from this UTC. The faked time changes only when a test sets it, so
// an offset of 62 is still exactly 62 seconds when the label is read.
constexpr int64_t kCountdownNow = 1772874303;

struct FormatCase {
    int64_t seconds;
    CountdownShowHour hours;
    const char* text;
};

class CountdownFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(CountdownFormat, Text) {
    // The longest text in the table, "305419896:36:16", needs 16 bytes with its terminator.
    char text[32];
    countdown_format(GetParam().seconds, GetParam().hours, text, sizeof(text));
    EXPECT_STREQ(text, GetParam().text);
}

// 3723 is 1 * 3600 + 2 * 60 + 3, hence 01:02:03. The last row exceeds 32 bits: 2^40 seconds are
// 305419896 hours with 2176 seconds left, which is 36:16. Negative spans clamp to zero in both
// hour modes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountdownFormat,
    testing::Values(FormatCase{3723, CountdownShowHourWhenNonZero, "01:02:03"},
                    FormatCase{3723, CountdownShowHourAlways, "01:02:03"},
                    FormatCase{62, CountdownShowHourWhenNonZero, "01:02"},
                    FormatCase{62, CountdownShowHourAlways, "00:01:02"},
                    FormatCase{0, CountdownShowHourWhenNonZero, "00:00"},
                    FormatCase{-5, CountdownShowHourWhenNonZero, "00:00"},
                    FormatCase{-5, CountdownShowHourAlways, "00:00:00"},
                    FormatCase{59 * 3600 + 59 * 60 + 59, CountdownShowHourAlways, "59:59:59"},
                    // 256 hours and more keep counting instead of wrapping.
                    FormatCase{256 * 3600 + 1, CountdownShowHourWhenNonZero, "256:00:01"},
                    FormatCase{int64_t(1) << 40, CountdownShowHourAlways, "305419896:36:16"}),
    mivo_test::CaseIndexName());

class CountdownWidget : public testing::Test {
  protected:
    // The backup domain is dropped and the host time fixed before the two RTC init calls, so every
    // test initialises from the same state. The RTC second is set last, over whatever init chose.
    void SetUp() override {
        apps_test::gui_start();
        apps_test::sntp_start();
        apps_test::sntp_set_utc(kCountdownNow);
        mcu_backup_domain_lose();
        mcu_rtc_set_host_time(1700000000);
        mivo_hal_rtc_init_early();
        mivo_hal_rtc_init();
        set_rtc(3);
    }
    void TearDown() override {
        // Keeps the fixed host time of SetUp from carrying over into later tests.
        mcu_rtc_set_host_time(0);
    }
    static void set_rtc(uint8_t second) {
        const DateTime local = {13, 5, second, 7, 3, 2026, 6};
        ASSERT_TRUE(mivo_hal_rtc_set_datetime(&local));
    }
    // Returns a copy, so comparisons go by content and the result outlives the next label change.
    static std::string text(Countdown* countdown) {
        return lv_label_get_text(countdown->label);
    }
};

struct BeginCase {
    int64_t offset;
    CountdownDirection direction;
    CountdownShowHour hours;
    const char* text;
};

class CountdownBegin : public CountdownWidget, public testing::WithParamInterface<BeginCase> {};

// No update call comes between begin and the check, so begin itself has to write the text. Time
// left is target minus now and time since is now minus target: an offset of -62 gives 01:02 as
// time since but zero as time left.
TEST_P(CountdownBegin, ShowsTheSpanAtOnce) {
    apps_test::with_gui([this](Gui* gui) {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
        Countdown* countdown = countdown_alloc(root);
        EXPECT_TRUE(lv_obj_check_type(&countdown->base.obj, &countdown_lvgl_class));
        EXPECT_STREQ(countdown_lvgl_class.name, "widget-countdown");
        countdown_begin(countdown, kCountdownNow + GetParam().offset, GetParam().direction,
                        GetParam().hours);
        EXPECT_EQ(text(countdown), GetParam().text);
        countdown_free(countdown);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountdownBegin,
    testing::Values(
        BeginCase{3723, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:02:03"},
        BeginCase{62, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:02"},
        BeginCase{62, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:01:02"},
        BeginCase{-62, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:00:00"},
        BeginCase{-62, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "01:02"},
        BeginCase{62, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "00:00"}),
    mivo_test::CaseIndexName());

TEST_F(CountdownWidget, RecomputesOnlyOnANewRtcSecond) {
    apps_test::with_gui([this](Gui* gui) {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
        Countdown* countdown = countdown_alloc(root);
        countdown_begin(countdown, kCountdownNow + 10, CountdownDirectionTimeLeft,
                        CountdownShowHourWhenNonZero);
        EXPECT_EQ(text(countdown), "00:10");
        // UTC moves on while the RTC stays at second 3, so this update must keep the old text.
        apps_test::sntp_set_utc(kCountdownNow + 1);
        countdown_update(countdown);
        EXPECT_EQ(text(countdown), "00:10");
        // The new RTC second lets the update read UTC again: 10 - 1 leaves 9 seconds.
        set_rtc(4);
        countdown_update(countdown);
        EXPECT_EQ(text(countdown), "00:09");
        countdown_free(countdown);
    });
}

TEST_F(CountdownWidget, HoldsTheTimeServiceWhileItLives) {
    apps_test::with_gui([](Gui* gui) {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
        Countdown* countdown = countdown_alloc(root);
        // Destroying must be refused while the widget has the record open. Success here would also
        // hurt later tests, since sntp_start creates the record only once per process.
        EXPECT_FALSE(mivo_record_destroy("sntp"));
        countdown_free(countdown);
    });
}

TEST_F(CountdownWidget, BadArgumentsHalt) {
    auto halts = testing::ExitedWithCode(kCountdownHalt);
    // Allocates the widget inside the GUI for each body. EXPECT_EXIT runs its statement in a child
    // process, so the halt does not end the test run.
    auto with_countdown = [](auto body) {
        apps_test::with_gui([&](Gui* gui) {
            body(countdown_alloc(
                gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack)));
        });
    };
    EXPECT_EXIT(with_countdown([](Countdown* c) {
                    countdown_begin(c, 0, static_cast<CountdownDirection>(2),
                                    CountdownShowHourAlways);
                }),
                halts, "");
    EXPECT_EXIT(with_countdown([](Countdown* c) {
                    countdown_begin(c, 0, CountdownDirectionTimeLeft,
                                    static_cast<CountdownShowHour>(2));
                }),
                halts, "");
    // The null checks are reached without with_gui, so they must come before any use of the GUI.
    EXPECT_EXIT(countdown_free(nullptr), halts, "");
    EXPECT_EXIT(countdown_alloc(nullptr), halts, "");
}

} // namespace
