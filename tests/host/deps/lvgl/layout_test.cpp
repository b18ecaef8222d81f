// Geometry: pixel, percent and content sizes, alignment (inside and outside),
// align-to, padding, margins, translate and flex placement.
#include "lvgl_fixture.hpp"

using lvtest::LvglTest;

namespace {

class LayoutTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    lv_obj_t* cont = nullptr;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(200, 100, LV_COLOR_FORMAT_RGB888);
        cont = box(lv_screen_active(), 100, 50);
        lv_obj_set_pos(cont, 10, 20);
    }
    static lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_remove_style_all(o);
        lv_obj_set_size(o, w, h);
        return o;
    }
    static lv_area_t rel(lv_obj_t* o, lv_obj_t* to) {
        lv_obj_update_layout(o);
        return lv_area_t{o->coords.x1 - to->coords.x1, o->coords.y1 - to->coords.y1,
                         o->coords.x2 - to->coords.x1, o->coords.y2 - to->coords.y1};
    }
};

#define EXPECT_AREA(a, X1, Y1, X2, Y2)                                                             \
    do {                                                                                           \
        lv_area_t _a = (a);                                                                        \
        EXPECT_EQ((std::vector<int32_t>{_a.x1, _a.y1, _a.x2, _a.y2}),                              \
                  (std::vector<int32_t>{X1, Y1, X2, Y2}));                                         \
    } while(0)

TEST_F(LayoutTest, PercentOfTheParentContentAreaAndContentSize) {
    lv_obj_set_style_pad_all(cont, 5, 0);
    lv_obj_t* half = box(cont, LV_PCT(50), LV_PCT(100));
    EXPECT_AREA(rel(half, cont), 5, 5, 5 + 45 - 1, 5 + 40 - 1);

    // Content size: the farthest child edge plus the padding.
    lv_obj_t* fit = box(lv_screen_active(), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_left(fit, 2, 0);
    lv_obj_set_style_pad_right(fit, 3, 0);
    lv_obj_set_style_pad_top(fit, 1, 0);
    lv_obj_set_style_pad_bottom(fit, 4, 0);
    lv_obj_t* k = box(fit, 10, 6);
    lv_obj_set_pos(k, 7, 2);
    lv_obj_update_layout(fit);
    EXPECT_EQ(lv_obj_get_width(fit), 2 + 7 + 10 + 3);
    EXPECT_EQ(lv_obj_get_height(fit), 1 + 2 + 6 + 4);
    // Hidden children do not count.
    lv_obj_add_flag(k, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(fit);
    EXPECT_EQ(lv_obj_get_width(fit), 5);
}

TEST_F(LayoutTest, MinAndMaxWidthClamp) {
    lv_obj_t* o = box(cont, 80, 10);
    lv_obj_set_style_max_width(o, 30, 0);
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_obj_get_width(o), 30);
    lv_obj_set_style_min_width(o, LV_PCT(50), 0);
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_obj_get_width(o), 50); // min wins over max
}

TEST_F(LayoutTest, AlignInsideAndOutsideTheParent) {
    // Parent content 100x50, child 10x4, offset (1, 2).
    struct Case {
        lv_align_t align;
        int32_t x, y;
    } cases[] = {
        {LV_ALIGN_DEFAULT, 1, 2},
        {LV_ALIGN_TOP_LEFT, 1, 2},
        {LV_ALIGN_TOP_MID, 46, 2},
        {LV_ALIGN_TOP_RIGHT, 91, 2},
        {LV_ALIGN_BOTTOM_LEFT, 1, 48},
        {LV_ALIGN_BOTTOM_MID, 46, 48},
        {LV_ALIGN_BOTTOM_RIGHT, 91, 48},
        {LV_ALIGN_LEFT_MID, 1, 25},
        {LV_ALIGN_RIGHT_MID, 91, 25},
        {LV_ALIGN_CENTER, 46, 25},
        {LV_ALIGN_OUT_LEFT_MID, -9, 25},
        {LV_ALIGN_OUT_TOP_LEFT, 1, -2},
        {LV_ALIGN_OUT_BOTTOM_RIGHT, 91, 52},
        {LV_ALIGN_OUT_RIGHT_TOP, 101, 2},
    };
    lv_obj_t* c = box(cont, 10, 4);
    for(const Case& k : cases) {
        lv_obj_align(c, k.align, 1, 2);
        lv_area_t a = rel(c, cont);
        EXPECT_EQ(a.x1, k.x) << "align " << k.align;
        EXPECT_EQ(a.y1, k.y) << "align " << k.align;
        EXPECT_EQ(lv_area_get_width(&a), 10);
    }
}

TEST_F(LayoutTest, AlignToAnotherObjectOutsideLeftWithOffset) {
    lv_obj_t* bar = box(cont, 70, 1);
    lv_obj_set_pos(bar, 2, 30);
    lv_obj_t* img = box(cont, 70, 1);
    lv_obj_align_to(img, bar, LV_ALIGN_OUT_LEFT_MID, 1, 0);
    lv_area_t a = rel(img, cont);
    EXPECT_EQ(a.x2, 2); // just left of the bar, moved one pixel right
    EXPECT_EQ(a.y1, 30);
    // Center on the base: content area of the base.
    lv_obj_t* dot = box(cont, 4, 1);
    lv_obj_align_to(dot, bar, LV_ALIGN_CENTER, 0, 0);
    EXPECT_EQ(rel(dot, cont).x1, 2 + 35 - 2);
}

TEST_F(LayoutTest, BorderAndPaddingMoveTheContentAreaTranslateOnlyTheObject) {
    lv_obj_set_style_border_width(cont, 2, 0);
    lv_obj_set_style_pad_left(cont, 3, 0);
    lv_obj_t* c = box(cont, 10, 10);
    EXPECT_AREA(rel(c, cont), 5, 2, 14, 11);
    EXPECT_EQ(lv_obj_get_content_width(cont), 100 - 5 - 2);
    lv_obj_set_style_translate_x(c, 4, 0);
    lv_obj_set_style_translate_y(c, -1, 0);
    EXPECT_AREA(rel(c, cont), 9, 1, 18, 10);
    EXPECT_EQ(lv_obj_get_x(c), 9 - 5); // measured from the content area
}

TEST_F(LayoutTest, FlexRowGapsMarginsGrowAndTranslate) {
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(cont, 3, 0);
    lv_obj_set_style_pad_left(cont, 2, 0);
    lv_obj_t* a = box(cont, 10, 5);
    lv_obj_t* b = box(cont, 10, 5);
    lv_obj_t* c = box(cont, 10, 5);
    lv_obj_set_style_margin_left(b, 4, 0);
    lv_obj_set_style_margin_right(b, -2, 0);
    lv_obj_set_style_translate_y(a, 7, 0); // does not move its siblings
    EXPECT_AREA(rel(a, cont), 2, 7, 11, 11);
    EXPECT_AREA(rel(b, cont), 2 + 10 + 3 + 4, 0, 28, 4);
    EXPECT_EQ(rel(c, cont).x1, 28 + 1 - 2 + 3);

    // Grow 1 and 2 share what is left: 98 - 10 - 3 * 2 - (4 - 2) = 80.
    lv_obj_set_flex_grow(b, 1);
    lv_obj_set_flex_grow(c, 2);
    lv_obj_update_layout(cont);
    int32_t free = 98 - 10 - 6 - 2;
    EXPECT_EQ(lv_obj_get_width(b), free / 3);
    EXPECT_EQ(lv_obj_get_width(c), free - free / 3);
    EXPECT_EQ(rel(c, cont).x2, 2 + 98 - 1); // the row ends at the content edge
}

TEST_F(LayoutTest, FlexMainPlaceTable) {
    // Three items of 10 in a content width of 100 with a gap of 2: free 66.
    struct Case {
        lv_flex_align_t place;
        int32_t x0, x1, x2;
    } cases[] = {
        {LV_FLEX_ALIGN_START, 0, 12, 24},
        {LV_FLEX_ALIGN_END, 66, 78, 90},
        {LV_FLEX_ALIGN_CENTER, 33, 45, 57},
        {LV_FLEX_ALIGN_SPACE_EVENLY, 16, 44, 72}, // extra 66 / 4 = 16
        {LV_FLEX_ALIGN_SPACE_AROUND, 11, 45, 79}, // extra 22, start 11
        {LV_FLEX_ALIGN_SPACE_BETWEEN, 0, 45, 90}, // extra 33
    };
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(cont, 2, 0);
    lv_obj_t* items[3];
    for(auto*& it : items)
        it = box(cont, 10, 4);
    for(const Case& k : cases) {
        lv_obj_set_flex_align(cont, k.place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        EXPECT_EQ(rel(items[0], cont).x1, k.x0) << "place " << k.place;
        EXPECT_EQ(rel(items[1], cont).x1, k.x1) << "place " << k.place;
        EXPECT_EQ(rel(items[2], cont).x1, k.x2) << "place " << k.place;
    }
}

TEST_F(LayoutTest, FlexCrossAndTrackPlace) {
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_t* tall = box(cont, 10, 20);
    lv_obj_t* low = box(cont, 10, 6);
    // Cross place works inside the track (as tall as the tallest item),
    // track place puts the track in the container.
    lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    EXPECT_EQ(rel(tall, cont).y1, 0);
    EXPECT_EQ(rel(low, cont).y1, 7);
    lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    EXPECT_EQ(rel(tall, cont).y1, 15);
    EXPECT_EQ(rel(low, cont).y1, 22);
    lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    EXPECT_EQ(rel(low, cont).y2, 49);
}

TEST_F(LayoutTest, FlexColumnAndColumnReverseSkipHiddenAndIgnored) {
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(cont, 1, 0);
    lv_obj_t* a = box(cont, 10, 5);
    lv_obj_t* hidden = box(cont, 10, 5);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* b = box(cont, 10, 7);
    lv_obj_t* free_obj = box(cont, 10, 3);
    lv_obj_add_flag(free_obj, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_align(free_obj, LV_ALIGN_BOTTOM_MID, 0, 0);
    EXPECT_EQ(rel(a, cont).y1, 0);
    EXPECT_EQ(rel(b, cont).y1, 6);
    EXPECT_AREA(rel(free_obj, cont), 45, 47, 54, 49);

    // Column-reverse takes the children last first, from the start.
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN_REVERSE);
    EXPECT_EQ(rel(b, cont).y1, 0);
    EXPECT_EQ(rel(a, cont).y1, 8);
}

TEST_F(LayoutTest, ContentSizedFlexContainerFollowsItsItems) {
    lv_obj_t* row = box(lv_screen_active(), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, 4, 0);
    lv_obj_set_style_pad_all(row, 1, 0);
    box(row, 5, 3);
    lv_obj_t* second = box(row, 6, 8);
    lv_obj_set_style_margin_right(second, -3, 0);
    lv_obj_update_layout(row);
    EXPECT_EQ(lv_obj_get_width(row), 1 + 5 + 4 + 6 - 3 + 1);
    EXPECT_EQ(lv_obj_get_height(row), 1 + 8 + 1);
}

TEST_F(LayoutTest, ChildCreatedHandlerCanSizeNewChildren) {
    // The pattern of a column layout that makes each new child full width.
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(
        cont,
        [](lv_event_t* e) {
            lv_obj_set_width(static_cast<lv_obj_t*>(lv_event_get_param(e)), LV_PCT(100));
        },
        LV_EVENT_CHILD_CREATED, nullptr);
    lv_obj_t* c = lv_obj_create(cont);
    lv_obj_update_layout(c);
    EXPECT_EQ(lv_obj_get_width(c), 100);
}

// A content-sized parent measures its percentage children by their own
// content, then resolves them against the size it got; the resolved size
// never feeds back, so laying out again changes nothing.
TEST_F(LayoutTest, PercentChildrenOfAContentSizedParentFollowItsOtherContent) {
    lv_obj_t* fit = box(lv_screen_active(), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(fit, 2, 0);
    box(fit, 30, 10);
    lv_obj_t* half = box(fit, LV_PCT(50), LV_PCT(100));
    lv_obj_t* inner = box(half, 8, 4); // its own content
    lv_obj_set_pos(inner, 0, 1);
    for(int round = 0; round < 3; round++) {
        lv_obj_mark_layout_as_dirty(fit);
        lv_obj_update_layout(fit);
        EXPECT_EQ(lv_obj_get_width(fit), 2 + 30 + 2) << "round " << round;
        EXPECT_EQ(lv_obj_get_height(fit), 2 + 10 + 2) << "round " << round;
        EXPECT_EQ(lv_obj_get_width(half), 15) << "round " << round;
        EXPECT_EQ(lv_obj_get_height(half), 10) << "round " << round;
    }
    // A percentage child larger by its content than the rest sizes the parent.
    lv_obj_set_size(inner, 50, 20);
    lv_obj_update_layout(fit);
    EXPECT_EQ(lv_obj_get_width(fit), 2 + 50 + 2);
    EXPECT_EQ(lv_obj_get_height(fit), 2 + 1 + 20 + 2);
    EXPECT_EQ(lv_obj_get_width(half), 25);
}

// Flex containers of content size whose items fill the cross axis (the
// flex layout widget's rule): the items' own content sizes the container.
TEST_F(LayoutTest, ContentSizedFlexContainersWithFullCrossItems) {
    struct Case {
        lv_flex_flow_t flow;
        int32_t w, h;           // the container
        int32_t item_w, item_h; // each item
        int32_t second_x, second_y;
    } cases[] = {
        // A row of a 28x7 and a 10x9 item, 4 apart: both as high as the row.
        {LV_FLEX_FLOW_ROW, 28 + 4 + 10, 9, -1, 9, 28 + 4, 0},
        // A column of the same, 4 apart, inner spacing 5 on the left.
        {LV_FLEX_FLOW_COLUMN, 5 + 28, 7 + 4 + 9, 28, -1, 5, 7 + 4},
    };
    for(const Case& k : cases) {
        lv_obj_t* cont = box(lv_screen_active(), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        lv_obj_set_flex_flow(cont, k.flow);
        bool row = k.flow == LV_FLEX_FLOW_ROW;
        lv_obj_set_style_pad_column(cont, 4, 0);
        lv_obj_set_style_pad_row(cont, 4, 0);
        if(!row)
            lv_obj_set_style_pad_left(cont, 5, 0);
        lv_obj_t* items[2];
        const int32_t own[2][2] = {{28, 7}, {10, 9}};
        for(int i = 0; i < 2; i++) {
            items[i] = row ? box(cont, own[i][0], LV_PCT(100)) : box(cont, LV_PCT(100), own[i][1]);
            box(items[i], own[i][0], own[i][1]);
        }
        for(int round = 0; round < 3; round++) {
            lv_obj_mark_layout_as_dirty(cont);
            lv_obj_update_layout(cont);
            EXPECT_EQ(lv_obj_get_width(cont), k.w) << "flow " << k.flow << " round " << round;
            EXPECT_EQ(lv_obj_get_height(cont), k.h) << "flow " << k.flow << " round " << round;
            for(lv_obj_t* it : items) {
                if(k.item_w >= 0) {
                    EXPECT_EQ(lv_obj_get_width(it), k.item_w) << "flow " << k.flow;
                }
                if(k.item_h >= 0) {
                    EXPECT_EQ(lv_obj_get_height(it), k.item_h) << "flow " << k.flow;
                }
            }
            EXPECT_EQ(rel(items[1], cont).x1, k.second_x) << "flow " << k.flow;
            EXPECT_EQ(rel(items[1], cont).y1, k.second_y) << "flow " << k.flow;
        }
        lv_obj_delete(cont);
    }
}

// A percentage item before a fixed one in a content-sized row: the row is
// as wide as their own contents, and stays so.
TEST_F(LayoutTest, ContentSizedRowDoesNotGrowThroughItsPercentItem) {
    lv_obj_t* row = box(lv_screen_active(), LV_SIZE_CONTENT, 10);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_t* wide = box(row, LV_PCT(100), 5);
    box(wide, 20, 5);
    lv_obj_t* fixed = box(row, 10, 5);
    for(int round = 0; round < 3; round++) {
        lv_obj_mark_layout_as_dirty(row);
        lv_obj_update_layout(row);
        EXPECT_EQ(lv_obj_get_width(row), 30) << "round " << round;
        EXPECT_EQ(lv_obj_get_width(wide), 30) << "round " << round;
        EXPECT_EQ(rel(fixed, row).x1, 30) << "round " << round;
    }
}

} // namespace
