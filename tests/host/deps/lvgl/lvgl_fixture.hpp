// Shared set-up for the graphics layer tests: a controllable tick, displays
// whose flushes are recorded, and PNG dumps of frames that differ.
#pragma once

#include "lvgl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

uint32_t now();
void advance(uint32_t ms); // moves the tick only

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const {
        return r == o.r && g == o.g && b == o.b;
    }
};

// A display with its own full-frame buffer and a flush recorder.
struct TestDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> buf;
    int w = 0, h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;
    int flushes = 0;
    std::vector<uint32_t> flush_ticks;

    void create(int w, int h, lv_color_format_t cf);
    Rgb rgb(int x, int y) const;      // RGB888 frames (stored B, G, R)
    uint8_t grey(int x, int y) const; // L8 frames
};

// Runs the timer handler once per millisecond for ms milliseconds.
void run_for(uint32_t ms);

// Writes the frame and an expected image as PNG files next to the test
// binary, for a person to look at when a comparison fails.
void dump_png(const std::string& name, int w, int h, const std::vector<Rgb>& px);

class LvglTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace lvtest
