/** @file board_view.h What a person sees of the board's two displays: the LED
 *  matrix's PWM drive as the eye sees it, the OLED's grey levels, fetched from
 *  the frame models through control lines, and the colours a terminal can show. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr unsigned kBoardViewFrontWidth = 72;
constexpr unsigned kBoardViewFrontHeight = 16;
constexpr unsigned kBoardViewOledWidth = 160;
constexpr unsigned kBoardViewOledHeight = 80;

struct BoardViewRgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const BoardViewRgb& other) const {
        return r == other.r && g == other.g && b == other.b;
    }
};

/** A picture of either display, row-major from the top left. */
struct BoardViewPicture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<BoardViewRgb> pixels;
    bool operator==(const BoardViewPicture& other) const {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
};

/** The light an LED gives is linear in its PWM duty and a screen's value is
 *  light to the power 1/2.2: value = round(255 * (pwm / 65535) ^ (1 / 2.2)). */
uint8_t board_view_led_value(uint16_t pwm);
/** An OLED grey level 0..15 as a screen value (level * 17). */
uint8_t board_view_oled_value(uint8_t level);

/** Sends one control line and returns its reply line. */
using BoardViewAsk = std::function<std::string(const std::string& line)>;

/** The front display as seen (all dark while its outputs or scan are off);
 *  false with `error` set when a reply is not what the frame model sends. */
bool board_view_read_front(const BoardViewAsk& ask, BoardViewPicture& picture, std::string& error);
/** The OLED in grey. */
bool board_view_read_oled(const BoardViewAsk& ask, BoardViewPicture& picture, std::string& error);

/** The xterm 256-colour index nearest to a colour (6x6x6 cube or grey ramp). */
uint8_t board_view_xterm256(BoardViewRgb colour);

/** A picture scaled by `up` (each pixel up x up) or shrunk by `down` (the mean of
 *  down x down pixels); one of the two is 1. */
BoardViewPicture board_view_scale(const BoardViewPicture& picture, unsigned up, unsigned down);

/** A terminal cell: the upper half block's colour over the lower one's. */
struct BoardViewCell {
    BoardViewRgb top, bottom;
    bool operator==(const BoardViewCell& other) const {
        return top == other.top && bottom == other.bottom;
    }
};

/** Two picture rows a cell row (an odd last row over black). */
std::vector<BoardViewCell> board_view_cells(const BoardViewPicture& picture);
