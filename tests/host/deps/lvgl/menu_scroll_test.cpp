// Focus and scrolling as the menus and lists use them: a column of rows in a
// focus group without wrap, rows that scroll into view when focused, the
// scroll animation cut to 0 when a scroll begins, snap centre on the menus;
// and the default key scroll of widgets (bounded steps of a display's height
// / 8, without animation). Expected positions come from a small model of the
// rules written here.
#include "lvgl_fixture.hpp"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using lvtest::LvglTest;

namespace {

struct MenuCase {
    const char* name;
    int disp_w, disp_h;
    int rows, row_h, gap, pad;
    bool snap_centre;
    std::vector<int> hidden;
    std::string steps; // n = next, p = prev, digits = focus that row
};

void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

// The rule the layer follows, on content coordinates: a row already fully in
// view stays put; otherwise the view moves just enough; with snap centre
// the row's middle goes to the middle of the content area, out of bounds
// if need be (so the first row of a menu is centred too).
struct Model {
    const MenuCase& c;
    int scroll = 0;
    int top(int i) const {
        return c.pad + i * (c.row_h + c.gap);
    }
    void focus(int i) {
        int view_h = c.disp_h - 2 * c.pad;
        int t = top(i) - scroll; // from the list's top edge
        if(c.snap_centre) {
            scroll += t - (c.pad + view_h / 2 - c.row_h / 2);
            return;
        }
        if(t < c.pad)
            scroll -= c.pad - t;
        else if(t + c.row_h > c.disp_h - c.pad)
            scroll += t + c.row_h - (c.disp_h - c.pad);
    }
};

class MenuScroll : public LvglTest, public ::testing::WithParamInterface<MenuCase> {
  protected:
    lvtest::TestDisplay td;
    lv_obj_t* list = nullptr;
    lv_group_t* group = nullptr;
    std::vector<lv_obj_t*> rows;

    void SetUp() override {
        LvglTest::SetUp();
        const MenuCase& c = GetParam();
        td.create(c.disp_w, c.disp_h, LV_COLOR_FORMAT_RGB888);
        list = lv_obj_create(lv_screen_active());
        lv_obj_remove_style_all(list);
        lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
        lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_style_pad_all(list, c.pad, 0);
        lv_obj_set_style_pad_row(list, c.gap, 0);
        if(c.snap_centre)
            lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
        lv_obj_add_event_cb(
            list,
            [](lv_event_t* e) {
                if(lv_anim_t* a = lv_event_get_scroll_anim(e))
                    lv_anim_set_duration(a, 0);
            },
            LV_EVENT_SCROLL_BEGIN, nullptr);
        group = lv_group_create();
        lv_group_set_wrap(group, false);
        for(int i = 0; i < c.rows; i++) {
            lv_obj_t* r = lv_obj_create(list);
            lv_obj_remove_style_all(r);
            lv_obj_set_size(r, LV_PCT(100), c.row_h);
            lv_obj_remove_flag(r, LV_OBJ_FLAG_SCROLLABLE);
            lv_obj_add_flag(r, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
            rows.push_back(r);
        }
        lv_obj_update_layout(list);
        for(lv_obj_t* r : rows)
            lv_group_add_obj(group, r);
    }
    void TearDown() override {
        lv_group_delete(group);
        LvglTest::TearDown();
    }
    int focused() const {
        auto it = std::find(rows.begin(), rows.end(), lv_group_get_focused(group));
        return it == rows.end() ? -1 : int(it - rows.begin());
    }
    int row_top(int i) {
        lv_obj_update_layout(list);
        return rows[size_t(i)]->coords.y1 - list->coords.y1;
    }
};

TEST_P(MenuScroll, FocusMovesAndScrollsAsTheModelSays) {
    const MenuCase& c = GetParam();
    // hidden rows in the model: the later rows move up
    std::vector<int> pos(size_t(c.rows));
    int k = 0;
    for(int i = 0; i < c.rows; i++) {
        bool h = std::count(c.hidden.begin(), c.hidden.end(), i) > 0;
        pos[size_t(i)] = h ? -1 : k++;
    }
    for(int i : c.hidden)
        lv_obj_add_flag(rows[size_t(i)], LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(list);
    Model m{c};
    int want = 0; // the first row took the focus (and the view) when it was added
    lvtest::run_for(20);
    m.focus(pos[0]);
    ASSERT_EQ(row_top(0), m.top(pos[0]) - m.scroll);
    auto visible = [&](int i) { return pos[size_t(i)] >= 0; };
    for(size_t s = 0; s < c.steps.size(); s++) {
        char op = c.steps[s];
        int before = want;
        if(op == 'n' || op == 'p') {
            int d = op == 'n' ? 1 : -1;
            int i = want + d;
            while(i >= 0 && i < c.rows && !visible(i))
                i += d;
            if(i >= 0 && i < c.rows)
                want = i;
            op == 'n' ? lv_group_focus_next(group) : lv_group_focus_prev(group);
        } else {
            want = op - '0';
            lv_group_focus_obj(rows[size_t(want)]);
        }
        lvtest::run_for(20);
        if(want != before)
            m.focus(pos[size_t(want)]);
        ASSERT_EQ(focused(), want) << "step " << s << " '" << op << "'";
        ASSERT_EQ(row_top(want), m.top(pos[size_t(want)]) - m.scroll)
            << "step " << s << " '" << op << "'";
        EXPECT_TRUE(lv_obj_has_state(rows[size_t(want)], LV_STATE_FOCUSED));
        EXPECT_EQ(lv_obj_get_scroll_y(list), m.scroll);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MenuScroll,
    ::testing::Values(
        // the front menu: 72 x 16, rows centred
        MenuCase{"FrontMenuSnapCentre", 72, 16, 6, 8, 0, 0, true, {}, "nnnnnnppppppp"},
        // twenty rows: Up on the last changes nothing
        MenuCase{"TwentyRowsNoWrap", 72, 16, 20, 8, 0, 0, true, {}, "9nnnnnnnnnnnnnnn"},
        // the back list: 148 x 80 with padding and gaps, scrolled just enough
        MenuCase{"BackListScrollIntoView", 148, 80, 12, 12, 2, 3, false, {}, "nnnnnnnnppppp"},
        MenuCase{"BackListJumps", 148, 80, 12, 12, 2, 3, false, {}, "82905"},
        // hidden rows are skipped by focus moves and take no room
        MenuCase{"HiddenRowsSkipped", 148, 80, 10, 12, 2, 3, false, {1, 2, 6}, "nnnnnnnpppp"},
        MenuCase{"HiddenRowsSnapCentre", 72, 16, 8, 8, 0, 0, true, {2, 3, 7}, "nnnnpppp1"}),
    [](const ::testing::TestParamInfo<MenuCase>& i) { return std::string(i.param.name); });

/* ---------------- Default key scroll of widgets ---------------- */

struct StepCase {
    const char* name;
    int disp_h;            // step = disp_h / 8
    int content_h;         // height of what is inside
    std::vector<int> keys; // +1 down, -1 up
    std::vector<int> want; // scroll_y after each key
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyScroll : public LvglTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(KeyScroll, BoundedStepsWithoutAnimation) {
    const StepCase& c = GetParam();
    lvtest::TestDisplay td;
    td.create(40, c.disp_h, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* w = lv_obj_create(lv_screen_active());
    lv_obj_remove_style_all(w);
    lv_obj_set_size(w, LV_PCT(100), LV_PCT(100));
    lv_obj_t* inner = lv_obj_create(w);
    lv_obj_remove_style_all(inner);
    lv_obj_set_size(inner, 10, c.content_h);
    lv_obj_update_layout(w);
    const int step = lv_display_get_vertical_resolution(td.disp) / 8;
    for(size_t i = 0; i < c.keys.size(); i++) {
        lv_obj_scroll_by_bounded(w, 0, -c.keys[i] * step, LV_ANIM_OFF);
        EXPECT_FALSE(lv_obj_is_scrolling(w));
        EXPECT_EQ(lv_obj_get_scroll_y(w), c.want[i]) << "key " << i;
        EXPECT_EQ(inner->coords.y1 - w->coords.y1, -c.want[i]) << "key " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, KeyScroll,
    ::testing::Values(
        StepCase{"FrontTwoPixels", 16, 21, {1, 1, 1, 1, -1, -1, -1, -1}, {2, 4, 5, 5, 3, 1, 0, 0}},
        StepCase{"BackTenPixels", 80, 105, {1, 1, 1, 1, -1}, {10, 20, 25, 25, 15}},
        StepCase{"NothingToScroll", 80, 40, {1, -1}, {0, 0}}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

/* ---------------- Scrollbar modes ---------------- */

struct BarModeCase {
    const char* name;
    lv_scrollbar_mode_t mode;
    bool overflow;
    bool scrolling; // an animated scroll is under way when drawn
    bool drawn;
};

void PrintTo(const BarModeCase& c, std::ostream* os) {
    *os << c.name;
}

class ScrollbarMode : public LvglTest, public ::testing::WithParamInterface<BarModeCase> {};

TEST_P(ScrollbarMode, ScrollbarPartIsDrawnWhenTheModeSays) {
    const BarModeCase& c = GetParam();
    lvtest::TestDisplay td;
    td.create(40, 40, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* list = lv_obj_create(lv_screen_active());
    lv_obj_remove_style_all(list);
    lv_obj_set_size(list, 40, 40);
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_scrollbar_mode(list, c.mode);
    EXPECT_EQ(lv_obj_get_scrollbar_mode(list), c.mode);
    lv_obj_t* inner = lv_obj_create(list);
    lv_obj_remove_style_all(inner);
    lv_obj_set_size(inner, 10, c.overflow ? 200 : 20);
    lv_obj_update_layout(list);
    if(c.scrolling) {
        lv_obj_scroll_by(list, 0, -100, LV_ANIM_ON);
        lvtest::run_for(5);
        ASSERT_TRUE(lv_obj_is_scrolling(list));
    }
    lv_refr_now(td.disp);
    int lit = 0;
    for(int y = 0; y < 40; y++)
        lit += td.rgb(38, y) == (lvtest::Rgb{255, 255, 255});
    EXPECT_EQ(lit > 0, c.drawn);
    EXPECT_EQ(td.rgb(36, 20), (lvtest::Rgb{0, 0, 0})); // 3 pixels wide at the right edge
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScrollbarMode,
    ::testing::Values(
        BarModeCase{"OffWithOverflow", LV_SCROLLBAR_MODE_OFF, true, false, false},
        BarModeCase{"OnWithoutOverflow", LV_SCROLLBAR_MODE_ON, false, false, true},
        BarModeCase{"OnWithOverflow", LV_SCROLLBAR_MODE_ON, true, false, true},
        BarModeCase{"AutoWithoutOverflow", LV_SCROLLBAR_MODE_AUTO, false, false, false},
        BarModeCase{"AutoWithOverflow", LV_SCROLLBAR_MODE_AUTO, true, false, true},
        BarModeCase{"ActiveIdle", LV_SCROLLBAR_MODE_ACTIVE, true, false, false},
        BarModeCase{"ActiveWhileScrolling", LV_SCROLLBAR_MODE_ACTIVE, true, true, true}),
    [](const ::testing::TestParamInfo<BarModeCase>& i) { return std::string(i.param.name); });

} // namespace
