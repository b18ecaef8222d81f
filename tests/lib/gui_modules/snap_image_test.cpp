// Snap image: copy of the display's frame, box blur passes and dimming.
#include "gui_modules/snap_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/check.h"

namespace {

// Odd sizes give an exact middle pixel, (4, 3), and two blur passes from there stay inside the
// frame. Unequal sizes make a mix-up of rows and columns show.
constexpr int W = 9, H = 7;

// The test owns the display's frame buffer, so it can write pixels into it directly, capture them
// and compare the copy byte by byte. The frame is a member and lv_deinit runs in TearDown, so the
// buffer outlives the display that points to it.
class SnapImageTest : public ::testing::Test {
  protected:
    // Called by each test in place of a SetUp, because the colour format differs. The format is
    // set before the buffers, whose row length depends on it, and the snap image comes last
    // because it takes its size and format from the display.
    void open(lv_color_format_t cf) {
        lv_init();
        channels = cf == LV_COLOR_FORMAT_L8 ? 1 : 3;
        frame.assign(size_t(W) * H * channels, 0);
        display = lv_display_create(W, H);
        lv_display_set_color_format(display, cf);
        // In direct mode the buffer holds the whole screen: 9 * 7 * 3 = 189 bytes for RGB888, or
        // 63 for L8.
        lv_display_set_buffers(display, frame.data(), nullptr, uint32_t(frame.size()),
                               LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        snap = snap_image_alloc(root);
    }
    void TearDown() override {
        lv_deinit();
    }
    // The frame as the display shows it right now.
    uint8_t* frame_px(int x, int y) {
        lv_draw_buf_t* b = lv_display_get_buf_active(display);
        // Rows are stepped by the stride in the buffer's header, not by width times channels,
        // since LVGL may pad rows.
        return b->data + size_t(y) * b->header.stride + size_t(x) * channels;
    }
    // c picks a byte within the pixel. In RGB888, LVGL stores blue first, then green, then red.
    uint8_t snap_px(int x, int y, int c = 0) {
        return snap->canvas_buf
            ->data[size_t(y) * snap->canvas_buf->header.stride + size_t(x) * channels + c];
    }
    std::vector<uint8_t> frame;
    uint32_t channels = 3;
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    SnapImage* snap = nullptr;
};

TEST_F(SnapImageTest, CopiesTheFrameAtDisplaySize) {
    open(LV_COLOR_FORMAT_RGB888);
    EXPECT_TRUE(lv_obj_check_type(&snap_image_get_base(snap)->obj, &snap_image_lvgl_class));
    EXPECT_EQ(snap->canvas_buf->header.w, uint32_t(W));
    EXPECT_EQ(snap->canvas_buf->header.h, uint32_t(H));
    EXPECT_EQ(snap->canvas_buf->header.cf, LV_COLOR_FORMAT_RGB888);
    for(int y = 0; y < H; y++)
        for(int x = 0; x < W; x++) {
            // Each pixel gets its own pair of x and y, so a shifted or swapped copy cannot pass.
            // The largest product is 8 * 6 = 48, which fits a byte.
            uint8_t* p = frame_px(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x * y);
        }
    snap_image_capture_display(snap);
    for(int y = 0; y < H; y++)
        for(int x = 0; x < W; x++) {
            EXPECT_EQ(snap_px(x, y, 0), x);
            EXPECT_EQ(snap_px(x, y, 1), y);
            EXPECT_EQ(snap_px(x, y, 2), x * y);
        }
}

// The cases match a whole division of the strength by 127: 126 gives no pass, 127 and 253 give
// one, 254 and 255 give two.
struct BlurCase {
    uint8_t strength;
    int passes;
};
void PrintTo(const BlurCase& c, std::ostream* os) {
    *os << "strength" << int(c.strength);
}
class SnapImageBlur : public SnapImageTest, public ::testing::WithParamInterface<BlurCase> {};

// An impulse of 90 in the middle: one pass spreads 10 over 3 x 3; a second
// gives 10, 6, 4, 3, 2, 1 by distance (sums of 10s divided by 9).
TEST_P(SnapImageBlur, PassesOfTheBoxBlur) {
    open(LV_COLOR_FORMAT_L8);
    *frame_px(4, 3) = 90;
    // The effect is only stored here and takes hold at the next capture, so it has to be set
    // first.
    snap_image_set_effect(snap, SnapImageEffectBlur, GetParam().strength);
    snap_image_capture_display(snap);
    switch(GetParam().passes) {
        case 0:
            EXPECT_EQ(snap_px(4, 3), 90);
            EXPECT_EQ(snap_px(3, 3), 0);
            break;
        case 1:
            EXPECT_EQ(snap_px(4, 3), 10);
            EXPECT_EQ(snap_px(3, 2), 10);
            EXPECT_EQ(snap_px(5, 4), 10);
            EXPECT_EQ(snap_px(6, 3), 0);
            break;
        case 2:
            EXPECT_EQ(snap_px(4, 3), 10);
            // After the first pass, a 3 x 3 block of 10s surrounds the middle. The window around
            // (5, 3) covers six of them, and 60 / 9 is cut down to 6. Around (6, 3) it covers
            // three: 30 / 9 gives 3.
            EXPECT_EQ(snap_px(5, 3), 6);
            EXPECT_EQ(snap_px(5, 4), 4);
            EXPECT_EQ(snap_px(6, 3), 3);
            EXPECT_EQ(snap_px(6, 4), 2);
            EXPECT_EQ(snap_px(6, 5), 1);
            EXPECT_EQ(snap_px(7, 3), 0);
            break;
    }
}
INSTANTIATE_TEST_SUITE_P(Strengths, SnapImageBlur,
                         ::testing::Values(BlurCase{0, 0}, BlurCase{126, 0}, BlurCase{127, 1},
                                           BlurCase{253, 1}, BlurCase{254, 2}, BlurCase{255, 2}));

// Pixels outside the frame add nothing, yet the sum is still divided by nine, so an even picture
// darkens at its border. A corner gives 4 * 90 / 9 = 40. Dividing by the number of pixels inside
// would give 90 everywhere.
TEST_F(SnapImageTest, BlurAtTheEdgeDividesByNine) {
    open(LV_COLOR_FORMAT_L8);
    for(int y = 0; y < H; y++)
        for(int x = 0; x < W; x++)
            *frame_px(x, y) = 90;
    snap_image_set_effect(snap, SnapImageEffectBlur, 127);
    snap_image_capture_display(snap);
    EXPECT_EQ(snap_px(0, 0), 40); // 4 of 9 inside
    EXPECT_EQ(snap_px(4, 0), 60); // 6 of 9
    EXPECT_EQ(snap_px(4, 3), 90);
}

TEST_F(SnapImageTest, DimDarkensEveryPixelAfterTheBlur) {
    open(LV_COLOR_FORMAT_RGB888);
    for(int y = 0; y < H; y++)
        for(int x = 0; x < W; x++) {
            uint8_t* p = frame_px(x, y);
            p[0] = 200;
            p[1] = 100;
            p[2] = 255;
        }
    snap_image_set_effect(snap, SnapImageEffectDim, 255);
    snap_image_capture_display(snap);
    // lv_color_t lists blue, green and red in that order, the same as the bytes of the pixel, so
    // 200 is the blue value here and not the red.
    lv_color_t expect = lv_color_darken(lv_color_t{200, 100, 255}, 255);
    EXPECT_EQ(snap_px(3, 3, 0), expect.blue);
    EXPECT_EQ(snap_px(3, 3, 2), expect.red);
    EXPECT_LT(snap_px(3, 3, 2), 10);

    snap_image_set_effect(snap, SnapImageEffectDim, 128);
    // Each effect keeps its own strength, so setting the blur leaves the dimming at 128. Dimming
    // is set first here, which shows that the order of these calls does not decide the order of
    // the effects.
    snap_image_set_effect(snap, SnapImageEffectBlur, 127);
    // Reads the display's frame again. The darkening from the first capture does not add up with
    // this one.
    snap_image_capture_display(snap);
    // Blur first (the middle keeps its value), then dim.
    expect = lv_color_darken(lv_color_t{200, 100, 255}, 128);
    // The middle pixel is used because its neighbours all have the same colour and the blur leaves
    // it unchanged. A border pixel would be darker before the dimming even began.
    EXPECT_EQ(snap_px(4, 3, 0), expect.blue);
    EXPECT_EQ(snap_px(4, 3, 1), expect.green);
    EXPECT_EQ(snap_px(4, 3, 2), expect.red);
    // Guards against both sides being wrong in the same way: at 128 of 255, a red of 255 has to
    // come out at about half.
    EXPECT_GT(expect.red, 100);
    EXPECT_LT(expect.red, 155);
}

TEST_F(SnapImageTest, BadUseHalts) {
    open(LV_COLOR_FORMAT_RGB888);
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    // The cast forces in a number that the function has to refuse rather than use to select an
    // effect.
    EXPECT_EXIT(snap_image_set_effect(snap, static_cast<SnapImageEffect>(2), 1), halts, "");
    EXPECT_EXIT(snap_image_capture_display(nullptr), halts, "");
    EXPECT_EXIT(snap_image_alloc(nullptr), halts, "");
}

} // namespace
