// Canvas widget: pixels, Bresenham lines, rectangles and the brackets.
#include "gui_modules/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <set>
#include <utility>

#include "core/check.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;
// The initialisers follow the field order b, g, r, a, while px() puts red in the top byte, so this
// colour reads back as 0xFF0000.
constexpr Color red = {.b = 0, .g = 0, .r = 0xFF, .a = 0xFF};
constexpr Color green = {.b = 0, .g = 0xFF, .r = 0, .a = 0xFF};
constexpr Color blue = {.b = 0xFF, .g = 0, .r = 0, .a = 0xFF};

// Every test gets its own LVGL instance and a blank canvas of 12 by 8 pixels, so the tests share
// no drawing state. No GUI service runs here and no lock is needed.
class CanvasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        canvas = canvas_alloc(root, 12, 8);
    }
    void TearDown() override {
        // Deleting the display takes its screen and the objects on it along, so root and canvas
        // are not freed one by one. Both pointers dangle until the next SetUp.
        lv_deinit();
    }
    // Pixel as 0xRRGGBB.
    uint32_t px(int32_t x, int32_t y) {
        lv_color32_t c = lv_canvas_get_px(canvas->canvas, x, y);
        return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
    }
    // Collects the coordinates of the pixels that are not black. A pixel drawn in black counts as
    // unlit, so tests that rely on this draw in other colours. The loop bounds repeat the size
    // given to canvas_alloc in SetUp and must change with it.
    std::set<std::pair<int32_t, int32_t>> lit() {
        std::set<std::pair<int32_t, int32_t>> s;
        for(int32_t y = 0; y < 8; y++)
            for(int32_t x = 0; x < 12; x++)
                if(px(x, y) != 0)
                    s.insert({x, y});
        return s;
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    Canvas* canvas = nullptr;
};

TEST_F(CanvasTest, DefaultsAndClearedBuffer) {
    EXPECT_TRUE(lv_obj_check_type(&canvas_get_base(canvas)->obj, &canvas_lvgl_class));
    EXPECT_EQ(canvas->draw_buf->header.cf, LV_COLOR_FORMAT_RGB888);
    EXPECT_EQ(canvas->draw_buf->header.w, 12u);
    EXPECT_EQ(canvas->draw_buf->header.h, 8u);
    EXPECT_EQ(canvas->line_width, 1);
    EXPECT_EQ(canvas->fill_opacity, 255);
    EXPECT_EQ(canvas->line_opacity, 255);
    EXPECT_EQ(canvas->fill_color.r, 0xFF);
    EXPECT_EQ(canvas->line_color.b, 0xFF);
    EXPECT_TRUE(lit().empty());
    // Filling and clearing are called here outside a begin/end bracket. The two opposite corners
    // stand for the whole area, and white follows from the default fill colour at full opacity.
    canvas_fill(canvas);
    EXPECT_EQ(px(0, 0), 0xFFFFFFu);
    EXPECT_EQ(px(11, 7), 0xFFFFFFu);
    canvas_clear(canvas);
    EXPECT_TRUE(lit().empty());
}

TEST_F(CanvasTest, PixelsInsideWrittenOutsideIgnored) {
    canvas_draw_begin(canvas);
    canvas_draw_pixel(canvas, 3, 2, red);
    canvas_draw_pixel(canvas, 11, 7, blue);
    // One step past each edge (x = 12 and y = 8 are the first invalid values) and one point far
    // away. Green is used nowhere else, and the count of 2 below would catch a write that wrapped
    // into another row.
    for(auto [x, y] : {std::pair{-1, 0}, {0, -1}, {12, 0}, {0, 8}, {1000, 1000}})
        canvas_draw_pixel(canvas, x, y, green);
    canvas_draw_end(canvas);
    EXPECT_EQ(px(3, 2), 0xFF0000u);
    EXPECT_EQ(px(11, 7), 0x0000FFu);
    EXPECT_EQ(lit().size(), 2u);
    // Stored blue, green, red.
    const uint8_t* p = canvas->draw_buf->data + 2 * canvas->draw_buf->header.stride + 3 * 3;
    // Row 2 starts at twice the stride, because rows may be padded, and column 3 is 9 bytes
    // further. For a red pixel the first byte, blue, is 0 and the third, red, is 0xFF.
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[2], 0xFF);
}

struct LineCase {
    int32_t x1, y1, x2, y2;
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << "(" << c.x1 << "," << c.y1 << ")-(" << c.x2 << "," << c.y2 << ")";
}
class CanvasLine : public CanvasTest, public ::testing::WithParamInterface<LineCase> {};

// A Bresenham line lights max(|dx|, |dy|) + 1 pixels including both ends,
// one per step along the major axis, each within half a pixel of the ideal line.
TEST_P(CanvasLine, IsAnEightConnectedLineWithBothEnds) {
    const LineCase& c = GetParam();
    canvas_set_line_color(canvas, green);
    canvas_draw_begin(canvas);
    canvas_draw_line(canvas, c.x1, c.y1, c.x2, c.y2);
    canvas_draw_end(canvas);
    auto pixels = lit();
    const int32_t dx = c.x2 - c.x1, dy = c.y2 - c.y1;
    // The longer axis decides the pixel count: (1,1)-(2,7) has dx = 1 and dy = 6, so 7 pixels. A
    // single point has major 0 and still lights one.
    const int32_t major = std::max(std::abs(dx), std::abs(dy));
    EXPECT_EQ(pixels.size(), size_t(major + 1));
    EXPECT_TRUE(pixels.count({c.x1, c.y1}));
    EXPECT_TRUE(pixels.count({c.x2, c.y2}));
    for(auto [x, y] : pixels) {
        EXPECT_EQ(px(x, y), 0x00FF00u);
        // Distance from the ideal line, scaled by its length.
        double cross = double(dx) * (y - c.y1) - double(dy) * (x - c.x1);
        // Dividing cross by major gives the offset along the minor axis, so the bound is half a
        // pixel. On (1,1)-(2,7) the pixel (1,4) gives 1 * 3 - 6 * 0 = 3 against 3.0: an exact tie
        // passes on either side, and the small term absorbs rounding.
        EXPECT_LE(std::abs(cross), 0.5 * major + 1e-9) << x << "," << y;
    }
}
// The cases cover a single point, both axes, an exact diagonal, shallow and steep slopes, and
// lines running leftwards or upwards, so the major axis and the step signs vary.
INSTANTIATE_TEST_SUITE_P(Lines, CanvasLine,
                         ::testing::Values(LineCase{0, 0, 0, 0}, LineCase{0, 0, 11, 0},
                                           LineCase{5, 7, 5, 0}, LineCase{0, 0, 7, 7},
                                           LineCase{11, 0, 0, 7}, LineCase{1, 1, 2, 7},
                                           LineCase{10, 6, 1, 2}));

TEST_F(CanvasTest, LineLeavingTheCanvasIsClipped) {
    canvas_draw_begin(canvas);
    // The line spans 26 columns, from -5 to 20, of which 0 to 11 lie on the canvas. It keeps the
    // default line colour, which has blue at 0xFF and therefore shows up in lit().
    canvas_draw_line(canvas, -5, 3, 20, 3);
    canvas_draw_end(canvas);
    EXPECT_EQ(lit().size(), 12u);
}

TEST_F(CanvasTest, RectangleBorderAndFill) {
    canvas_set_line_color(canvas, red);
    canvas_set_fill_color(canvas, blue);
    canvas_draw_begin(canvas);
    // Width and height include the border: 5 by 4 from (1,1) ends at (5,4). With the last argument
    // false the blue fill colour must not appear.
    canvas_draw_rect(canvas, 1, 1, 5, 4, false);
    canvas_draw_rect(canvas, 7, 1, 4, 5, true);
    canvas_draw_end(canvas);
    // Outline only: border pixels red, inside untouched.
    for(int32_t x = 1; x <= 5; x++) {
        EXPECT_EQ(px(x, 1), 0xFF0000u);
        EXPECT_EQ(px(x, 4), 0xFF0000u);
    }
    EXPECT_EQ(px(1, 2), 0xFF0000u);
    EXPECT_EQ(px(5, 3), 0xFF0000u);
    EXPECT_EQ(px(3, 2), 0u);
    EXPECT_EQ(px(0, 0), 0u);
    EXPECT_EQ(px(6, 1), 0u);
    // Filled: border red, inside blue, nothing outside (x + width - 1 = 10).
    EXPECT_EQ(px(7, 1), 0xFF0000u);
    EXPECT_EQ(px(8, 2), 0x0000FFu);
    EXPECT_EQ(px(9, 4), 0x0000FFu);
    EXPECT_EQ(px(10, 5), 0xFF0000u);
    EXPECT_EQ(px(11, 3), 0u);
    EXPECT_EQ(px(8, 6), 0u);
}

TEST_F(CanvasTest, WideBorder) {
    canvas_set_line_width(canvas, 2);
    canvas_set_line_color(canvas, red);
    canvas_draw_begin(canvas);
    canvas_draw_rect(canvas, 0, 0, 8, 8, false);
    canvas_draw_end(canvas);
    // A border of width 2 grows inwards, taking columns and rows 0-1 and 6-7 of the 8 by 8 square.
    // So (1,1) and (6,6) are border and (2,2) is the first pixel inside.
    EXPECT_EQ(px(1, 1), 0xFF0000u);
    EXPECT_EQ(px(2, 2), 0u);
    EXPECT_EQ(px(6, 6), 0xFF0000u);
}

// Pixels and rectangles in one bracket keep their order.
TEST_F(CanvasTest, PixelsSurviveLaterRectangles) {
    // Brackets nest: two begins need two ends. If begin did not count, the second end would halt,
    // as BadUseHalts shows for an end without a begin.
    canvas_draw_begin(canvas);
    canvas_draw_begin(canvas);
    canvas_draw_pixel(canvas, 11, 7, green);
    canvas_set_line_color(canvas, red);
    canvas_draw_rect(canvas, 0, 0, 4, 4, false);
    // Drawn after the rectangle and on its corner, so blue survives only if the calls take effect
    // in the order they were made. The green pixel before it checks the other direction: a
    // rectangle must not discard earlier pixels.
    canvas_draw_pixel(canvas, 0, 0, blue);
    canvas_draw_end(canvas);
    canvas_draw_end(canvas);
    EXPECT_EQ(px(11, 7), 0x00FF00u);
    EXPECT_EQ(px(0, 0), 0x0000FFu);
    EXPECT_EQ(px(3, 3), 0xFF0000u);
}

TEST_F(CanvasTest, BadUseHalts) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    // EXPECT_EXIT runs its statement in a child process, so a halt there leaves this process and
    // its canvas as they were, and each line starts from the same state with no bracket open.
    EXPECT_EXIT(canvas_draw_end(canvas), halts, "");
    EXPECT_EXIT(canvas_draw_rect(canvas, 0, 0, 2, 2, true), halts, "");
    EXPECT_EXIT(canvas_alloc(root, 0, 8), halts, "");
    EXPECT_EXIT(canvas_alloc(root, 8, 0), halts, "");
    EXPECT_EXIT(canvas_alloc(nullptr, 8, 8), halts, "");
    EXPECT_EXIT(canvas_draw_pixel(nullptr, 0, 0, red), halts, "");
    // A balanced pair brings the nesting back to zero, so one further end is as wrong as an end on
    // a new canvas.
    canvas_draw_begin(canvas);
    canvas_draw_end(canvas);
    EXPECT_EXIT(canvas_draw_end(canvas), halts, "");
}

} // namespace
