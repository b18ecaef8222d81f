// Theme styles as objects of each class resolve them, on both displays.
#include "lvgl_addons_fixture.h"

#include <cstring>

#include "lvgl_addons/lv_fonts.h"
#include "lvgl_addons/lv_themes.h"

// Stand-ins of two widget-module classes: the themes find them by address.
extern "C" {
// A const object at namespace scope has internal linkage in C++. Declaring it extern first gives
// the definition below external linkage, so the theme code can link to its address.
extern const lv_obj_class_t widget_lvgl_class;
extern const lv_obj_class_t label_lvgl_class;
extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
// Instances are allocated with instance_size bytes: a plain LVGL object plus room for one pointer.
// It cannot be smaller than the base object.
const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};
// Derives from the widget class but has a theme row of its own, so its white text in the table
// below differs from the widget's grey or dim one.
const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};
const lv_obj_class_t menu_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "menu",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};
// Full width but as high as its content, so several items can stand in one menu.
const lv_obj_class_t menu_item_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "menu_item",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};
}

namespace {

// A class derived from the widget class that has no row of its own.
const lv_obj_class_t derived_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "derived",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};

using lvgl_addons_test::LvglCoreTest;
using mivo_test::run_in_thread;

// Packs the channels as 0xRRGGBB so they compare with plain literals: red 0x12, green 0x34 and
// blue 0x56 give 0x123456.
uint32_t rgb(lv_color_t c) {
    return (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

// Creation allocates the object and attaches it to its parent; the init call then applies the
// theme of the parent's display and runs the constructors. Without the second step the object
// would carry no theme styles.
lv_obj_t* make(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The two displays shared by the tests, each with its own theme.
struct Displays {
    lv_display_t* front;
    lv_display_t* back;
};

// Builds both displays on the first call and returns the same pair afterwards. They are not
// deleted, so tests must remove the objects they put on the screens. LVGL has to be initialised
// before the first call.
Displays& displays() {
    static Displays d = [] {
        Displays out{};
        run_in_thread([&out] {
            // Static because LVGL keeps the pointer and does not copy the buffer. Direct mode
            // needs room for the full screen: 72 * 16 pixels of 3 bytes are 3456 bytes here, and
            // 160 * 80 pixels of 1 byte are 12800 for the other display.
            static uint8_t front_buf[72 * 16 * 3];
            static uint8_t back_buf[160 * 80];
            out.front = lv_display_create(72, 16);
            // The format comes before the buffers, since LVGL derives the row stride and the
            // needed size from it.
            lv_display_set_color_format(out.front, LV_COLOR_FORMAT_RGB888);
            lv_display_set_buffers(out.front, front_buf, nullptr, sizeof(front_buf),
                                   LV_DISPLAY_RENDER_MODE_DIRECT);
            // An object picks up its display's theme when it is initialised, so the theme is in
            // place before a test creates one.
            lv_display_set_theme(out.front, lv_theme_front_alloc(out.front));
            out.back = lv_display_create(160, 80);
            lv_display_set_color_format(out.back, LV_COLOR_FORMAT_L8);
            lv_display_set_buffers(out.back, back_buf, nullptr, sizeof(back_buf),
                                   LV_DISPLAY_RENDER_MODE_DIRECT);
            lv_display_set_theme(out.back, lv_theme_back_alloc(out.back));
            return 0;
        });
        return out;
    }();
    return d;
}

class LvglThemeTest : public LvglCoreTest {
  protected:
    // The base SetUp comes first because creating a display needs an initialised LVGL.
    void SetUp() override {
        LvglCoreTest::SetUp();
        displays();
    }
};

// One row: the class to create, the display to put it on (back when true, front when false) and
// the text colour it must resolve to.
struct TextCase {
    const char* name;
    bool back;
    const lv_obj_class_t* cls;
    uint32_t text_color;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class LvglThemeTextTest : public LvglThemeTest, public testing::WithParamInterface<TextCase> {};

// Each object sits directly on the active screen, with no local style and no styled parent
// between, so the colour comes from the theme.
TEST_P(LvglThemeTextTest, TextColourOfTheClass) {
    const TextCase c = GetParam();
    run_in_thread([&c] {
        lv_display_t* d = c.back ? displays().back : displays().front;
        lv_obj_t* obj = make(c.cls, lv_display_get_screen_active(d));
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(obj, LV_PART_MAIN)), c.text_color);
        EXPECT_EQ(lv_obj_get_style_text_opa(obj, LV_PART_MAIN), LV_OPA_COVER);
        // The screen is shared with later tests, so the object must not stay on it.
        lv_obj_delete(obj);
        return 0;
    });
}

// The same class must resolve differently on each display: the widget gives 0xAAAAAA on the back
// and 0x666666 on the front. This also shows that the two themes do not share their style for it.
INSTANTIATE_TEST_SUITE_P(
    Table, LvglThemeTextTest,
    testing::Values(TextCase{"back_label_white", true, &label_lvgl_class, 0xFFFFFF},
                    TextCase{"back_widget_grey", true, &widget_lvgl_class, 0xAAAAAA},
                    TextCase{"back_plain_object_grey", true, &lv_obj_class, 0xAAAAAA},
                    TextCase{"front_label_white", false, &label_lvgl_class, 0xFFFFFF},
                    TextCase{"front_widget_dim", false, &widget_lvgl_class, 0x666666},
                    TextCase{"front_plain_object_dim", false, &lv_obj_class, 0x666666}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Checks the theme fields first, then that a widget without a font of its own really resolves to
// font_normal. On the back, normal and large are the same font.
TEST_F(LvglThemeTest, FontsOfBothThemes) {
    lv_theme_t* back = lv_display_get_theme(displays().back);
    lv_theme_t* front = lv_display_get_theme(displays().front);
    EXPECT_EQ(back->font_small, &lv_font_tiny5_8);
    EXPECT_EQ(back->font_normal, &lv_font_ark_regular_10);
    EXPECT_EQ(back->font_large, &lv_font_ark_regular_10);
    EXPECT_EQ(front->font_small, &lv_font_tiny_6);
    EXPECT_EQ(front->font_normal, &lv_font_tiny5_8);
    EXPECT_EQ(front->font_large, &lv_font_ark_numerals_regular_10);
    EXPECT_EQ(back->disp, displays().back);
    EXPECT_EQ(front->disp, displays().front);
    run_in_thread([] {
        lv_obj_t* b = make(&widget_lvgl_class, lv_display_get_screen_active(displays().back));
        lv_obj_t* f = make(&widget_lvgl_class, lv_display_get_screen_active(displays().front));
        EXPECT_EQ(lv_obj_get_style_text_font(b, LV_PART_MAIN), &lv_font_ark_regular_10);
        EXPECT_EQ(lv_obj_get_style_text_font(f, LV_PART_MAIN), &lv_font_tiny5_8);
        lv_obj_delete(b);
        lv_obj_delete(f);
        return 0;
    });
}

TEST_F(LvglThemeTest, ClassesAreMatchedExactly) {
    run_in_thread([] {
        lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(displays().back));
        // A colour that neither theme uses in these tests, so it can be told apart from a theme
        // colour. A match through the base class would give the widget's 0xAAAAAA instead.
        lv_obj_set_style_text_color(parent, lv_color_hex(0x123456), LV_PART_MAIN);
        // Derived from the widget class but without its own row: no theme
        // style, so the text colour is inherited from the parent.
        lv_obj_t* derived = make(&derived_lvgl_class, parent);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(derived, LV_PART_MAIN)), 0x123456U);
        // Deleting the parent deletes its children too.
        lv_obj_delete(parent);
        return 0;
    });
}

// The top and system layers are drawn over the screen and span the whole display; an opaque
// background on either would hide everything beneath.
TEST_F(LvglThemeTest, OnlyTheScreenIsOpaque) {
    for(lv_display_t* d : {displays().front, displays().back}) {
        lv_obj_t* screen = lv_display_get_screen_active(d);
        EXPECT_EQ(lv_obj_get_style_bg_opa(screen, LV_PART_MAIN), LV_OPA_COVER);
        EXPECT_EQ(rgb(lv_obj_get_style_bg_color(screen, LV_PART_MAIN)), 0x000000U);
        EXPECT_EQ(lv_obj_get_style_bg_opa(lv_display_get_layer_top(d), LV_PART_MAIN),
                  LV_OPA_TRANSP);
        EXPECT_EQ(lv_obj_get_style_bg_opa(lv_display_get_layer_sys(d), LV_PART_MAIN),
                  LV_OPA_TRANSP);
    }
}

TEST_F(LvglThemeTest, ScrollbarAndBarIndicator) {
    run_in_thread([] {
        lv_obj_t* back_obj = lv_obj_create(lv_display_get_screen_active(displays().back));
        // Width is read for the scrollbar part, not for the object itself. The front theme hides
        // its scrollbar by giving it width 0.
        EXPECT_EQ(lv_obj_get_style_width(back_obj, LV_PART_SCROLLBAR), 3);
        EXPECT_EQ(rgb(lv_obj_get_style_bg_color(back_obj, LV_PART_SCROLLBAR)), 0xFFFFFFU);
        lv_obj_t* front_obj = lv_obj_create(lv_display_get_screen_active(displays().front));
        EXPECT_EQ(lv_obj_get_style_width(front_obj, LV_PART_SCROLLBAR), 0);
        lv_obj_t* bar = lv_bar_create(lv_display_get_screen_active(displays().back));
        // The indicator must have a text colour of its own; had it inherited one, it would show
        // the bar's main colour, 0xAAAAAA.
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(bar, LV_PART_INDICATOR)), 0xFFFFFFU);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(bar, LV_PART_MAIN)), 0xAAAAAAU);
        lv_obj_delete(back_obj);
        lv_obj_delete(front_obj);
        lv_obj_delete(bar);
        return 0;
    });
}

// The menus are created on both displays first and stay alive, because the items checked further
// down are their children.
TEST_F(LvglThemeTest, MenuRowsOfBothThemes) {
    run_in_thread([] {
        lv_obj_t* back_menu = make(&menu_lvgl_class, lv_display_get_screen_active(displays().back));
        EXPECT_EQ(lv_obj_get_style_pad_left(back_menu, LV_PART_MAIN), 2);
        // The right padding of 8 is wider than the 3-pixel scrollbar, while the left one is just
        // 2.
        EXPECT_EQ(lv_obj_get_style_pad_right(back_menu, LV_PART_MAIN), 8);
        EXPECT_EQ(lv_obj_get_style_width(back_menu, LV_PART_SCROLLBAR), 3);
        EXPECT_EQ(lv_obj_get_scroll_snap_y(back_menu), LV_SCROLL_SNAP_NONE);
        lv_obj_t* front_menu =
            make(&menu_lvgl_class, lv_display_get_screen_active(displays().front));
        // Rows of the front menu snap to the centre when scrolling; the back menu scrolls freely.
        EXPECT_EQ(lv_obj_get_scroll_snap_y(front_menu), LV_SCROLL_SNAP_CENTER);
        EXPECT_EQ(lv_obj_get_style_pad_left(front_menu, LV_PART_MAIN), 0);

        // A back menu item inverts when focused; the front one turns white.
        lv_obj_t* back_item = make(&menu_item_lvgl_class, back_menu);
        EXPECT_EQ(lv_obj_get_style_bg_opa(back_item, LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(back_item, LV_PART_MAIN)), 0xAAAAAAU);
        EXPECT_EQ(lv_obj_get_style_radius(back_item, LV_PART_MAIN), 4);
        // The getters resolve styles for the current state, so the same calls now give the focused
        // values. They are read at once, so a style transition that animates these properties
        // would make the checks fail.
        lv_obj_add_state(back_item, LV_STATE_FOCUSED);
        EXPECT_EQ(lv_obj_get_style_bg_opa(back_item, LV_PART_MAIN), LV_OPA_COVER);
        EXPECT_EQ(rgb(lv_obj_get_style_bg_color(back_item, LV_PART_MAIN)), 0xFFFFFFU);
        // Black text on the white background just checked: the reverse of the unfocused look,
        // which has light text and no background.
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(back_item, LV_PART_MAIN)), 0x000000U);
        lv_obj_t* front_item = make(&menu_item_lvgl_class, front_menu);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0x666666U);
        lv_obj_add_state(front_item, LV_STATE_FOCUSED);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0xFFFFFFU);
        // The items go with their menus.
        lv_obj_delete(back_menu);
        lv_obj_delete(front_menu);
        return 0;
    });
}

// LVGL's own label class is not label_lvgl_class. It must take the text colour of its parent, so a
// label inside a styled object follows that object; a theme row for it would override the
// inherited 0x102030.
TEST_F(LvglThemeTest, LvglLabelsGetNoThemeStyle) {
    run_in_thread([] {
        lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(displays().back));
        lv_obj_set_style_text_color(parent, lv_color_hex(0x102030), LV_PART_MAIN);
        lv_obj_t* label = lv_label_create(parent);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0x102030U);
        lv_obj_delete(parent);
        return 0;
    });
}

} // namespace
