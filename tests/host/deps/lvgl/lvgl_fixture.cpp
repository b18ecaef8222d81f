/*
 * Runs LVGL against a simulated millisecond clock and in-memory displays. One counter feeds LVGL's
 * tick, its delays and the recorded flush times, so time moves only when code here adds to it.
 * SetUp has to run before a display is created, since it initialises LVGL and installs the clock.
 */
#include "lvgl_fixture.hpp"

#include <png.h>

#include <cstdio>

namespace lvtest {

namespace {
uint32_t g_tick = 0;
uint32_t tick_cb() {
    return g_tick;
}
// Adds the wait to the tick instead of sleeping, so a delay returns at once.
void delay_cb(uint32_t ms) {
    g_tick += ms;
}

// Copies no pixels, as direct mode has already drawn them into buf; reporting ready lets LVGL go
// on rendering.
void flush_cb(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    auto* td = static_cast<TestDisplay*>(lv_display_get_user_data(disp));
    td->flushes++;
    td->flush_ticks.push_back(g_tick);
    lv_display_flush_ready(disp);
}
} // namespace

uint32_t now() {
    return g_tick;
}
void advance(uint32_t ms) {
    g_tick += ms;
}

void run_for(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        // The tick moves first, so a timer due in 5 ms fires on the fifth pass.
        g_tick++;
        lv_timer_handler();
    }
}

void TestDisplay::create(int w_, int h_, lv_color_format_t cf_) {
    w = w_;
    h = h_;
    cf = cf_;
    // Full frame without row padding: 200 x 100 in RGB888 takes 60000 bytes.
    buf.assign(size_t(w) * size_t(h) * lv_color_format_get_size(cf), 0xA5);
    disp = lv_display_create(w, h);
    // flush_cb gets back to this object through the pointer, so it must not move while the display
    // is in use.
    lv_display_set_user_data(disp, this);
    lv_display_set_flush_cb(disp, flush_cb);
    lv_display_set_color_format(disp, cf);
    lv_display_set_buffers(disp, buf.data(), nullptr, uint32_t(buf.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
}

Rgb TestDisplay::rgb(int x, int y) const {
    const uint8_t* p = &buf[(size_t(y) * size_t(w) + size_t(x)) * 3];
    return Rgb{p[2], p[1], p[0]};
}

uint8_t TestDisplay::grey(int x, int y) const {
    return buf[size_t(y) * size_t(w) + size_t(x)];
}

void dump_png(const std::string& name, int w, int h, const std::vector<Rgb>& px) {
    std::string path = name + ".png";
    FILE* f = std::fopen(path.c_str(), "wb");
    if(!f)
        return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(w) * 3);
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            const Rgb& p = px[size_t(y) * size_t(w) + size_t(x)];
            row[size_t(x) * 3] = p.r;
            row[size_t(x) * 3 + 1] = p.g;
            row[size_t(x) * 3 + 2] = p.b;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void LvglTest::SetUp() {
    g_tick = 1000;
    lv_init();
    lv_tick_set_cb(tick_cb);
    lv_delay_set_cb(delay_cb);
}

void LvglTest::TearDown() {
    lv_deinit();
}

} // namespace lvtest
