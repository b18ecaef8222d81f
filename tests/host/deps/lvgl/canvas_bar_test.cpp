// Canvas drawing compared with references the test computes, and the bar's
// indicator geometry and value rules.
#include "lvgl_fixture.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

using lvtest::LvglTest;
using lvtest::Rgb;

namespace {

// Compares what the graphics library draws with bytes and pixels worked out by hand or by small
// integer formulas such as this blend, which adds 127 so that the division by 255 rounds to
// nearest. Canvas tests write into a buffer, directly or through a layer, and check either the
// buffer or the picture on a small test display. The display shows a change only after an
// invalidation and a refresh, so tests step through these in order. Bar tests reuse the same
// display and count lit pixels to check how a value maps to length.
uint8_t mix(uint32_t fg, uint32_t bg, uint32_t opa) {
    return uint8_t((fg * opa + bg * (255 - opa) + 127) / 255);
}

class CanvasTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    // The base set-up runs first because the display is created within the library state it
    // prepares.
    void SetUp() override {
        LvglTest::SetUp();
        td.create(72, 16, LV_COLOR_FORMAT_RGB888);
    }
};

TEST_F(CanvasTest, PixelWritesLandInTheBufferAndShowAfterInvalidation) {
    const int w = 20, h = 10;
    // Three bytes a pixel without row padding: 20 x 10 x 3 = 600 bytes.
    std::vector<uint8_t> buf(size_t(w) * h * 3, 0);
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(c, buf.data(), w, h, LV_COLOR_FORMAT_RGB888);
    lv_obj_set_pos(c, 3, 2);
    lv_obj_update_layout(c);
    EXPECT_EQ(lv_obj_get_width(c), w);
    EXPECT_EQ(lv_obj_get_height(c), h);
    lv_refr_now(td.disp);
    lv_canvas_set_px(c, 4, 5, lv_color_hex(0x102030), LV_OPA_COVER);
    // Pixel (4, 5) starts at byte (5 * 20 + 4) * 3 = 312.
    EXPECT_EQ(buf[(5 * w + 4) * 3 + 0], 0x30); // blue first
    EXPECT_EQ(buf[(5 * w + 4) * 3 + 1], 0x20);
    EXPECT_EQ(buf[(5 * w + 4) * 3 + 2], 0x10);
    // Taken after the forced refresh, so a higher count later can only come from the pixel write.
    int before = td.flushes;
    lvtest::run_for(40);
    EXPECT_GT(td.flushes, before); // set_px invalidated
    // The canvas sits at (3, 2), so its pixel (4, 5) appears at (7, 7) on the display.
    EXPECT_EQ(td.rgb(3 + 4, 2 + 5), (Rgb{0x10, 0x20, 0x30}));
    // outside the buffer: ignored, nothing written past its end
    lv_canvas_set_px(c, w, 0, lv_color_white(), LV_OPA_COVER);
    // Without a range check this would land at byte (3 * 20 - 1) * 3 = 177, the last pixel of row
    // 2, still inside the buffer and so easy to miss.
    lv_canvas_set_px(c, -1, 3, lv_color_white(), LV_OPA_COVER);
    lv_canvas_set_px(c, 0, h, lv_color_white(), LV_OPA_COVER);
    // direct writes: not shown until the canvas is invalidated
    buf[0] = 0xFF;
    lvtest::run_for(40);
    EXPECT_EQ(td.rgb(3, 2), (Rgb{0, 0, 0}));
    lv_obj_invalidate(c);
    lvtest::run_for(40);
    EXPECT_EQ(td.rgb(3, 2), (Rgb{0, 0, 0xFF}));
    // The one 0xFF byte must be the direct write to buf[0]. Any of the white pixels above that got
    // into the buffer would add three more.
    int white = 0;
    for(uint8_t b : buf)
        white += b == 0xFF;
    EXPECT_EQ(white, 1);
}

struct FillCase {
    const char* name;
    lv_color_format_t cf;
    // When set, the buffer is flagged before the fill, and the expected colour bytes are already
    // multiplied by the opacity.
    bool premultiplied;
    lv_opa_t opa;
    std::vector<uint8_t> pixel; // the bytes one pixel must hold
};

// The test framework finds this overload by its argument type and prints the case name instead of
// raw bytes.
void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class CanvasFill : public CanvasTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(CanvasFill, FillStoresTheColourInTheBufferFormat) {
    const FillCase& fc = GetParam();
    // A stride of 0 leaves the row length to the library.
    lv_draw_buf_t* db = lv_draw_buf_create(5, 3, fc.cf, 0);
    ASSERT_NE(db, nullptr);
    if(fc.premultiplied)
        lv_draw_buf_set_flag(db, LV_IMAGE_FLAGS_PREMULTIPLIED);
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_draw_buf(c, db);
    lv_canvas_fill_bg(c, lv_color_hex(0xC08040), fc.opa);
    const size_t n = fc.pixel.size();
    // Rows must be packed without padding, because the loops below treat the 15 pixels as one
    // continuous run.
    ASSERT_EQ(db->header.stride, 5 * n);
    for(size_t i = 0; i < 15; i++)
        ASSERT_EQ(std::vector<uint8_t>(db->data + i * n, db->data + (i + 1) * n), fc.pixel)
            << "pixel " << i;
    // A null area clears the whole buffer.
    lv_draw_buf_clear(db, nullptr);
    for(size_t i = 0; i < 15 * n; i++)
        ASSERT_EQ(db->data[i], 0);
    // The canvas goes first, since it still refers to the buffer.
    lv_obj_delete(c);
    lv_draw_buf_destroy(db);
}

// L8 weighs red, green and blue by 77, 151 and 28 out of 256: (14784 + 19328 + 1792) >> 8 = 140.
// Premultiplied at opacity 100, the bytes 0x40, 0x80 and 0xC0 become 25, 50 and 75.
INSTANTIATE_TEST_SUITE_P(
    Formats, CanvasFill,
    ::testing::Values(
        FillCase{"Rgb888", LV_COLOR_FORMAT_RGB888, false, 255, {0x40, 0x80, 0xC0}},
        FillCase{"L8",
                 LV_COLOR_FORMAT_L8,
                 false,
                 255,
                 {uint8_t((77 * 0xC0 + 151 * 0x80 + 28 * 0x40) >> 8)}},
        FillCase{"Argb8888", LV_COLOR_FORMAT_ARGB8888, false, 100, {0x40, 0x80, 0xC0, 100}},
        FillCase{"Argb8888Premultiplied",
                 LV_COLOR_FORMAT_ARGB8888,
                 true,
                 100,
                 {uint8_t((0x40 * 100 + 127) / 255), uint8_t((0x80 * 100 + 127) / 255),
                  uint8_t((0xC0 * 100 + 127) / 255), 100}}),
    [](const ::testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

// A rectangle drawn on a layer: a border in one colour and a half-opaque
// fill over random content, against a reference worked out here.
TEST_F(CanvasTest, RectangleOnALayerMatchesTheReference) {
    const int w = 16, h = 12;
    lv_draw_buf_t* db = lv_draw_buf_create(w, h, LV_COLOR_FORMAT_RGB888, 0);
    // A fixed seed gives the same background on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for(uint32_t i = 0; i < db->data_size; i++)
        db->data[i] = uint8_t(rng());
    // Copied before anything is drawn, so the reference blends over the same background as the
    // library.
    std::vector<uint8_t> ref(db->data, db->data + db->data_size);
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_draw_buf(c, db);

    const int x = 3, y = 2, rw = 9, rh = 7, bw = 2;
    const uint8_t border[3] = {0x11, 0x22, 0xEE}; // B, G, R of 0xEE2211
    const uint8_t fill[3] = {0x90, 0xF0, 0x05};   // B, G, R of 0x05F090
    for(int py = y; py < y + rh; py++) {
        for(int px = x; px < x + rw; px++) {
            uint8_t* p = &ref[size_t(py * w + px) * 3];
            // The border lies inside the rectangle: with 2 pixels on each side, 9 x 7 leaves a 5 x
            // 3 interior for the fill.
            bool edge = px < x + bw || px >= x + rw - bw || py < y + bw || py >= y + rh - bw;
            // The border is opaque and replaces the background. The fill blends: 240 over 100 at
            // opacity 128 gives (30720 + 12700 + 127) / 255 = 170.
            for(int i = 0; i < 3; i++)
                p[i] = edge ? border[i] : mix(fill[i], p[i], 128);
        }
    }

    lv_layer_t layer;
    lv_canvas_init_layer(c, &layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.radius = 0;
    d.bg_color = lv_color_hex(0x05F090);
    d.bg_opa = 128;
    d.border_color = lv_color_hex(0xEE2211);
    d.border_width = bw;
    d.border_opa = LV_OPA_COVER;
    // Area ends are inclusive, hence the -1: columns 3 to 11 and rows 2 to 8.
    lv_area_t a{x, y, x + rw - 1, y + rh - 1};
    lv_draw_rect(&layer, &d, &a);
    // outside the canvas: clipped
    lv_area_t out{w - 2, h - 2, w + 5, h + 5};
    // The descriptor is reused after the first draw call, which must already have taken its own
    // values from it.
    d.bg_opa = LV_OPA_COVER;
    d.border_width = 0;
    lv_draw_rect(&layer, &d, &out);
    for(int py = h - 2; py < h; py++)
        for(int px = w - 2; px < w; px++)
            std::memcpy(&ref[size_t(py * w + px) * 3], fill, 3);
    // The layer has to be finished before the buffer is compared.
    lv_canvas_finish_layer(c, &layer);
    EXPECT_EQ(layer.impl, nullptr);
    // Counts all differing bytes, so a failure shows how far off the picture is.
    int bad = 0;
    for(size_t i = 0; i < ref.size(); i++)
        bad += ref[i] != db->data[i];
    EXPECT_EQ(bad, 0);
    lv_obj_delete(c);
    lv_draw_buf_destroy(db);
}

TEST_F(CanvasTest, LayerOnAnL8CanvasDrawsGreys) {
    lv_draw_buf_t* db = lv_draw_buf_create(4, 4, LV_COLOR_FORMAT_L8, 0);
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_draw_buf(c, db);
    lv_layer_t layer;
    lv_canvas_init_layer(c, &layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_color_hex(0xFF0000);
    lv_area_t a{1, 1, 2, 2};
    lv_draw_rect(&layer, &d, &a);
    lv_canvas_finish_layer(c, &layer);
    // Pure red keeps only the red weight: 77 * 255 >> 8 = 76.
    const uint8_t g = uint8_t((77 * 255) >> 8);
    // The inclusive area from (1, 1) to (2, 2) covers the middle four pixels and the rest stay at
    // zero.
    const uint8_t want[16] = {0, 0, 0, 0, 0, g, g, 0, 0, g, g, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(db->data, want, 16), 0);
    lv_obj_delete(c);
    lv_draw_buf_destroy(db);
}

TEST_F(CanvasTest, PremultipliedCanvasShowsOverWhatIsBelow) {
    lv_draw_buf_t* db = lv_draw_buf_create(2, 1, LV_COLOR_FORMAT_ARGB8888, 0);
    lv_draw_buf_set_flag(db, LV_IMAGE_FLAGS_PREMULTIPLIED);
    // pixel 0: white at alpha 255; pixel 1: transparent
    const uint8_t px[8] = {255, 255, 255, 255, 0, 0, 0, 0};
    std::memcpy(db->data, px, 8);
    // A blue screen below tells a transparent pixel from one drawn black.
    lv_obj_set_style_bg_color(lv_screen_active(), lv_color_hex(0x0000FF), 0);
    lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_draw_buf(c, db);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(1, 0), (Rgb{0, 0, 255}));
    lv_color32_t p = lv_canvas_get_px(c, 0, 0);
    EXPECT_EQ(p.alpha, 255);
    lv_obj_delete(c);
    lv_draw_buf_destroy(db);
}

TEST_F(CanvasTest, PremultipliedFlagSetAfterBindingIsHonoured) {
    // Bytes are in B, G, R, A order.
    std::vector<uint8_t> buf = {0, 0, 128, 128}; // red 255 at alpha 128, premultiplied
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_canvas_set_buffer(c, buf.data(), 1, 1, LV_COLOR_FORMAT_ARGB8888);
    lv_refr_now(td.disp);
    // Taken as straight alpha, red 128 is scaled once more by its alpha: 128 * 128 / 255 is about
    // 64 over black.
    EXPECT_EQ(td.rgb(0, 0), (Rgb{64, 0, 0})); // read as straight alpha
    // The flag changes how the same bytes are read, so red must now be added as it stands, giving
    // 128. The invalidation below makes the refresh draw the canvas again.
    lv_draw_buf_set_flag(lv_canvas_get_draw_buf(c), LV_IMAGE_FLAGS_PREMULTIPLIED);
    lv_obj_invalidate(c);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(0, 0), (Rgb{128, 0, 0}));
}

TEST_F(CanvasTest, DrawingOnAClosedOrUnopenedLayerDoesNothing) {
    lv_obj_t* c = lv_canvas_create(lv_screen_active());
    lv_layer_t layer;
    // Opening a layer on a canvas without a buffer must leave impl null, and the draw and finish
    // calls that follow must accept such a layer.
    lv_canvas_init_layer(c, &layer); // no buffer yet
    EXPECT_EQ(layer.impl, nullptr);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_area_t a{0, 0, 3, 3};
    lv_draw_rect(&layer, &d, &a);
    lv_canvas_finish_layer(c, &layer);
    std::vector<uint8_t> buf(4 * 4 * 3, 0);
    lv_canvas_set_buffer(c, buf.data(), 4, 4, LV_COLOR_FORMAT_RGB888);
    // Opened and closed with nothing drawn, so the layer once belonged to a real buffer when the
    // late draw call arrives.
    lv_canvas_init_layer(c, &layer);
    lv_canvas_finish_layer(c, &layer);
    lv_draw_rect(&layer, &d, &a); // after finishing
    // All 48 bytes must still be zero.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), long(buf.size()));
}

bool g_seen_refreshing = false;
void probe_flush(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    // Sampled inside the flush, because by the time lv_refr_now returns the refresh is over.
    g_seen_refreshing = lv_display_is_refreshing(disp);
    // The display waits for this signal after each flush, so leaving it out would stall the
    // refresh.
    lv_display_flush_ready(disp);
}

TEST_F(CanvasTest, DisplayTellsWhetherItIsRefreshing) {
    EXPECT_FALSE(lv_display_is_refreshing(td.disp));
    lv_display_set_flush_cb(td.disp, probe_flush);
    lv_obj_invalidate(lv_screen_active());
    lv_refr_now(td.disp);
    EXPECT_TRUE(g_seen_refreshing);
    EXPECT_FALSE(lv_display_is_refreshing(td.disp));
}

// The transition mask: a widget played with Multiply whose canvas child
// holds the frame; every pixel becomes the product with what is below.
TEST_F(CanvasTest, CanvasChildOfAMultiplyWidgetMasksWhatIsBelow) {
    lv_obj_set_style_bg_color(lv_screen_active(), lv_color_hex(0xC08040), 0);
    lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
    lv_obj_t* w = lv_obj_create(lv_screen_active());
    // Removes default padding, border and background, which would shift the canvas or enter the
    // product.
    lv_obj_remove_style_all(w);
    // The widget takes its size from its child, so it covers the same 72 x 16 pixels as the
    // canvas.
    lv_obj_set_size(w, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_blend_mode(w, LV_BLEND_MODE_MULTIPLY, 0);
    std::vector<uint8_t> buf(72 * 16 * 3);
    std::mt19937 rng(11);
    for(uint8_t& b : buf)
        b = uint8_t(rng());
    lv_obj_t* c = lv_canvas_create(w);
    lv_canvas_set_buffer(c, buf.data(), 72, 16, LV_COLOR_FORMAT_RGB888);
    lv_refr_now(td.disp);
    auto mul = [](uint32_t a, uint32_t b) { return uint8_t((a * b + 127) / 255); };
    int bad = 0;
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 72; x++) {
            // The buffer holds B, G, R while Rgb lists red first, so the bytes are taken in
            // reverse. A red of 200 over 0xC0 gives (200 * 192 + 127) / 255 = 151.
            const uint8_t* p = &buf[size_t(y * 72 + x) * 3];
            bad += !(td.rgb(x, y) == Rgb{mul(p[2], 0xC0), mul(p[1], 0x80), mul(p[0], 0x40)});
        }
    EXPECT_EQ(bad, 0);
}

/* ---------------- Bar ---------------- */

class BarTest : public CanvasTest {
  protected:
    lv_obj_t* bar = nullptr;
    void SetUp() override {
        CanvasTest::SetUp();
        bar = lv_bar_create(lv_screen_active());
        lv_obj_set_pos(bar, 2, 3);
        // With the padding of 1 set below, 52 x 8 leaves a content area of 50 x 6: columns 3 to 52
        // and rows 4 to 9 of the display.
        lv_obj_set_size(bar, 52, 8);
        lv_obj_set_style_bg_color(bar, lv_color_hex(0x303030), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_pad_all(bar, 1, LV_PART_MAIN);
        lv_obj_set_style_bg_color(bar, lv_color_hex(0xFFFFFF), LV_PART_INDICATOR);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    }
    // Columns of the bar's middle row that show the indicator.
    int lit_columns() {
        // Refreshes first, so the count reflects the value just set.
        lv_refr_now(td.disp);
        int n = 0;
        // Scans the full display width, so indicator pixels outside the bar would be counted too.
        // Row 6 lies within the content rows.
        for(int x = 0; x < td.w; x++)
            n += td.rgb(x, 6) == (Rgb{255, 255, 255});
        return n;
    }
};

TEST_F(BarTest, IndicatorCoversItsShareOfTheContentArea) {
    struct Case {
        int32_t min, max, value;
        int32_t got_value;
        int lit;
    };
    // content area 50 pixels wide
    const Case cases[] = {
        {0, 100, 0, 0, 0},  {0, 100, 50, 50, 25}, {0, 100, 100, 100, 50}, {0, 100, 130, 100, 50},
        {0, 100, -4, 0, 0}, {0, 200, 20, 20, 5},  {-50, 50, 0, 0, 25},    {100, 0, 75, 75, 37},
    };
    for(const Case& c : cases) {
        lv_bar_set_range(bar, c.min, c.max);
        // Animation is asked for, yet the value and the width must be final at the very next
        // refresh.
        lv_bar_set_value(bar, c.value, LV_ANIM_ON);
        EXPECT_EQ(lv_bar_get_value(bar), c.got_value) << c.min << ".." << c.max << " " << c.value;
        EXPECT_EQ(lit_columns(), c.lit) << c.min << ".." << c.max << " " << c.value;
    }
    // The last case set the range as 100 to 0, and it must read back in ascending order.
    EXPECT_EQ(lv_bar_get_min_value(bar), 0);
    EXPECT_EQ(lv_bar_get_max_value(bar), 100);
    // the indicator starts at the content area's left edge, rows 1..6 of the bar
    lv_bar_set_value(bar, 10, LV_ANIM_OFF);
    lv_refr_now(td.disp);
    // Value 10 lights five columns, 3 to 7. The points checked are two opposite corners of that
    // block and its neighbours to the left, above and right.
    EXPECT_EQ(td.rgb(3, 4), (Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(7, 9), (Rgb{255, 255, 255}));
    EXPECT_EQ(td.rgb(2, 4), (Rgb{0x30, 0x30, 0x30}));
    EXPECT_EQ(td.rgb(3, 3), (Rgb{0x30, 0x30, 0x30}));
    EXPECT_EQ(td.rgb(8, 4), (Rgb{0x30, 0x30, 0x30}));
}

TEST_F(BarTest, BarInsideAnImageDrawsOverIt) {
    static const uint8_t px[] = {0x00, 0x00, 0xFF}; // one red pixel, B, G, R
    static lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = 1;
    dsc.header.h = 1;
    dsc.data = px;
    dsc.data_size = 3;
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, &dsc);
    // A scale of 256 is the natural size, so this enlarges the single pixel ten times.
    lv_image_set_scale(img, 256 * 10);
    lv_obj_set_pos(img, 60, 0);
    lv_obj_t* b = lv_bar_create(img);
    lv_obj_set_size(b, 4, 4);
    lv_obj_set_pos(b, 2, 2);
    lv_obj_set_style_bg_color(b, lv_color_hex(0x00FF00), LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
    // A new bar's range is 0 to 100, so this fills it completely.
    lv_bar_set_value(b, 100, LV_ANIM_OFF);
    lv_refr_now(td.disp);
    EXPECT_EQ(td.rgb(60, 0), (Rgb{255, 0, 0}));
    // The bar is placed relative to the image, from (62, 2) to (65, 5), so this point must show
    // the bar and not the red below it.
    EXPECT_EQ(td.rgb(63, 3), (Rgb{0, 255, 0}));
}

} // namespace
