// Widgets: the class, the setters' checks and the input walk down a tree.
#include "gui_modules/widget.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/check.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;

// A class derived from the widget class, as a widget module's is.
const lv_obj_class_t derived_widget_class = {
    .base_class = &widget_lvgl_class,
    .name = "derived",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(Widget),
};

// Handler names in call order. This log and g_handlers are globals because the callback takes no
// context pointer, so SetUp empties both before each test.
std::vector<std::string> g_log;
std::map<Widget*, std::pair<std::string, bool>> g_handlers; // name, consumes

// The widget pointer is the key to this handler's name and answer. at() throws for a widget that
// was not registered, where operator[] would quietly add an entry.
bool logging_handler(Widget* widget, const InputEvent* event) {
    auto& [name, consume] = g_handlers.at(widget);
    g_log.push_back(name);
    return consume;
}

class WidgetTest : public ::testing::Test {
  protected:
    // Two displays of different size exist because the scroll step depends on which one the widget
    // is on. back is made the default, and root is its bare screen object, not a widget.
    void SetUp() override {
        g_log.clear();
        g_handlers.clear();
        lv_init();
        back = lv_display_create(160, 80);
        front = lv_display_create(72, 16);
        lv_display_set_default(back);
        root = lv_display_get_screen_active(back);
    }
    void TearDown() override {
        lv_deinit();
    }

    // The parent is a plain lv_obj_t, so a widget can also be placed under an object that is not a
    // widget.
    Widget* handled(lv_obj_t* parent, const std::string& name, bool consume) {
        Widget* w = widget_alloc(parent);
        g_handlers[w] = {name, consume};
        widget_set_input_feed_callback(w, logging_handler);
        return w;
    }

    static InputEvent ev(InputKey key, InputType type = InputTypeShort) {
        return InputEvent{key, type, 0, 0};
    }

    lv_display_t* back = nullptr;
    lv_display_t* front = nullptr;
    lv_obj_t* root = nullptr;
};

TEST_F(WidgetTest, ClassAndDefaults) {
    Widget* w = widget_alloc(root);
    lv_obj_t* obj = &w->obj;
    EXPECT_TRUE(lv_obj_check_type(obj, &widget_lvgl_class));
    EXPECT_EQ(lv_obj_get_parent(obj), root);
    EXPECT_EQ(lv_obj_get_child(root, -1), obj);
    EXPECT_EQ(lv_obj_get_scrollbar_mode(obj), LV_SCROLLBAR_MODE_OFF);
    EXPECT_EQ(w->input_feed_callback, nullptr);
    // Sizes are worked out at layout time; without this call the width and height might not yet
    // reflect the 160 x 80 screen.
    lv_obj_update_layout(obj);
    EXPECT_EQ(widget_get_width(w), 160);
    EXPECT_EQ(widget_get_height(w), 80);
    EXPECT_TRUE(widget_is_visible(w));
}

// widget_is_widget must follow base classes, as the derived object counts, yet it has to refuse a
// plain object, a label and the screen.
TEST_F(WidgetTest, ClassMatching) {
    Widget* plain = widget_alloc(root);
    // A derived class is created in LVGL's two steps: the first allocates the object, the second
    // runs the constructors from the base class up.
    lv_obj_t* derived = lv_obj_class_create_obj(&derived_widget_class, root);
    lv_obj_class_init_obj(derived);
    EXPECT_TRUE(widget_is_widget(&plain->obj));
    EXPECT_TRUE(widget_is_widget(derived));
    EXPECT_FALSE(widget_is_widget(lv_obj_create(root)));
    EXPECT_FALSE(widget_is_widget(lv_label_create(root)));
    EXPECT_FALSE(widget_is_widget(root));
}

TEST_F(WidgetTest, SettersReachTheObject) {
    Widget* w = widget_alloc(root);
    lv_obj_t* obj = &w->obj;
    widget_set_size(w, 30, 12);
    widget_set_padding(w, 1, 2, 3, 4);
    // Different channel values expose a mix-up of the b, g, r order, and the alpha ends up as the
    // background opacity.
    widget_set_background_color(w, Color{.b = 0x10, .g = 0x20, .r = 0x30, .a = 0x40});
    widget_set_blend_mode(w, WidgetBlendModeMultiply);
    widget_set_align(w, AlignBottomRight);
    // With bottom-right alignment the position is an offset from that corner, so negative values
    // move inwards: x is 160 - 30 - 2 = 128 and y is 80 - 12 - 3 = 65.
    widget_set_pos(w, -2, -3);
    lv_obj_update_layout(obj);
    EXPECT_EQ(widget_get_width(w), 30);
    EXPECT_EQ(widget_get_height(w), 12);
    EXPECT_EQ(lv_obj_get_style_pad_left(obj, LV_PART_MAIN), 1);
    EXPECT_EQ(lv_obj_get_style_pad_right(obj, LV_PART_MAIN), 2);
    EXPECT_EQ(lv_obj_get_style_pad_top(obj, LV_PART_MAIN), 3);
    EXPECT_EQ(lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN), 4);
    lv_color_t c = lv_obj_get_style_bg_color(obj, LV_PART_MAIN);
    EXPECT_EQ(c.red, 0x30);
    EXPECT_EQ(c.green, 0x20);
    EXPECT_EQ(c.blue, 0x10);
    EXPECT_EQ(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN), 0x40);
    EXPECT_EQ(lv_obj_get_style_blend_mode(obj, LV_PART_MAIN), LV_BLEND_MODE_MULTIPLY);
    EXPECT_EQ(lv_obj_get_x(obj), 160 - 30 - 2);
    EXPECT_EQ(lv_obj_get_y(obj), 80 - 12 - 3);

    widget_set_visible(w, false);
    EXPECT_FALSE(widget_is_visible(w));
    EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
    widget_set_visible(w, true);
    EXPECT_TRUE(widget_is_visible(w));
    widget_set_ignore_layout(w, true);
    EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_IGNORE_LAYOUT));
    widget_set_ignore_layout(w, false);
    EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_IGNORE_LAYOUT));
}

TEST_F(WidgetTest, ContentSizeFollowsChildren) {
    Widget* outer = widget_alloc(root);
    // Padding and border would add to the content size; at zero the outer widget measures exactly
    // the child's 17 x 9.
    widget_set_padding(outer, 0, 0, 0, 0);
    lv_obj_set_style_border_width(&outer->obj, 0, LV_PART_MAIN);
    widget_set_width_content(outer);
    widget_set_height_content(outer);
    Widget* inner = widget_alloc(&outer->obj);
    widget_set_size(inner, 17, 9);
    lv_obj_update_layout(&outer->obj);
    EXPECT_EQ(widget_get_width(outer), 17);
    EXPECT_EQ(widget_get_height(outer), 9);
}

TEST_F(WidgetTest, FreeDeletesTheSubtree) {
    Widget* outer = widget_alloc(root);
    Widget* inner = widget_alloc(&outer->obj);
    lv_obj_t* label = lv_label_create(&inner->obj);
    // Freeing outer takes inner and label with it. The checks after it use the old pointers as
    // addresses to look up in the object tree, without reading the freed memory.
    widget_free(outer);
    EXPECT_FALSE(lv_obj_is_valid(&inner->obj));
    EXPECT_FALSE(lv_obj_is_valid(label));
    EXPECT_EQ(lv_obj_get_child_count(root), 0u);
}

struct AlignCase {
    Align align;
    uint32_t bits;
};
void PrintTo(const AlignCase& c, std::ostream* os) {
    *os << "align" << static_cast<int>(c.align);
}
class WidgetAlignBits : public ::testing::TestWithParam<AlignCase> {};
TEST_P(WidgetAlignBits, Table) {
    EXPECT_EQ(widget_align_to_bitmask(GetParam().align), GetParam().bits);
}
// One low bit gives the column (1 left, 2 middle, 4 right) and one high bit the row (8 top, 16
// middle, 32 bottom), so bottom right is 32 + 4 = 36. The default alignment equals top left.
INSTANTIATE_TEST_SUITE_P(
    All, WidgetAlignBits,
    ::testing::Values(AlignCase{AlignDefault, 9}, AlignCase{AlignTopLeft, 9},
                      AlignCase{AlignTopMid, 10}, AlignCase{AlignTopRight, 12},
                      AlignCase{AlignBottomLeft, 33}, AlignCase{AlignBottomMid, 34},
                      AlignCase{AlignBottomRight, 36}, AlignCase{AlignLeftMid, 17},
                      AlignCase{AlignRightMid, 20}, AlignCase{AlignCenter, 18}));

// Input walk: which handlers see the event, and whether it is consumed.
TEST_F(WidgetTest, HiddenWidgetSeesNothingItsSiblingDoes) {
    Widget* a = handled(root, "a", true);
    // Both a and its child would consume the event, so the false result and the missing names show
    // that hiding a cuts off its whole subtree.
    handled(&a->obj, "a.child", true);
    Widget* b = handled(root, "b", true);
    widget_set_visible(a, false);
    InputEvent ok = ev(InputKeyOk);
    EXPECT_FALSE(widget_input(a, &ok));
    EXPECT_TRUE(widget_input(b, &ok));
    EXPECT_EQ(g_log, (std::vector<std::string>{"b"}));
}

struct TreeCase {
    const char* name;
    bool parent_consumes;
    bool first_consumes;
    bool second_consumes;
    bool consumed;
    std::vector<std::string> seen;
};
void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}
class WidgetInputTree : public WidgetTest, public ::testing::WithParamInterface<TreeCase> {};

// parent widget -> [first widget -> grandchild widget (consumes nothing),
//                   plain object -> widget inside it (consumes),
//                   second widget]
TEST_P(WidgetInputTree, Delivery) {
    const TreeCase& c = GetParam();
    // Creation order is child order, and the walk follows it, so moving these lines changes the
    // expected logs.
    Widget* parent = handled(root, "parent", c.parent_consumes);
    Widget* first = handled(&parent->obj, "first", c.first_consumes);
    handled(&first->obj, "grandchild", false);
    // The walk does not look for widgets inside a plain object: under-plain would consume the
    // event, yet no expected log contains it.
    lv_obj_t* plain = lv_obj_create(&parent->obj);
    handled(plain, "under-plain", true);
    handled(&parent->obj, "second", c.second_consumes);
    InputEvent ok = ev(InputKeyOk);
    EXPECT_EQ(widget_input(parent, &ok), c.consumed);
    EXPECT_EQ(g_log, c.seen);
}
// Consuming stops the way down but not the way across: when first consumes, grandchild is skipped
// while second still gets the event. The result is true if at least one handler that was reached
// consumed it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidgetInputTree,
    ::testing::Values(
        TreeCase{"ParentConsumesChildrenSeeNothing", true, true, true, true, {"parent"}},
        TreeCase{"NobodyConsumes",
                 false,
                 false,
                 false,
                 false,
                 {"parent", "first", "grandchild", "second"}},
        TreeCase{"BothSiblingsSeeItAfterFirstConsumed",
                 false,
                 true,
                 true,
                 true,
                 {"parent", "first", "second"}},
        TreeCase{"OnlySecondConsumes",
                 false,
                 false,
                 true,
                 true,
                 {"parent", "first", "grandchild", "second"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetTest, WidgetWithoutHandlerPassesToChildren) {
    Widget* parent = widget_alloc(root);
    handled(&parent->obj, "child", true);
    InputEvent ok = ev(InputKeyOk);
    EXPECT_TRUE(widget_input(parent, &ok));
    // parent was not registered, so the map's first entry is the child. Setting nullptr removes
    // its handler, and the next walk finds nobody to consume the event.
    widget_set_input_feed_callback(g_handlers.begin()->first, nullptr);
    g_log.clear();
    EXPECT_FALSE(widget_input(parent, &ok));
    EXPECT_TRUE(g_log.empty());
}

// A child's handler that deletes its parent (a view closed by a choice):
// the walk stops at once and reports the event consumed.
Widget* g_view_to_free;
// The freed view contains the widget whose handler is running, so that widget is gone by the time
// this returns and the walk cannot go on from it.
bool free_view_handler(Widget*, const InputEvent*) {
    g_log.push_back("closer");
    widget_free(g_view_to_free);
    return true;
}

TEST_F(WidgetTest, HandlerMayDeleteItsParent) {
    Widget* view = widget_alloc(root);
    Widget* closer = widget_alloc(&view->obj);
    widget_set_input_feed_callback(closer, free_view_handler);
    // This is a later child of the deleted view: its name in the log would mean that the walk went
    // on through freed objects.
    handled(&view->obj, "after", true);
    Widget* sibling = handled(root, "sibling", false);
    g_view_to_free = view;
    InputEvent ok = ev(InputKeyOk);
    EXPECT_TRUE(widget_input(view, &ok));
    EXPECT_EQ(g_log, (std::vector<std::string>{"closer"}));
    EXPECT_EQ(lv_obj_get_child_count(root), 1u);
    EXPECT_EQ(lv_obj_get_child(root, 0), &sibling->obj);
}

TEST_F(WidgetTest, WalkLeavesNoHandlerBehind) {
    Widget* parent = widget_alloc(root);
    handled(&parent->obj, "child", false);
    // Counted after the setup, so a rise comes from the walks alone; one handler left per walk
    // would give before + 3.
    const uint32_t before = lv_obj_get_event_count(&parent->obj);
    InputEvent ok = ev(InputKeyOk);
    for(int i = 0; i < 3; i++)
        EXPECT_FALSE(widget_input(parent, &ok));
    EXPECT_EQ(lv_obj_get_event_count(&parent->obj), before);
}

// A widget taller content than itself; scrolling is bounded by the content.
class WidgetScrollTest : public WidgetTest {
  protected:
    // The child is taller than the widget, so the scroll range is content - height, 50 - 10 = 40
    // in these tests. Padding and border are zeroed because they would shift that limit, and the
    // layout is updated so that scrolling knows the sizes.
    Widget* scroller(lv_display_t* display, int32_t height, int32_t content) {
        Widget* w = widget_alloc(lv_display_get_screen_active(display));
        widget_set_size(w, 40, height);
        widget_set_padding(w, 0, 0, 0, 0);
        lv_obj_set_style_border_width(&w->obj, 0, LV_PART_MAIN);
        Widget* inner = widget_alloc(&w->obj);
        widget_set_size(inner, 40, content);
        lv_obj_update_layout(&w->obj);
        return w;
    }
};

struct ScrollCase {
    const char* name;
    bool front;
    WidgetScrollBarMode mode;
    InputKey key;
    InputType type;
    bool consumed;
    int32_t scroll_y; // after scrolling from the middle (20)
};
void PrintTo(const ScrollCase& c, std::ostream* os) {
    *os << c.name;
}
class WidgetDefaultScroll : public WidgetScrollTest,
                            public ::testing::WithParamInterface<ScrollCase> {};
TEST_P(WidgetDefaultScroll, Keys) {
    const ScrollCase& c = GetParam();
    Widget* w = scroller(c.front ? front : back, 10, 50);
    widget_set_scrollbar_mode(w, c.mode);
    // Starting at 20 of 40 leaves room both ways, and without animation the position holds at
    // once; the assert confirms it before the key is sent.
    lv_obj_scroll_to_y(&w->obj, 20, LV_ANIM_OFF);
    ASSERT_EQ(lv_obj_get_scroll_y(&w->obj), 20);
    InputEvent e = ev(c.key, c.type);
    EXPECT_EQ(widget_input(w, &e), c.consumed);
    EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), c.scroll_y);
}
// Up raises the offset and Down lowers it: 10 pixels on the back display (20 to 30 or 10), 2 on
// the front one (20 to 22). A long press, the Ok key or the Off mode leaves 20 and is not
// consumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WidgetDefaultScroll,
    ::testing::Values(ScrollCase{"BackUp", false, WidgetScrollBarModeAuto, InputKeyUp,
                                 InputTypeShort, true, 30},
                      ScrollCase{"BackDown", false, WidgetScrollBarModeOn, InputKeyDown,
                                 InputTypeShort, true, 10},
                      ScrollCase{"FrontUpTwoPixels", true, WidgetScrollBarModeActive, InputKeyUp,
                                 InputTypeShort, true, 22},
                      ScrollCase{"LongUpNotConsumed", false, WidgetScrollBarModeAuto, InputKeyUp,
                                 InputTypeLong, false, 20},
                      ScrollCase{"OkNotConsumed", false, WidgetScrollBarModeAuto, InputKeyOk,
                                 InputTypeShort, false, 20},
                      ScrollCase{"ModeOffNotConsumed", false, WidgetScrollBarModeOff, InputKeyUp,
                                 InputTypeShort, false, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WidgetScrollTest, ScrollStopsAtTheContentEdge) {
    Widget* w = scroller(back, 10, 50);
    widget_set_scrollbar_mode(w, WidgetScrollBarModeAuto);
    InputEvent up = ev(InputKeyUp);
    // Six steps of 10 would reach 60, but the offset stops at 50 - 10 = 40. The key is consumed at
    // the edge as well.
    for(int i = 0; i < 6; i++)
        EXPECT_TRUE(widget_input(w, &up));
    EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 40);
    InputEvent down = ev(InputKeyDown);
    for(int i = 0; i < 6; i++)
        EXPECT_TRUE(widget_input(w, &down));
    EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 0);
}

TEST_F(WidgetScrollTest, ConsumingChildStopsParentScrolling) {
    Widget* w = scroller(back, 10, 50);
    widget_set_scrollbar_mode(w, WidgetScrollBarModeAuto);
    // Children are asked first: had this one not consumed Up, the offset would have gone from 0 to
    // 10.
    handled(&w->obj, "child", true);
    InputEvent up = ev(InputKeyUp);
    EXPECT_TRUE(widget_input(w, &up));
    EXPECT_EQ(lv_obj_get_scroll_y(&w->obj), 0);
}

// Halts.
using WidgetDeathTest = WidgetTest;

TEST_F(WidgetDeathTest, NullWidgetHalts) {
    InputEvent ok = ev(InputKeyOk);
    EXPECT_EXIT(widget_input(nullptr, &ok), ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(widget_set_visible(nullptr, true), ::testing::ExitedWithCode(kHalt), "");
    // A null callback is legal on a live widget, where it removes the handler, so the halt here is
    // due to the widget.
    EXPECT_EXIT(widget_set_input_feed_callback(nullptr, nullptr), ::testing::ExitedWithCode(kHalt),
                "");
    EXPECT_EXIT(widget_free(nullptr), ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(widget_alloc(nullptr), ::testing::ExitedWithCode(kHalt), "");
}

TEST_F(WidgetDeathTest, OutOfRangeValuesHalt) {
    Widget* w = widget_alloc(root);
    EXPECT_EXIT(widget_set_align(w, AlignMax), ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(widget_align_to_bitmask(AlignMax), ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(widget_set_scrollbar_mode(w, WidgetScrollBarModeCount),
                ::testing::ExitedWithCode(kHalt), "");
    EXPECT_EXIT(widget_set_blend_mode(w, WidgetBlendModesCount), ::testing::ExitedWithCode(kHalt),
                "");
}

} // namespace
