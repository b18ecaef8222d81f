// The focus-timer widgets as objects under the GUI: what their setters
// leave in the children and which animations they start.
#include "gui_env.h"

#include "vorn_widgets/overview_label.h"
#include "vorn_widgets/progress_view.h"
#include "vorn_widgets/timer_card.h"
#include "vorn_widgets/timer_label.h"

#include <gtest/gtest.h>

#include <string>

using gui_test::with_gui;

namespace {

// Returns a copy, so comparisons go by content and the result does not change when a setter later
// rewrites the label.
std::string text_of(Label* label) {
    return lv_label_get_text(label->label);
}

// Reads the flag of this object alone; a hidden parent does not make it true.
bool hidden(Widget* widget) {
    return lv_obj_has_flag(&widget->obj, LV_OBJ_FLAG_HIDDEN);
}

// One label goes through all the times in turn, so the steps depend on their order: the seconds
// label must first be hidden and then come back, and the blink must be absent before zero is set.
TEST(TimerLabelWidgetTest, SetTimeFillsTheLabelsAndBlinksOnlyAtZero) {
    with_gui([](Gui*, Widget* root) {
        TimerLabel* label = timer_label_alloc(root);
        EXPECT_STREQ(lv_obj_get_class(&label->base.obj)->name, "widget-timer-label");
        EXPECT_EQ(text_of(label->bottom_label), "LEFT");

        timer_label_set_time(label, 3599);
        EXPECT_EQ(text_of(label->main_label), "59:59");
        EXPECT_TRUE(hidden(label_get_base(label->seconds_label)));

        timer_label_set_time(label, 36000);
        EXPECT_EQ(text_of(label->main_label), "10:00");
        EXPECT_EQ(text_of(label->seconds_label), "00");
        EXPECT_FALSE(hidden(label_get_base(label->seconds_label)));
        EXPECT_EQ(label->main_label->font, GuiFontArkNumeralsCondensed10);
        // A null callback makes lv_anim_get match by object alone, so a null result means that no
        // animation at all runs on the label's base object.
        EXPECT_EQ(lv_anim_get(&label->base.obj, nullptr), nullptr);

        timer_label_set_time(label, 0);
        lv_anim_t* blink = lv_anim_get(&label->base.obj, nullptr);
        // A failed ASSERT returns only from the lambda, but that is enough to keep the null
        // pointer from being read below.
        ASSERT_NE(blink, nullptr);
        EXPECT_EQ(lv_anim_get_repeat_count(blink), 3U);
        EXPECT_EQ(lv_anim_get_delay(blink), 500U);
        lv_obj_delete(&label->base.obj);
    });
}

// The same card is used throughout, so a shorter time must replace a longer one completely, and
// each visibility case must undo the one before it.
TEST(TimerCardWidgetTest, HidingKeepsThePlaceAndTimeUsesHoursFromAnHour) {
    with_gui([](Gui*, Widget* root) {
        TimerCard* card = timer_card_alloc(root);
        timer_card_set_time(card, 3600);
        EXPECT_EQ(text_of(card->bottom_timer_text), "1:00:00");
        timer_card_set_time(card, 59);
        EXPECT_EQ(text_of(card->bottom_timer_text), "00:59");

        struct Case {
            bool header;
            bool time;
        };
        // The first two cases are opposites, which shows that header and time are switched
        // independently of each other.
        for(const Case& c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
            timer_card_show_header(card, c.header);
            timer_card_show_time(card, c.time);
            // Hiding works through opacity because LVGL layouts skip objects with the hidden flag,
            // which would let the neighbours move into the gap. The check after the opacities
            // confirms that the flag stays clear.
            const lv_opa_t header_opa = c.header ? LV_OPA_COVER : LV_OPA_TRANSP;
            const lv_opa_t time_opa = c.time ? LV_OPA_COVER : LV_OPA_TRANSP;
            // On the objects that draw the text and the pictures.
            EXPECT_EQ(lv_obj_get_style_text_opa(card->top_static_text->label, LV_PART_MAIN),
                      header_opa);
            EXPECT_EQ(lv_obj_get_style_image_opa(card->left_image->image, LV_PART_MAIN),
                      header_opa);
            EXPECT_EQ(lv_obj_get_style_image_opa(card->right_image->image, LV_PART_MAIN),
                      header_opa);
            EXPECT_EQ(lv_obj_get_style_text_opa(card->bottom_timer_text->label, LV_PART_MAIN),
                      time_opa);
            EXPECT_EQ(lv_obj_get_style_text_opa(card->bottom_static_text->label, LV_PART_MAIN),
                      time_opa);
            EXPECT_FALSE(hidden(label_get_base(card->top_static_text)));
        }
        lv_obj_delete(&card->base.obj);
    });
}

// The first argument goes to the work column and the second to the rest column, both in minutes.
// The second call checks that old texts are replaced, here by whole hours.
TEST(OverviewLabelWidgetTest, ColumnsShowMinutesAndStartGrey) {
    with_gui([](Gui*, Widget* root) {
        OverviewLabel* label = overview_label_alloc(root);
        overview_label_set_intervals(label, 90, 5);
        EXPECT_EQ(text_of(label->columns[OverviewLabelColumnIdxWork].bottom_label), "1:30");
        EXPECT_EQ(text_of(label->columns[OverviewLabelColumnIdxRest].bottom_label), "5m");
        overview_label_set_intervals(label, 120, 60);
        EXPECT_EQ(text_of(label->columns[OverviewLabelColumnIdxWork].bottom_label), "2h");
        EXPECT_EQ(text_of(label->columns[OverviewLabelColumnIdxRest].bottom_label), "1h");
        // Early apply: both titles are grey before their turn.
        for(const OverviewLabelColumn& column : label->columns) {
            const lv_color_t color =
                lv_obj_get_style_text_color(&label_get_base(column.top_label)->obj, LV_PART_MAIN);
            // The mask drops the top byte of the converted colour, which is not part of red, green
            // and blue.
            EXPECT_EQ(lv_color_to_u32(color) & 0xFFFFFF, 0x3F444DU);
        }
        overview_label_free(label);
    });
}

// The view is allocated anew for each case, so the blink started for 1/3 cannot be mistaken for
// one in 3/3.
TEST(ProgressViewWidgetTest, BlinksTheNextBarOnlyWhileIntervalsRemain) {
    with_gui([](Gui*, Widget* root) {
        struct Case {
            uint32_t done;
            uint32_t total;
            const char* text;
            bool blinks;
        };
        for(const Case& c : {Case{1, 3, "1/3", true}, Case{3, 3, "3/3", false}}) {
            SCOPED_TRACE(c.text);
            ProgressView* view = progress_view_alloc(root);
            progress_view_set_progress(view, c.done, c.total);
            EXPECT_EQ(text_of(view->progress_label), c.text);
            EXPECT_EQ(lv_anim_get(view->next_bar, nullptr) != nullptr, c.blinks);
            // The growth animation is registered on the ProgressView pointer itself, while the
            // blink is registered on the next bar. lv_anim_get compares this pointer, so looking
            // up another object would not find it.
            lv_anim_t* grow = lv_anim_get(view, nullptr);
            ASSERT_NE(grow, nullptr);
            EXPECT_EQ(grow->end_value, view->grow_end);
            // The growth follows a different curve when it completes the row: the second control
            // point's y is 1822 while intervals remain and 1433 at 3/3.
            EXPECT_EQ(grow->parameter.bezier3.y2, c.done < c.total ? 1822 : 1433);
            progress_view_free(view);
        }
    });
}

TEST(ProgressViewWidgetDeathTest, DoneAboveTotalHalts) {
    // The whole with_gui call is inside EXPECT_DEATH, so the widget is built and halted in the
    // child process and the parent's GUI is not touched.
    EXPECT_DEATH(with_gui([](Gui*, Widget* root) {
                     ProgressView* view = progress_view_alloc(root);
                     progress_view_set_progress(view, 3, 2);
                 }),
                 "");
}

} // namespace
