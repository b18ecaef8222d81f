// Focus groups (states, events, no wrap, hidden objects skipped) and
// scrolling (bounded steps, scroll-begin with its animation, snap centre).
#include "lvgl_fixture.hpp"

#include <string>
#include <vector>

using lvtest::LvglTest;

namespace {

// File-level because focus_log is a plain C callback with no access to the fixture.
// FocusTest::SetUp empties it, since entries would otherwise carry over from one test to the next
// in the same process.
std::vector<std::string> g_events;

// Registered for every event code, so it keeps just the two focus codes and ignores drawing,
// layout and deletion events. The user data is the object's one-letter name, so a move from a to b
// is logged as "-a" then "+b".
void focus_log(lv_event_t* e) {
    auto* name = static_cast<const char*>(lv_event_get_user_data(e));
    if(lv_event_get_code(e) == LV_EVENT_FOCUSED)
        g_events.push_back(std::string("+") + name);
    if(lv_event_get_code(e) == LV_EVENT_DEFOCUSED)
        g_events.push_back(std::string("-") + name);
}

class FocusTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    lv_group_t* g = nullptr;
    lv_obj_t* items[4]{};
    const char* names[4] = {"a", "b", "c", "d"};
    void SetUp() override {
        LvglTest::SetUp();
        g_events.clear();
        td.create(40, 40, LV_COLOR_FORMAT_RGB888);
        g = lv_group_create();
        lv_group_set_wrap(g, false);
        for(int i = 0; i < 4; i++) {
            items[i] = lv_obj_create(lv_screen_active());
            // Keeps a focus change from also scrolling the parent, so these tests see focus
            // behaviour alone.
            lv_obj_remove_flag(items[i], LV_OBJ_FLAG_SCROLL_ON_FOCUS);
            // Must come before lv_group_add_obj: the first object added takes the focus at once,
            // and its "+a" would be lost without the callback in place.
            lv_obj_add_event_cb(items[i], focus_log, LV_EVENT_ALL, (void*)names[i]);
            lv_group_add_obj(g, items[i]);
        }
    }
    void TearDown() override {
        lv_group_delete(g);
        LvglTest::TearDown();
    }
};

TEST_F(FocusTest, FirstObjectTakesFocusMovesSendEventsAndStates) {
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
    EXPECT_EQ(lv_group_get_obj_count(g), 4u);
    EXPECT_EQ(lv_group_get_obj_by_index(g, 2), items[2]);
    EXPECT_TRUE(lv_obj_has_state(items[0], LV_STATE_FOCUSED));
    lv_group_focus_next(g);
    // "+a" dates from SetUp, when items[0] joined the empty group. The step itself sends the
    // defocus of the old object before the focus of the new one.
    EXPECT_EQ(g_events, (std::vector<std::string>{"+a", "-a", "+b"}));
    EXPECT_FALSE(lv_obj_has_state(items[0], LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(items[1], LV_STATE_FOCUSED));
    // Jumps straight from b to d; the step back then follows group order and lands on c.
    lv_group_focus_obj(items[3]);
    EXPECT_EQ(lv_group_get_focused(g), items[3]);
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), items[2]);
}

TEST_F(FocusTest, WithoutWrapTheEdgesHold) {
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
    lv_group_focus_obj(items[3]);
    // Drops the entries of the jump to d, so that the empty check below speaks for the refused
    // step alone.
    g_events.clear();
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[3]);
    EXPECT_TRUE(g_events.empty());
    // The same step from the same object now goes from d round to a, which shows that the wrap
    // setting alone held the edge.
    lv_group_set_wrap(g, true);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
}

TEST_F(FocusTest, HiddenObjectsAreSkipped) {
    // With b hidden, next goes from a to c and prev from c back to a, so the skip is checked in
    // both directions.
    lv_obj_add_flag(items[1], LV_OBJ_FLAG_HIDDEN);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[2]);
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
}

TEST_F(FocusTest, DeletingTheFocusedObjectMovesTheFocus) {
    // items[0] dangles from here on and must not be used again. The group drops from 4 to 3
    // objects and the focus passes to the following one, b.
    lv_obj_delete(items[0]);
    EXPECT_EQ(lv_group_get_focused(g), items[1]);
    EXPECT_EQ(lv_group_get_obj_count(g), 3u);
}

// Ten rows of 10 px in a 30 px high list give 100 px of content and a scroll range of 0 to 70. The
// numbers in the tests below follow from these sizes, so change them together.
class ScrollTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    lv_obj_t* list = nullptr;
    std::vector<lv_obj_t*> rows;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(40, 40, LV_COLOR_FORMAT_RGB888);
        list = lv_obj_create(lv_screen_active());
        // Default padding, border and row gap would shift the rows and break the plain multiples
        // of 10 the tests count on.
        lv_obj_remove_style_all(list);
        lv_obj_set_size(list, 40, 30);
        lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
        for(int i = 0; i < 10; i++) {
            lv_obj_t* r = lv_obj_create(list);
            lv_obj_remove_style_all(r);
            lv_obj_set_size(r, 40, 10);
            rows.push_back(r);
        }
        // LVGL lays out lazily; without this the row coordinates and scroll limits would still be
        // unset when a test reads them.
        lv_obj_update_layout(list);
    }
    // Both coordinates are absolute, so the difference is i * 10 minus the scroll offset: row 3 at
    // offset 30 gives 0. It is negative for a row scrolled out above the top.
    int32_t row_y(int i) {
        return rows[size_t(i)]->coords.y1 - list->coords.y1;
    }
};

TEST_F(ScrollTest, ContentBoundsAndBoundedSteps) {
    EXPECT_EQ(lv_obj_get_scroll_top(list), 0);
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 70);
    // A negative step moves the content up and so raises the scroll offset, here from 0 to 30.
    lv_obj_scroll_by_bounded(list, 0, -30, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 30);
    EXPECT_EQ(row_y(3), 0);
    // Just 40 px are left below offset 30, so the step of 100 is cut to 40 and ends at 70.
    lv_obj_scroll_by_bounded(list, 0, -100, LV_ANIM_OFF); // stops at the end
    EXPECT_EQ(lv_obj_get_scroll_y(list), 70);
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 0);
    lv_obj_scroll_by_bounded(list, 0, 200, LV_ANIM_OFF); // and at the start
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
    // Positions survive a new layout pass.
    lv_obj_scroll_by_bounded(list, 0, -10, LV_ANIM_OFF);
    // Forces the flex layout to place the rows afresh; it must take the offset of 10 into account,
    // which puts row 1 at 10 - 10 = 0.
    lv_obj_mark_layout_as_dirty(list);
    lv_obj_update_layout(list);
    EXPECT_EQ(row_y(1), 0);
}

TEST_F(ScrollTest, ScrollBeginGivesTheAnimationWhichAHandlerCanShorten) {
    // Static because a lambda used as a C callback cannot capture. They are set to zero on the
    // next line so that a repeated run in the same process starts clean.
    static int begins_with_anim, begins_without;
    begins_with_anim = begins_without = 0;
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            lv_anim_t* a = lv_event_get_scroll_anim(e);
            if(a) {
                begins_with_anim++;
                // With no duration left, the first animation pass goes straight to the end value,
                // so the test need not wait out the default time.
                lv_anim_set_duration(a, 0);
            } else {
                begins_without++;
            }
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_obj_scroll_by(list, 0, -20, LV_ANIM_ON);
    // Checked before any time has run: the begin event is sent from inside lv_obj_scroll_by, which
    // is what lets a handler alter the animation before it starts.
    EXPECT_EQ(begins_with_anim, 1);
    lvtest::run_for(17); // one animation pass
    EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
    // A positive step lowers the offset from 20 to 10. Without animation the event still comes,
    // but carries a null animation.
    lv_obj_scroll_by(list, 0, 10, LV_ANIM_OFF);
    EXPECT_EQ(begins_without, 1);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 10);
}

TEST_F(ScrollTest, FocusScrollsTheObjectIntoViewWithSnapCentre) {
    lv_group_t* g = lv_group_create();
    for(lv_obj_t* r : rows)
        lv_group_add_obj(g, r);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            // Focusing a row scrolls with animation; zero duration lets the single run_for pass
            // below finish it.
            if(lv_anim_t* a = lv_event_get_scroll_anim(e))
                lv_anim_set_duration(a, 0);
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_focus_obj(rows[5]);
    // Row 5 starts at 50 and has to end at 10, so the list scrolls by 40, well inside its range of
    // 0 to 70.
    lvtest::run_for(17);
    // Row 5 (50..59 in content) centred in the 30 px list: 15 - 5 = 10.
    EXPECT_EQ(row_y(5), 10);
    lv_group_delete(g);
}

TEST_F(ScrollTest, AutoScrollbarDrawnOnlyWhenContentOverflows) {
    // The fixture removed all styles, so the bar needs a width, colour and opacity of its own to
    // be visible. At 3 px it covers columns 37 to 39, which is why column 36 must stay black.
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_AUTO);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(39, 0), (lvtest::Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(36, 0), (lvtest::Rgb{0, 0, 0}));
    // The bar is 30 * 30 / 100 = 9 px long at the top.
    EXPECT_EQ(td.rgb(39, 8), (lvtest::Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(39, 9), (lvtest::Rgb{0, 0, 0}));
    // At the end of the range the 9 px bar sits at the bottom, in rows 21 to 29, so row 20 is the
    // last black one.
    lv_obj_scroll_by_bounded(list, 0, -70, LV_ANIM_OFF);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(39, 29), (lvtest::Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(39, 20), (lvtest::Rgb{0, 0, 0}));
    // Three rows of 10 px remain and fill the 30 px list exactly. Nothing overflows, so automatic
    // mode must draw no bar.
    for(int i = 3; i < 10; i++)
        lv_obj_add_flag(rows[size_t(i)], LV_OBJ_FLAG_HIDDEN);
    lv_obj_scroll_to_y(list, 0, LV_ANIM_OFF);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(39, 0), (lvtest::Rgb{0, 0, 0}));
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_OFF);
}

} // namespace
