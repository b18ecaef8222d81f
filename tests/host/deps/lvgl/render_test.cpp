// Rendering against expectations drawn by the test from each feature's
// definition, hand-made pictures and pixel probes; plus the refresh and
// flush cycle of a display.
#include "lvgl_fixture.hpp"

#include <cmath>
#include <string>
#include <vector>

using lvtest::LvglTest;
using lvtest::Rgb;
using lvtest::run_for;

namespace {

// Renders small scenes into a 24 x 16 RGB888 frame and compares them with pictures or colours that
// the test computes on its own. Most scenes are built with rect(), drawn at once by refresh() and
// then probed by pixel or compared whole through expect_frame(). The free helpers mixch() and
// inside_rounded() supply the arithmetic and geometry for the expected values, independently of
// the renderer. Later tests cover the refresh cycle: when a flush happens, which buffer it
// receives and how its completion is awaited. Further fixtures and tests cover L8 output, two
// displays side by side and colour mixing.
class RenderTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(24, 16, LV_COLOR_FORMAT_RGB888);
    }
    // Builds an opaque, borderless box. Removing the styles first means that only what is set here
    // affects the pixels. The position is relative to the parent's content area, so a border on
    // the parent shifts it.
    static lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h,
                          uint32_t color) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        return o;
    }
    // Draws immediately, without waiting for the refresh timer.
    void refresh() {
        lv_refr_now(td.disp);
    }
    // Pixels are listed row by row, so index i is y * w + x. expect_frame(), blank() and put()
    // rely on the same order.
    std::vector<Rgb> frame() const {
        std::vector<Rgb> f;
        for(int y = 0; y < td.h; y++)
            for(int x = 0; x < td.w; x++)
                f.push_back(td.rgb(x, y));
        return f;
    }
    // Compares the whole frame; on a difference writes both as PNG files.
    // Masked areas (content that may change) are not compared.
    void expect_frame(const std::vector<Rgb>& expected, const std::string& name,
                      const std::vector<lv_area_t>& masks = {}) {
        std::vector<Rgb> got = frame();
        int bad = 0;
        for(size_t i = 0; i < got.size(); i++) {
            // Turns the index back into a position: with a width of 24, index 50 is column 2 of
            // row 2.
            lv_point_t p{int32_t(i) % td.w, int32_t(i) / td.w};
            bool masked = false;
            for(const lv_area_t& m : masks)
                masked |= lv_area_is_point_on(&m, &p, 0);
            if(!masked)
                bad += !(got[i] == expected[i]);
        }
        // The check is not fatal, so that the two pictures below are still written.
        EXPECT_EQ(bad, 0) << name << ": see " << name << "_actual.png and " << name
                          << "_expected.png";
        if(bad) {
            lvtest::dump_png(name + "_actual", td.w, td.h, got);
            lvtest::dump_png(name + "_expected", td.w, td.h, expected);
        }
    }
    std::vector<Rgb> blank(Rgb c = {0, 0, 0}) const {
        return std::vector<Rgb>(size_t(td.w * td.h), c);
    }
    // Positions outside the frame are ignored, which lets callers draw shapes that reach over the
    // edge.
    void put(std::vector<Rgb>& f, int x, int y, Rgb c) const {
        if(x >= 0 && y >= 0 && x < td.w && y < td.h)
            f[size_t(y * td.w + x)] = c;
    }
};

Rgb rgb(uint32_t c) {
    return Rgb{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
}
// m is the share of a out of 255, and adding 127 rounds to the nearest value. For example,
// mixch(255, 0, 128) is 32767 / 255 = 128 and mixch(0, 255, 128) is 32512 / 255 = 127.
uint8_t mixch(int a, int b, int m) {
    return uint8_t((a * m + b * (255 - m) + 127) / 255);
}

// Geometric definition of a rounded rectangle: a pixel belongs to it when its
// centre lies inside, corners being quarter circles of radius r.
bool inside_rounded(int px, int py, int x, int y, int w, int h, int r) {
    // The radius is limited to half the shorter side. For a 20 x 11 box LV_RADIUS_CIRCLE therefore
    // becomes 5, the same shape as an explicit 5.
    r = std::min(r, std::min(w, h) / 2);
    double cx = px + 0.5, cy = py + 0.5;
    if(cx < x || cx > x + w || cy < y || cy > y + h)
        return false;
    // Finds the nearest point of the rectangle shrunk by r. Along the straight sides the distance
    // to it is at most r, so only corner pixels can fall out. With the box at (1, 2) and r = 3,
    // the first pixel's centre (1.5, 2.5) is measured from (4, 5): 6.25 + 6.25 = 12.5 exceeds 9,
    // so it is outside. With r = 1 the sum is 0.5, and no pixel is cut.
    double nx = std::clamp(cx, double(x + r), double(x + w - r));
    double ny = std::clamp(cy, double(y + r), double(y + h - r));
    return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= double(r) * r + 1e-9;
}

TEST_F(RenderTest, RoundedRectangleWithBorderHandDrawn) {
    lv_obj_t* o = rect(lv_screen_active(), 2, 3, 6, 6, 0x0000FF);
    lv_obj_set_style_radius(o, 2, 0);
    lv_obj_set_style_border_width(o, 1, 0);
    lv_obj_set_style_border_color(o, lv_color_hex(0xFFFF00), 0);
    refresh();
    // With radius 2 only the outermost corner pixels are cut: their centre is 1.5 away in both
    // directions, and 4.5 exceeds 4. The dots stay black in the expected frame, so the corners are
    // compared too.
    const char* art[] = {
        ".BBBB.", "BIIIIB", "BIIIIB", "BIIIIB", "BIIIIB", ".BBBB.",
    };
    std::vector<Rgb> exp = blank();
    for(int y = 0; y < 6; y++)
        for(int x = 0; x < 6; x++) {
            char c = art[y][x];
            if(c == 'B')
                put(exp, 2 + x, 3 + y, rgb(0xFFFF00));
            if(c == 'I')
                put(exp, 2 + x, 3 + y, rgb(0x0000FF));
        }
    expect_frame(exp, "rounded_border");
}

TEST_F(RenderTest, FrameAroundChangingContentWithAMask) {
    // A bordered panel whose inside shows a counter that changes: the
    // panel is compared exactly, the counter's area is masked.
    lv_obj_t* panel = rect(lv_screen_active(), 1, 1, 22, 14, 0x202020);
    lv_obj_set_style_border_width(panel, 1, 0);
    lv_obj_set_style_border_color(panel, lv_color_hex(0xFFFFFF), 0);
    lv_obj_t* counter = rect(panel, 4, 4, 10, 4, 0x00FF00);
    // The counter is deliberately absent from the expected frame; its pixels differ in each pass
    // and are covered by the mask.
    std::vector<Rgb> exp = blank();
    for(int y = 1; y < 15; y++)
        for(int x = 1; x < 23; x++) {
            bool edge = x == 1 || x == 22 || y == 1 || y == 14;
            put(exp, x, y, edge ? rgb(0xFFFFFF) : rgb(0x202020));
        }
    // Content sits inside the border: panel x 1 + border 1 + child x 4.
    lv_area_t mask{6, 6, 15, 9};
    // The mask's bounds are inclusive: 6 + 10 - 1 = 15 across and 6 + 4 - 1 = 9 down. One expected
    // frame thus serves all three colours.
    for(uint32_t c : {0x00FF00u, 0xFF0000u, 0x0000FFu}) {
        lv_obj_set_style_bg_color(counter, lv_color_hex(c), 0);
        refresh();
        expect_frame(exp, "masked", {mask});
        // The mask hides the counter from the comparison, so this probe shows that it really was
        // redrawn.
        EXPECT_EQ(td.rgb(6, 6), rgb(c));
    }
}

TEST_F(RenderTest, RadiusTableAgainstTheGeometricDefinition) {
    for(int r : {0, 1, 3, 5, LV_RADIUS_CIRCLE}) {
        // The previous box has the same colour and would fill the corners that the next radius
        // cuts away.
        lv_obj_clean(lv_screen_active());
        lv_obj_t* o = rect(lv_screen_active(), 1, 2, 20, 11, 0x00FF00);
        lv_obj_set_style_radius(o, r, 0);
        refresh();
        std::vector<Rgb> exp = blank();
        for(int y = 0; y < td.h; y++)
            for(int x = 0; x < td.w; x++)
                if(inside_rounded(x, y, 1, 2, 20, 11, r))
                    put(exp, x, y, rgb(0x00FF00));
        expect_frame(exp, "radius_" + std::to_string(r));
    }
}

TEST_F(RenderTest, OpacityMixesWithWhatIsBelow) {
    rect(lv_screen_active(), 0, 0, 24, 16, 0x0000FF);
    lv_obj_t* top = rect(lv_screen_active(), 4, 4, 4, 4, 0xFF0000);
    lv_obj_set_style_bg_opa(top, 128, 0);
    // Object opacity scales the whole object and its children.
    lv_obj_t* faded = rect(lv_screen_active(), 12, 4, 8, 8, 0x00FF00);
    lv_obj_set_style_opa(faded, 128, 0);
    lv_obj_t* child = rect(faded, 2, 2, 2, 2, 0xFFFFFF);
    (void)child;
    refresh();
    // Red at 128 over blue gives (128, 0, 127) by the rounding of mixch().
    EXPECT_EQ(td.rgb(5, 5), (Rgb{mixch(255, 0, 128), 0, mixch(0, 255, 128)}));
    EXPECT_EQ(td.rgb(0, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(td.rgb(13, 5), (Rgb{0, mixch(255, 0, 128), mixch(0, 255, 128)}));
    // The child inherits the parent's fading: white at 128 over green at 128.
    uint8_t g = mixch(255, 0, 128);
    uint8_t b = mixch(0, 255, 128);
    EXPECT_EQ(td.rgb(14, 6), (Rgb{mixch(255, 0, 128), mixch(255, g, 128), mixch(255, b, 128)}));
}

TEST_F(RenderTest, HorizontalGradientRunsFromBgToGradColour) {
    lv_obj_t* o = rect(lv_screen_active(), 0, 0, 11, 3, 0x104224);
    lv_obj_set_style_bg_grad_color(o, lv_color_hex(0x16A34A), 0);
    lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_HOR, 0);
    refresh();
    Rgb from = rgb(0x104224), to = rgb(0x16A34A);
    for(int x = 0; x < 11; x++) {
        // Dividing by width - 1 makes the last column reach exactly 255. In column 5 the share is
        // 127, so red goes from 16 to 19 on its way to 22.
        int m = x * 255 / 10; // share of the end colour
        Rgb exp{mixch(to.r, from.r, m), mixch(to.g, from.g, m), mixch(to.b, from.b, m)};
        EXPECT_EQ(td.rgb(x, 1), exp) << "column " << x;
    }
    EXPECT_EQ(td.rgb(0, 0), from);
    EXPECT_EQ(td.rgb(10, 2), to);
}

TEST_F(RenderTest, GradientStopsHoldTheEndColoursOutside) {
    lv_obj_t* o = rect(lv_screen_active(), 0, 0, 11, 1, 0x000000);
    lv_obj_set_style_bg_grad_color(o, lv_color_hex(0xFF0000), 0);
    lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_bg_main_stop(o, 51, 0);  // 20 %
    lv_obj_set_style_bg_grad_stop(o, 204, 0); // 80 %
    refresh();
    for(int x = 0; x < 11; x++) {
        int frac = x * 255 / 10;
        // Between the stops the share is stretched to the full range. Column 2 lies at 51 and
        // still has 0, column 5 lies at 127 and gets 76 * 255 / 153 = 126, and column 8 reaches
        // 204 and holds 255.
        int m = frac <= 51 ? 0 : frac >= 204 ? 255 : (frac - 51) * 255 / (204 - 51);
        EXPECT_EQ(td.rgb(x, 0).r, mixch(255, 0, m)) << "column " << x;
    }
}

TEST_F(RenderTest, BlendModesCompositeTheWholeSubtree) {
    // The parent draws nothing itself: its child is the content that is
    // blended, as with a widget whose canvas child draws.
    const Rgb below{200, 100, 50}, src{100, 150, 30};
    struct Case {
        lv_blend_mode_t mode;
        Rgb expected;
    } cases[] = {
        {LV_BLEND_MODE_NORMAL, src},
        {LV_BLEND_MODE_ADDITIVE, {255, 250, 80}},
        {LV_BLEND_MODE_SUBTRACTIVE, {100, 0, 20}},
        {LV_BLEND_MODE_MULTIPLY, {78, 59, 6}},
        {LV_BLEND_MODE_DIFFERENCE, {100, 50, 20}},
    };
    for(const Case& c : cases) {
        lv_obj_clean(lv_screen_active());
        rect(lv_screen_active(), 0, 0, 24, 16, 0xC86432);
        lv_obj_t* holder = lv_obj_create(lv_screen_active());
        lv_obj_remove_style_all(holder);
        lv_obj_set_pos(holder, 2, 2);
        lv_obj_set_size(holder, 10, 10);
        lv_obj_set_style_blend_mode(holder, c.mode, 0);
        rect(holder, 1, 1, 4, 4, 0x64961E);
        refresh();
        // The child covers 3 to 6 on both axes, the holder 2 to 11. The three probes therefore hit
        // blended content, the holder's empty part and the area outside it; the empty part must
        // stay as it was even in the multiply mode.
        EXPECT_EQ(td.rgb(4, 4), c.expected) << "mode " << c.mode;
        EXPECT_EQ(td.rgb(10, 10), below) << "transparent part, mode " << c.mode;
        EXPECT_EQ(td.rgb(0, 0), below);
    }
}

TEST_F(RenderTest, MultiplyByWhiteKeepsAndByBlackClears) {
    rect(lv_screen_active(), 0, 0, 24, 16, 0x5A3C1E);
    // The holder draws nothing itself. Its white and black halves are composed first and then
    // multiplied as one layer with the box below.
    lv_obj_t* mask = lv_obj_create(lv_screen_active());
    lv_obj_remove_style_all(mask);
    lv_obj_set_size(mask, 24, 16);
    lv_obj_set_style_blend_mode(mask, LV_BLEND_MODE_MULTIPLY, 0);
    rect(mask, 0, 0, 12, 16, 0xFFFFFF);
    rect(mask, 12, 0, 12, 16, 0x000000);
    refresh();
    EXPECT_EQ(td.rgb(3, 3), rgb(0x5A3C1E));
    EXPECT_EQ(td.rgb(20, 3), rgb(0x000000));
}

TEST_F(RenderTest, ChildrenAreClippedToTheirParentAndToClippedCorners) {
    lv_obj_t* p = rect(lv_screen_active(), 4, 4, 8, 8, 0x000080);
    // The child would cover 2 to 21 on the screen, more than the parent's 4 to 11 on every side,
    // so the probes next to the parent's edges show the clipping.
    rect(p, -2, -2, 20, 20, 0xFF8000);
    refresh();
    EXPECT_EQ(td.rgb(4, 4), rgb(0xFF8000));
    EXPECT_EQ(td.rgb(3, 4), rgb(0));
    EXPECT_EQ(td.rgb(12, 11), rgb(0));
    EXPECT_EQ(td.rgb(11, 11), rgb(0xFF8000));

    lv_obj_add_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    refresh();
    EXPECT_EQ(td.rgb(3, 4), rgb(0xFF8000));
    EXPECT_EQ(td.rgb(17, 17 - 4), rgb(0xFF8000));
    // Overflow is switched off again so that the child is bound to the parent for the corner test.
    lv_obj_remove_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE);

    lv_obj_set_style_radius(p, 3, 0);
    lv_obj_set_style_clip_corner(p, true, 0);
    refresh();
    // The parent's own blue does not appear, since the opaque child covers all of it; what is left
    // is the rounded outline in the child's colour.
    std::vector<Rgb> exp = blank();
    for(int y = 4; y < 12; y++)
        for(int x = 4; x < 12; x++)
            if(inside_rounded(x, y, 4, 4, 8, 8, 3))
                put(exp, x, y, rgb(0xFF8000));
    expect_frame(exp, "clip_corner");
}

TEST_F(RenderTest, DrawEventsGiveTheLayerClippedToTheObject) {
    lv_obj_t* o = rect(lv_screen_active(), 2, 2, 6, 6, 0x000080);
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            lv_layer_t* layer = lv_event_get_layer(e);
            // A failure here leaves only the callback, not the test, and keeps the drawing below
            // from using a null layer.
            ASSERT_NE(layer, nullptr);
            lv_draw_rect_dsc_t d;
            lv_draw_rect_dsc_init(&d);
            d.bg_color = lv_color_hex(0x00FF00);
            d.border_width = 1;
            d.border_color = lv_color_hex(0xFF0000);
            // The coordinates are absolute and inclusive, so this is a 5 x 5 box whose right
            // border is column 4. Its top and left borders lie outside the object, which starts at
            // (2, 2), and are cut off.
            lv_area_t a{0, 0, 4, 4}; // reaches outside the object
            lv_draw_rect(layer, &d, &a);
        },
        LV_EVENT_DRAW_MAIN, nullptr);
    refresh();
    EXPECT_EQ(td.rgb(1, 1), rgb(0));        // clipped away
    EXPECT_EQ(td.rgb(2, 2), rgb(0x00FF00)); // inside both
    EXPECT_EQ(td.rgb(4, 2), rgb(0xFF0000)); // the border's right column
    EXPECT_EQ(td.rgb(5, 5), rgb(0x000080));
}

TEST_F(RenderTest, RootsStackBottomScreenTopSystem) {
    lv_obj_t* roots[] = {lv_display_get_layer_bottom(td.disp),
                         lv_display_get_screen_active(td.disp), lv_display_get_layer_top(td.disp),
                         lv_display_get_layer_sys(td.disp)};
    uint32_t colors[] = {0x110000, 0x002200, 0x000033, 0x444444};
    lv_obj_t* objs[4];
    for(int i = 0; i < 4; i++)
        objs[i] = rect(roots[i], 0, 0, 4, 4, colors[i]);
    // Starts with the topmost root and hides one box per pass, so each pass uncovers the root
    // directly below it.
    for(int shown = 3; shown >= 0; shown--) {
        refresh();
        EXPECT_EQ(td.rgb(1, 1), rgb(colors[shown])) << "root " << shown;
        lv_obj_add_flag(objs[shown], LV_OBJ_FLAG_HIDDEN);
    }
    // Empty layers are transparent; with nothing at all the frame is black.
    refresh();
    EXPECT_EQ(td.rgb(1, 1), rgb(0));
}

TEST_F(RenderTest, FrameIsStoredBlueGreenRed) {
    rect(lv_screen_active(), 0, 0, 1, 1, 0x123456);
    refresh();
    // The lowest byte of the colour, blue, comes first in memory.
    EXPECT_EQ(td.buf[0], 0x56);
    EXPECT_EQ(td.buf[1], 0x34);
    EXPECT_EQ(td.buf[2], 0x12);
}

TEST_F(RenderTest, RefreshFlushesTheWholeBufferOnlyWhenSomethingChanged) {
    static lv_display_t* seen_disp;
    static uint8_t* seen_map;
    static lv_area_t seen_area;
    // This replaces the fixture's callback, so it has to keep the flush count itself and report
    // completion; without the report the next refresh would wait for it.
    lv_display_set_flush_cb(td.disp, [](lv_display_t* d, const lv_area_t* a, uint8_t* px) {
        seen_disp = d;
        seen_map = px;
        seen_area = *a;
        static_cast<lvtest::TestDisplay*>(lv_display_get_user_data(d))->flushes++;
        lv_display_flush_ready(d);
    });
    run_for(20);
    EXPECT_EQ(td.flushes, 1); // the first frame
    EXPECT_EQ(seen_disp, td.disp);
    EXPECT_EQ(seen_map, td.buf.data());
    EXPECT_EQ(lv_display_get_buf_active(td.disp)->data, td.buf.data());
    EXPECT_EQ((std::vector<int32_t>{seen_area.x1, seen_area.y1, seen_area.x2, seen_area.y2}),
              (std::vector<int32_t>{0, 0, 23, 15}));
    // Several refresh periods pass without a change, and no flush may follow.
    run_for(100);
    EXPECT_EQ(td.flushes, 1); // nothing changed
    lv_obj_t* o = rect(lv_screen_active(), 0, 0, 2, 2, 0xFFFFFF);
    run_for(16);
    EXPECT_EQ(td.flushes, 2);
    lv_obj_set_style_bg_color(o, lv_color_hex(0xFF0000), 0);
    run_for(16);
    EXPECT_EQ(td.flushes, 3);
    EXPECT_EQ(td.rgb(0, 0), rgb(0xFF0000));
    // Marking the object dirty is enough for a new flush, even though no property changed.
    lv_obj_invalidate(o);
    run_for(16);
    EXPECT_EQ(td.flushes, 4);
}

TEST_F(RenderTest, TooSmallBufferIsRefusedNotOverrun) {
    // A full frame takes 24 * 16 * 3 = 1152 bytes. The fill value makes any write into these 10
    // bytes visible.
    std::vector<uint8_t> small(10, 0x5A);
    lv_display_set_buffers(td.disp, small.data(), nullptr, uint32_t(small.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    rect(lv_screen_active(), 0, 0, 24, 16, 0xFFFFFF);
    td.flushes = 0;
    lv_refr_now(td.disp);
    EXPECT_EQ(td.flushes, 0);
    EXPECT_EQ(lv_display_get_buf_active(td.disp), nullptr);
    for(uint8_t b : small)
        EXPECT_EQ(b, 0x5A);
}

TEST_F(LvglTest, BufferMayBeGivenBeforeTheColourFormat) {
    // One byte per pixel is just enough for L8 at this size. The buffer is handed over before the
    // format is known, so its size can only be judged once the format is set. The fill of 0x11
    // differs from the black that rendering must leave.
    std::vector<uint8_t> buf(160 * 80, 0x11);
    lv_display_t* d = lv_display_create(160, 80);
    static int flushes;
    flushes = 0;
    lv_display_set_flush_cb(d, [](lv_display_t* disp, const lv_area_t*, uint8_t*) {
        flushes++;
        lv_display_flush_ready(disp);
    });
    lv_display_set_buffers(d, buf.data(), nullptr, uint32_t(buf.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
    lv_refr_now(d);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(RenderTest, RefreshReadyEventEveryRefreshUntilRemoved) {
    static int ready;
    ready = 0;
    lv_event_cb_t cb = [](lv_event_t* e) {
        if(lv_event_get_code(e) == LV_EVENT_REFR_READY)
            ready++;
    };
    lv_display_add_event_cb(td.disp, cb, LV_EVENT_REFR_READY, &ready);
    // Five periods of 16 ms give five events although nothing changes after the first frame: the
    // event follows each refresh, not each flush.
    run_for(16 * 5);
    EXPECT_EQ(ready, 5);
    EXPECT_EQ(lv_display_remove_event_cb_with_user_data(td.disp, cb, &ready), 1u);
    run_for(16 * 5);
    EXPECT_EQ(ready, 5);
}

TEST_F(RenderTest, FlushReadyLaterIsWaitedForWithTheDelayHook) {
    static int delays;
    delays = 0;
    // This callback never reports completion, so lv_refr_now() has to wait, calling the delay hook
    // each time round. The third call reports it and ends the wait; if nothing did, the refresh
    // would not return.
    lv_display_set_flush_cb(td.disp, [](lv_display_t*, const lv_area_t*, uint8_t*) {});
    lv_delay_set_cb([](uint32_t) {
        if(++delays == 3)
            lv_display_flush_ready(lv_display_get_default());
    });
    lv_refr_now(td.disp);
    EXPECT_EQ(delays, 3);
}

// The GUI's set-up: a front RGB888 and a back L8 display, the back Main
// root narrower than its screen so that the right column stays free.
TEST_F(LvglTest, TwoDisplaysRenderIntoTheirOwnFramesAndTheBackMainRootClips) {
    lvtest::TestDisplay front, back;
    front.create(72, 16, LV_COLOR_FORMAT_RGB888);
    back.create(160, 80, LV_COLOR_FORMAT_L8);
    EXPECT_EQ(lv_display_get_default(), front.disp);
    lv_obj_t* back_scr = lv_display_get_screen_active(back.disp);
    lv_obj_t* main_root = lv_obj_create(back_scr);
    lv_obj_remove_style_all(main_root);
    // The root covers columns 0 to 147, while its child is 200 wide. Clipping must keep columns
    // 148 to 159 black down to row 69, where the system layer's box begins one row below.
    lv_obj_set_size(main_root, 160 - 12, 80);
    lv_obj_remove_flag(main_root, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_t* wide = lv_obj_create(main_root);
    lv_obj_remove_style_all(wide);
    lv_obj_set_size(wide, 200, 80);
    lv_obj_set_style_bg_opa(wide, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(wide, lv_color_white(), 0);
    lv_obj_t* sys = lv_obj_create(lv_display_get_layer_sys(back.disp));
    lv_obj_remove_style_all(sys);
    lv_obj_set_pos(sys, 150, 70);
    lv_obj_set_size(sys, 10, 10);
    lv_obj_set_style_bg_opa(sys, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(sys, lv_color_hex(0x808080), 0);
    lvtest::run_for(20);
    EXPECT_EQ(front.flushes, 1);
    EXPECT_EQ(back.flushes, 1);
    EXPECT_EQ(back.grey(147, 40), 255);
    for(int y = 0; y < 70; y++)
        for(int x = 148; x < 160; x++)
            ASSERT_EQ(back.grey(x, y), 0) << x << "," << y;
    EXPECT_EQ(back.grey(155, 75), 128); // the system layer covers the full width
    // Nothing drawn for the back display may show up in the front display's buffer.
    for(int i = 0; i < 72 * 16 * 3; i++)
        ASSERT_EQ(front.buf[size_t(i)], 0);
}

class L8RenderTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(16, 8, LV_COLOR_FORMAT_L8);
    }
};

TEST_F(L8RenderTest, ColoursBecomeTheirLuminanceGreysStayExact) {
    // The primaries follow from weights of 77, 151 and 28 in 256 with the fraction cut off: red is
    // 255 * 77 / 256 = 76.7, stored as 76, and blue 27.9, stored as 27. The weights add up to 256,
    // so a grey such as 128 comes back unchanged.
    struct Case {
        uint32_t color;
        uint8_t grey;
    } cases[] = {
        {0xFFFFFF, 255},  {0x000000, 0},  {0x808080, 128}, {0xAAAAAA, 0xAA},
        {0x444444, 0x44}, {0xFF0000, 76}, {0x00FF00, 150}, {0x0000FF, 27},
    };
    for(const Case& c : cases) {
        lv_obj_clean(lv_screen_active());
        lv_obj_t* o = lv_obj_create(lv_screen_active());
        lv_obj_remove_style_all(o);
        lv_obj_set_size(o, 4, 4);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(o, lv_color_hex(c.color), 0);
        lv_refr_now(td.disp);
        EXPECT_EQ(td.grey(1, 1), c.grey) << std::hex << c.color;
        // Lies outside the 4 x 4 box and stays black in every pass.
        EXPECT_EQ(td.grey(5, 5), 0);
    }
    EXPECT_EQ(lv_color_luminance(lv_color_hex(0x123456)),
              (0x12 * 77 + 0x34 * 151 + 0x56 * 28) >> 8);
}

TEST(ColorTest, MixAndDarken) {
    lv_color_t a = lv_color_hex(0xFF7778), b = lv_color_hex(0x333333);
    lv_color_t m = lv_color_mix(a, b, 255);
    // The mask leaves out the top byte, so only the three colour channels are compared.
    EXPECT_EQ(lv_color_to_u32(m) & 0xFFFFFF, 0xFF7778u);
    m = lv_color_mix(a, b, 0);
    EXPECT_EQ(lv_color_to_u32(m) & 0xFFFFFF, 0x333333u);
    m = lv_color_mix(a, b, 128);
    EXPECT_EQ(m.red, mixch(0xFF, 0x33, 128));
    EXPECT_EQ(m.green, mixch(0x77, 0x33, 128));
    // The level is the share of black: 200 at 160 becomes 200 * 95 / 255, rounded to 75, and 255
    // gives pure black.
    lv_color_t d = lv_color_darken(lv_color_hex(0xC8C8C8), 160);
    EXPECT_EQ(d.red, mixch(0, 0xC8, 160));
    EXPECT_EQ(lv_color_to_u32(lv_color_darken(a, 255)) & 0xFFFFFF, 0u);
}

} // namespace
