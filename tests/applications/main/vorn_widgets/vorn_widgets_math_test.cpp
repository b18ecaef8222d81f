// The focus-timer widgets' texts and pixel arithmetic.
#include "vorn_widgets/vorn_widgets_math.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last three fields depend only on the seconds. Below an hour main holds minutes and seconds
// and show_seconds is false; from an hour on main holds hours and minutes, and the seconds move to
// their own text.
struct LabelCase {
    uint32_t seconds;
    const char* main;
    const char* seconds_text;
    bool show_seconds;
    GuiFont font;
};

class TimerLabelFormatTest : public testing::TestWithParam<LabelCase> {};

// Layout and font switch at different times. 3661 s gives "1:01" plus "01" in the regular font,
// while 36000 s keeps that layout but needs the condensed font, because the hours now take two
// digits.
TEST_P(TimerLabelFormatTest, SwitchesLayoutAtTheHourAndFontAtTenHours) {
    const LabelCase& c = GetParam();
    TimerLabelText text;
    timer_label_format(c.seconds, &text);
    EXPECT_STREQ(text.main, c.main);
    EXPECT_STREQ(text.seconds, c.seconds_text);
    EXPECT_EQ(text.show_seconds, c.show_seconds);
    EXPECT_EQ(text.font, c.font);
}

// The values sit on both sides of each switch: 3599 and 3600, then 35999 and 36000. 86400 shows
// that the hours run on past a day instead of wrapping to zero.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, TimerLabelFormatTest,
    testing::Values(LabelCase{0, "00:00", "", false, GuiFontArkNumeralsRegular10},
                    LabelCase{59, "00:59", "", false, GuiFontArkNumeralsRegular10},
                    LabelCase{3599, "59:59", "", false, GuiFontArkNumeralsRegular10},
                    LabelCase{3600, "1:00", "00", true, GuiFontArkNumeralsRegular10},
                    LabelCase{3661, "1:01", "01", true, GuiFontArkNumeralsRegular10},
                    LabelCase{35999, "9:59", "59", true, GuiFontArkNumeralsRegular10},
                    LabelCase{36000, "10:00", "00", true, GuiFontArkNumeralsCondensed10},
                    LabelCase{86400, "24:00", "00", true, GuiFontArkNumeralsCondensed10}));

// Shared by two suites with different units: value is seconds for the timer card and minutes for
// the overview label.
struct TextCase {
    uint32_t value;
    const char* text;
};

class TimerCardFormatTest : public testing::TestWithParam<TextCase> {};

TEST_P(TimerCardFormatTest, ShowsHoursFromAnHourOn) {
    char text[16];
    timer_card_format_time(GetParam().value, text, sizeof(text));
    EXPECT_STREQ(text, GetParam().text);
}

// Hours are not padded, minutes and seconds are: 36061 = 10 x 3600 + 60 + 1 gives "10:01:01".
INSTANTIATE_TEST_SUITE_P(Times, TimerCardFormatTest,
                         testing::Values(TextCase{0, "00:00"}, TextCase{59, "00:59"},
                                         TextCase{3599, "59:59"}, TextCase{3600, "1:00:00"},
                                         TextCase{36061, "10:01:01"}));

class OverviewFormatTest : public testing::TestWithParam<TextCase> {};

TEST_P(OverviewFormatTest, MinutesHoursOrBoth) {
    char text[16];
    overview_label_format_minutes(GetParam().value, text, sizeof(text));
    EXPECT_STREQ(text, GetParam().text);
}

// Whole hours drop the minutes, and mixed values pad them to two digits: 485 = 8 x 60 + 5 gives
// "8:05", not "8:5".
INSTANTIATE_TEST_SUITE_P(Minutes, OverviewFormatTest,
                         testing::Values(TextCase{5, "5m"}, TextCase{59, "59m"}, TextCase{60, "1h"},
                                         TextCase{90, "1:30"}, TextCase{120, "2h"},
                                         TextCase{485, "8:05"}));

struct GrowCase {
    int32_t width;
    uint32_t done;
    uint32_t total;
    int32_t start;
    int32_t end;
};

class ProgressGrowTest : public testing::TestWithParam<GrowCase> {};

// The end is width x done / total rounded down, and the start lies one rounded-down share before
// it. For 2 of 3 on 68 pixels the end is 136 / 3 = 45 and the share is 68 / 3 = 22, so the start
// is 23. Multiplying the rounded share instead would end at 44 and leave the full row short of 68.
TEST_P(ProgressGrowTest, GrowsByOneShareUpToTheDoneShare) {
    const GrowCase& c = GetParam();
    const ProgressViewGrow grow = progress_view_grow(c.width, c.done, c.total);
    EXPECT_EQ(grow.start, c.start);
    EXPECT_EQ(grow.end, c.end);
}

// With nothing done the start is negative (-22), so the result must stay signed.
INSTANTIATE_TEST_SUITE_P(Shares, ProgressGrowTest,
                         testing::Values(GrowCase{68, 1, 3, 0, 22}, GrowCase{68, 2, 3, 23, 45},
                                         GrowCase{68, 3, 3, 46, 68}, GrowCase{68, 0, 3, -22, 0},
                                         GrowCase{68, 1, 35, 0, 1}, GrowCase{68, 2, 2, 34, 68}));

TEST(ProgressBarsTest, DoneBarTrailsAndNextBarMarksTheFollowingShare) {
    const ProgressViewGrow one_of_three = progress_view_grow(68, 1, 3);
    struct Step {
        int32_t value;
        int32_t done;
        int32_t next;
    };
    // The done bar is one pixel shorter than the animated value, but not below zero, so values 0
    // and 1 give the same bars. In each step the two widths add up to 44, one less than the 45
    // where the second share ends: at 11 they are 10 and 34.
    for(const Step& s : {Step{0, 0, 44}, Step{1, 0, 44}, Step{11, 10, 34}, Step{22, 21, 23}}) {
        SCOPED_TRACE(s.value);
        const ProgressViewBars bars = progress_view_bars(68, one_of_three, s.value);
        EXPECT_EQ(bars.done_width, s.done);
        EXPECT_TRUE(bars.set_next);
        EXPECT_EQ(bars.next_width, s.next);
    }
    // The whole row done: there is no next interval to mark.
    const ProgressViewBars full = progress_view_bars(68, progress_view_grow(68, 3, 3), 68);
    // The one-pixel trail stays at the full width too: 68 gives 67.
    EXPECT_EQ(full.done_width, 67);
    EXPECT_FALSE(full.set_next);
}

struct OffsetCase {
    int32_t width;
    float progress;
    int32_t offset;
};

class TimerBarOffsetTest : public testing::TestWithParam<OffsetCase> {};

// The offset is the width minus the rounded filled part, so an empty bar is shifted by its full
// width and a full one by 0. The rounding applies to the filled part: 70 x 0.0071 = 0.497 still
// gives 70, while 70 x 0.0072 = 0.504 gives 69.
TEST_P(TimerBarOffsetTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(timer_bar_offset(GetParam().width, GetParam().progress), GetParam().offset);
}

// NaN needs its own row because ordered comparisons with it are false, so a plain range check may
// let it through. It counts as no progress, like a negative value.
INSTANTIATE_TEST_SUITE_P(Progress, TimerBarOffsetTest,
                         testing::Values(OffsetCase{70, 0.0f, 70}, OffsetCase{70, 1.0f, 0},
                                         OffsetCase{70, 0.5f, 35},
                                         // 70 x 0.25 = 17.5 rounds up to 18.
                                         OffsetCase{70, 0.25f, 52}, OffsetCase{70, 0.0071f, 70},
                                         OffsetCase{70, 0.0072f, 69},
                                         // A broken progress stays on the bar.
                                         OffsetCase{70, -0.5f, 70}, OffsetCase{70, 1.5f, 0},
                                         OffsetCase{70, __builtin_nanf(""), 70}));

// With 120 idle and 10 transition frames each item takes 130 frames, so item 1 starts at 130. Both
// ends are inclusive: idle stops at 119 and the transition starts at 120, with no frame shared or
// left out.
TEST(AnimMenuRangeTest, ItemsFollowEachOtherWithTheirTransition) {
    struct Case {
        uint32_t index;
        AnimMenuFrameRange idle;
        AnimMenuFrameRange transition;
    };
    for(const Case& c : {Case{0, {0, 119}, {120, 129}}, Case{1, {130, 249}, {250, 259}}}) {
        SCOPED_TRACE(c.index);
        const AnimMenuFrameRange idle = anim_menu_idle_range(c.index, 120, 10);
        const AnimMenuFrameRange transition = anim_menu_transition_range(c.index, 120, 10);
        EXPECT_EQ(idle.begin, c.idle.begin);
        EXPECT_EQ(idle.end, c.idle.end);
        EXPECT_EQ(transition.begin, c.transition.begin);
        EXPECT_EQ(transition.end, c.transition.end);
    }
}

// Each call breaks one precondition: done above total, a total of zero that the share would be
// divided by, and idle or transition lengths of zero, for which no range with an inclusive end
// exists. EXPECT_DEATH runs the call in a child process, so the halt does not end the test
// program.
TEST(VornWidgetsMathDeathTest, RefusesImpossibleShares) {
    EXPECT_DEATH(progress_view_grow(68, 4, 3), "");
    EXPECT_DEATH(progress_view_grow(68, 0, 0), "");
    EXPECT_DEATH(anim_menu_idle_range(0, 0, 10), "");
    EXPECT_DEATH(anim_menu_transition_range(0, 120, 0), "");
}

} // namespace
