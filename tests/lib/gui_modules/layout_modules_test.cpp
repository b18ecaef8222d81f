// Flex layout, progress bar and title card: sizes and placement after a
// layout pass on a 160 x 80 display.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/check.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/progress_bar.h"
#include "gui_modules/title_card.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;

// Each test starts LVGL afresh with its own display and a root widget stripped of padding and
// border, so expected sizes come out as plain sums on 160 pixels. LVGL works out sizes lazily,
// which is why the tests call lv_obj_update_layout before they read a width or a position.
class LayoutModulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: LVGL has to be initialised before a display is made, and the active
        // screen that holds root comes from that display.
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        screen = lv_display_get_screen_active(display);
        root = widget_alloc(screen);
        widget_set_padding(root, 0, 0, 0, 0);
        lv_obj_set_style_border_width(&root->obj, 0, LV_PART_MAIN);
    }
    void TearDown() override {
        // Takes the display, its screen and the widgets on it down together, so the tests need not
        // free what they allocate.
        lv_deinit();
    }
    // LVGL takes both padding and border width out of the room left for children. With either one
    // left in place, a child could not reach the full 160 pixels that the tests expect.
    static void bare(lv_obj_t* obj) {
        lv_obj_set_style_pad_all(obj, 0, LV_PART_MAIN);
        lv_obj_set_style_border_width(obj, 0, LV_PART_MAIN);
    }
    lv_display_t* display = nullptr;
    lv_obj_t* screen = nullptr;
    Widget* root = nullptr;
};

TEST_F(LayoutModulesTest, ColumnChildrenFillWidthAndAreSpaced) {
    FlexLayout* column = flex_layout_alloc(root, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* obj = &flex_layout_get_base(column)->obj;
    bare(obj);
    flex_layout_set_spacing(column, 4);
    Widget* a = widget_alloc(obj);
    widget_set_height(a, 10);
    // A plain LVGL object next to a widget: filling the width must work for both kinds of child,
    // and neither is given a width here.
    lv_obj_t* b = lv_obj_create(obj);
    lv_obj_set_height(b, 6);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_width(obj), 160);
    EXPECT_EQ(lv_obj_get_width(&a->obj), 160);
    EXPECT_EQ(lv_obj_get_width(b), 160);
    // The first child is 10 high and the gap is 4, so the second starts 14 lower. Taking the
    // difference keeps the check independent of where the column itself begins.
    EXPECT_EQ(lv_obj_get_y(b) - lv_obj_get_y(&a->obj), 10 + 4);
    EXPECT_EQ(lv_obj_get_style_pad_row(obj, LV_PART_MAIN), 4);
    // In a column the gap lies between rows, so the spacing belongs in pad_row and this one stays
    // 0. The row test below checks the other axis.
    EXPECT_EQ(lv_obj_get_style_pad_column(obj, LV_PART_MAIN), 0);
}

TEST_F(LayoutModulesTest, RowChildrenFillHeightAndGrow) {
    FlexLayout* row = flex_layout_alloc(root, LV_FLEX_FLOW_ROW);
    lv_obj_t* obj = &row->base.obj;
    bare(obj);
    widget_set_height(&row->base, 20);
    flex_layout_set_spacing(row, 2);
    Widget* fixed = widget_alloc(obj);
    widget_set_width(fixed, 30);
    Widget* grow = widget_alloc(obj);
    // A width of 1 would stay 1 without the grow factor. With it, the child takes what the fixed
    // child and one gap leave over: 160 - 30 - 2 = 128.
    widget_set_width(grow, 1);
    flex_layout_set_child_widget_grow(row, grow, 1);
    lv_obj_update_layout(obj);
    EXPECT_EQ(lv_obj_get_height(&fixed->obj), 20);
    EXPECT_EQ(lv_obj_get_width(&grow->obj), 160 - 30 - 2);
    EXPECT_EQ(lv_obj_get_style_pad_column(obj, LV_PART_MAIN), 2);

    // A widget that is not a direct child is left alone.
    Widget* nested = widget_alloc(&grow->obj);
    flex_layout_set_child_widget_grow(row, nested, 3);
    EXPECT_EQ(lv_obj_get_style_flex_grow(&nested->obj, LV_PART_MAIN), 0);
}

// Pairs a value with the fill width expected on a bar 120 pixels wide: 25 percent gives 120 * 25 /
// 100 = 30. A value over 100 is held at 100, so 250 fills 120 pixels and not 300.
struct BarCase {
    uint32_t percent;
    int32_t width;
};
// GoogleTest finds this by argument type and uses it to name the case in its output; without it
// the struct would be printed as raw bytes.
void PrintTo(const BarCase& c, std::ostream* os) {
    *os << c.percent << "%";
}
class ProgressBarValue : public LayoutModulesTest, public ::testing::WithParamInterface<BarCase> {};
TEST_P(ProgressBarValue, FillWidth) {
    ProgressBar* bar = progress_bar_alloc(root);
    bare(&bar->base.obj);
    widget_set_size(&bar->base, 120, 6);
    EXPECT_TRUE(lv_obj_check_type(bar->bar, &progress_bar_fill_lvgl_class));
    progress_bar_set_value(bar, GetParam().percent);
    lv_obj_update_layout(&bar->base.obj);
    EXPECT_EQ(lv_obj_get_width(bar->bar), GetParam().width);
    // The fill takes the full height of 6 only because bare() removed the padding and border
    // around it.
    EXPECT_EQ(lv_obj_get_height(bar->bar), 6);
}
INSTANTIATE_TEST_SUITE_P(Values, ProgressBarValue,
                         ::testing::Values(BarCase{0, 0}, BarCase{25, 30}, BarCase{50, 60},
                                           BarCase{100, 120}, BarCase{250, 120}));

TEST_F(LayoutModulesTest, ProgressBarStartsEmpty) {
    ProgressBar* bar = progress_bar_alloc(root);
    lv_obj_update_layout(&bar->base.obj);
    EXPECT_EQ(lv_obj_get_width(bar->bar), 0);
    // The bar must be gone from its parent when the call returns, not at some later timer run,
    // since the child count is read straight away.
    progress_bar_free(bar);
    EXPECT_EQ(lv_obj_get_child_count(&root->obj), 0u);
}

TEST_F(LayoutModulesTest, TitleCardCentresIconAndWhiteTitle) {
    // L8 uses one byte per pixel, so 2 x 2 pixels with a stride of 2 need four bytes. The card
    // keeps the address of the descriptor, as the check on the image source shows, so the
    // descriptor has to outlive the card.
    static const uint8_t px[4] = {1, 2, 3, 4};
    static const lv_image_dsc_t icon = {
        .header =
            {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_L8, .w = 2, .h = 2, .stride = 2},
        .data_size = sizeof(px),
        .data = px,
    };
    TitleCard* card = title_card_alloc(root);
    EXPECT_TRUE(lv_obj_check_type(card->title_label, &title_card_label_lvgl_class));
    // lv_obj_check_type accepts the exact class only, while lv_obj_has_class also accepts a base
    // class. Together they show that the title's class derives from lv_label.
    EXPECT_TRUE(lv_obj_has_class(card->title_label, &lv_label_class));
    char title[] = "Timer";
    title_card_set_title(card, title);
    // Changing the caller's buffer after the call proves that the label holds its own copy of the
    // text.
    title[0] = 'X';
    EXPECT_STREQ(lv_label_get_text(card->title_label), "Timer");
    title_card_set_icon(card, &icon);
    EXPECT_EQ(lv_image_get_src(card->icon_image), &icon);
    lv_color_t c = lv_obj_get_style_text_color(card->title_label, LV_PART_MAIN);
    EXPECT_EQ(c.red, 0xFF);
    EXPECT_EQ(c.green, 0xFF);
    EXPECT_EQ(c.blue, 0xFF);
    lv_obj_update_layout(&card->base.obj);
    // Centred along the row: equal room left of the icon and right of the title.
    lv_area_t box, icon_box, title_box;
    lv_obj_get_content_coords(&card->base.obj, &box);
    lv_obj_get_coords(card->icon_image, &icon_box);
    lv_obj_get_coords(card->title_label, &title_box);
    // The tolerance of 1 covers an odd number of spare pixels, which cannot be split evenly
    // between the two sides.
    EXPECT_NEAR(icon_box.x1 - box.x1, box.x2 - title_box.x2, 1);
    EXPECT_LT(icon_box.x2, title_box.x1);
}

// EXPECT_EXIT runs its statement in a child process, so a halt ends only that process. Cards
// allocated inside a statement do not appear under this process's root either.
TEST_F(LayoutModulesTest, BadArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    // 2 is neither LV_FLEX_FLOW_ROW (0) nor LV_FLEX_FLOW_COLUMN (1). The next line passes the
    // valid flow 0, so there the null parent alone causes the halt.
    EXPECT_EXIT(flex_layout_alloc(root, 2), halts, "");
    EXPECT_EXIT(flex_layout_alloc(nullptr, 0), halts, "");
    EXPECT_EXIT(flex_layout_set_spacing(nullptr, 1), halts, "");
    EXPECT_EXIT(progress_bar_alloc(nullptr), halts, "");
    EXPECT_EXIT(progress_bar_set_value(nullptr, 1), halts, "");
    EXPECT_EXIT(title_card_alloc(nullptr), halts, "");
    EXPECT_EXIT(title_card_set_title(title_card_alloc(root), nullptr), halts, "");
    EXPECT_EXIT(title_card_set_icon(title_card_alloc(root), nullptr), halts, "");
}

} // namespace
