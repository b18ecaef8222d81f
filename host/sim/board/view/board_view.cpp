/*
 * Reads both displays as text replies, turns their values into 8-bit RGB pictures and converts
 * those for showing. The two readers ask for blocks of rows through a callback, check each reply's
 * length before touching a digit and map the raw values to screen brightness. A picture can then
 * be rescaled, paired into cells of two pixels, or have its colours reduced to terminal palette
 * indexes. Nothing is kept between calls; after a failed read the picture may be partly filled.
 */
#include "board_view.h"

#include <cmath>
#include <cstdio>

namespace {

// Each height must be a multiple of its count: the readers request and store whole blocks, so a
// remainder would run past the end of the picture.
constexpr unsigned kFrontRowsPerLine = 4; // what one reply holds
constexpr unsigned kOledRowsPerLine = 20;

int hex_digit(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    if(c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if(c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// There is no bounds check: the caller must know that all the digits lie inside the text. The
// highest digit comes first, so "00ff" gives 255.
bool hex_word(const std::string& text, size_t at, unsigned digits, unsigned& value) {
    value = 0;
    for(unsigned k = 0; k < digits; k++) {
        const int d = hex_digit(text[at + k]);
        if(d < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

std::string rows_line(const char* display, unsigned first, unsigned count) {
    char line[48];
    std::snprintf(line, sizeof(line), "%s rows %u %u", display, first, count);
    return line;
}

// The cube's six levels and the 24 greys of the xterm palette.
constexpr uint8_t kCube[6] = {0, 95, 135, 175, 215, 255};

// Squared distance is enough for comparing. The differences are taken as int because they can be
// negative.
unsigned distance(BoardViewRgb a, uint8_t r, uint8_t g, uint8_t b) {
    const int dr = a.r - r, dg = a.g - g, db = a.b - b;
    return static_cast<unsigned>(dr * dr + dg * dg + db * db);
}

// A tie keeps the lower level: 115 is 20 away from both 95 and 135 and gives 95.
unsigned nearest_cube_level(uint8_t value) {
    unsigned best = 0;
    for(unsigned k = 1; k < 6; k++) {
        if(std::abs(kCube[k] - value) < std::abs(kCube[best] - value))
            best = k;
    }
    return best;
}

} // namespace

// PWM is linear in light while screen values are not, hence the gamma of 2.2. Half duty, 32768,
// becomes 186 rather than 128; 0 and 65535 map to 0 and 255.
uint8_t board_view_led_value(uint16_t pwm) {
    return static_cast<uint8_t>(std::lround(255.0 * std::pow(pwm / 65535.0, 1.0 / 2.2)));
}

// Multiplying by 17 spreads 0..15 over 0..255 exactly. Without the clamp a level of 16 would give
// 272 and wrap to 16.
uint8_t board_view_oled_value(uint8_t level) {
    return static_cast<uint8_t>((level > 15 ? 15 : level) * 17);
}

bool board_view_read_front(const BoardViewAsk& ask, BoardViewPicture& picture, std::string& error) {
    picture.width = kBoardViewFrontWidth;
    picture.height = kBoardViewFrontHeight;
    picture.pixels.assign(picture.width * picture.height, BoardViewRgb{});
    for(unsigned first = 0; first < picture.height; first += kFrontRowsPerLine) {
        const std::string reply = ask(rows_line("front", first, kFrontRowsPerLine));
        // "ok lit=N " and twelve hex digits a pixel.
        const size_t data = 9;
        // Four digits each for red, green and blue. The exact length test makes every index below
        // valid, including the lit flag at 7.
        const size_t expected = data + size_t{12} * picture.width * kFrontRowsPerLine;
        if(reply.rfind("ok lit=", 0) != 0 || reply.size() != expected) {
            error = reply.rfind("error", 0) == 0
                        ? reply
                        : "unexpected reply to front rows: " + reply.substr(0, 60);
            return false;
        }
        const bool lit = reply[7] == '1';
        for(unsigned p = 0; p < picture.width * kFrontRowsPerLine; p++) {
            unsigned rgb[3];
            for(unsigned c = 0; c < 3; c++) {
                if(!hex_word(reply, data + p * 12 + c * 4, 4, rgb[c])) {
                    error = "unexpected digits in front rows";
                    return false;
                }
            }
            // The digits of an unlit panel are still checked, but its pixels keep the value given
            // by the assign above.
            if(!lit)
                continue;
            // p runs on through all rows of the block: with first at 4, p equal to the width is
            // the start of row 5.
            BoardViewRgb& out = picture.pixels[first * picture.width + p];
            out.r = board_view_led_value(static_cast<uint16_t>(rgb[0]));
            out.g = board_view_led_value(static_cast<uint16_t>(rgb[1]));
            out.b = board_view_led_value(static_cast<uint16_t>(rgb[2]));
        }
    }
    return true;
}

// One hex digit a pixel, already a brightness level. Each block is a request of its own, so the
// display may change between blocks.
bool board_view_read_oled(const BoardViewAsk& ask, BoardViewPicture& picture, std::string& error) {
    picture.width = kBoardViewOledWidth;
    picture.height = kBoardViewOledHeight;
    picture.pixels.assign(picture.width * picture.height, BoardViewRgb{});
    for(unsigned first = 0; first < picture.height; first += kOledRowsPerLine) {
        const std::string reply = ask(rows_line("oled", first, kOledRowsPerLine));
        const size_t data = 3;
        if(reply.rfind("ok ", 0) != 0 ||
           reply.size() != data + size_t{picture.width} * kOledRowsPerLine) {
            error = reply.rfind("error", 0) == 0
                        ? reply
                        : "unexpected reply to oled rows: " + reply.substr(0, 60);
            return false;
        }
        for(unsigned p = 0; p < picture.width * kOledRowsPerLine; p++) {
            const int level = hex_digit(reply[data + p]);
            if(level < 0) {
                error = "unexpected digits in oled rows";
                return false;
            }
            const uint8_t value = board_view_oled_value(static_cast<uint8_t>(level));
            picture.pixels[first * picture.width + p] = BoardViewRgb{value, value, value};
        }
    }
    return true;
}

// Picks the nearer of the best cube colour and the best grey, the cube winning a tie. For 100,
// 100, 100 the cube offers 95 each (index 59, distance 75) and the greys offer 98 (index 241,
// distance 12), so 241 is returned. Indexes 0..15 are not used, as terminals often redefine them.
uint8_t board_view_xterm256(BoardViewRgb colour) {
    const unsigned r = nearest_cube_level(colour.r);
    const unsigned g = nearest_cube_level(colour.g);
    const unsigned b = nearest_cube_level(colour.b);
    const unsigned cube_index = 16 + 36 * r + 6 * g + b;
    const unsigned cube_distance = distance(colour, kCube[r], kCube[g], kCube[b]);
    // Greys 232..255 are 8, 18, .. 238.
    const int average = (colour.r + colour.g + colour.b) / 3;
    // Adding 5 before dividing rounds to the nearest step. An average of 243 or more would land
    // past the last grey and is held at 23.
    int grey = (average - 8 + 5) / 10;
    if(grey < 0)
        grey = 0;
    if(grey > 23)
        grey = 23;
    const uint8_t grey_value = static_cast<uint8_t>(8 + 10 * grey);
    const unsigned grey_distance = distance(colour, grey_value, grey_value, grey_value);
    return static_cast<uint8_t>(grey_distance < cube_distance ? 232 + grey : cube_index);
}

// Averages blocks of down by down samples from the picture as if enlarged up times, without
// building that enlargement. With up 2 and down 3, output column 1 covers enlarged columns 3, 4
// and 5, which are source columns 1, 2 and 2. A factor of zero counts as 1.
BoardViewPicture board_view_scale(const BoardViewPicture& picture, unsigned up, unsigned down) {
    if(up == 0)
        up = 1;
    if(down == 0)
        down = 1;
    BoardViewPicture out;
    // Rounding down drops an incomplete last block, which keeps the samples inside the source:
    // width 5 at 2/3 gives 3, and the last sample is column (2 * 3 + 2) / 2 = 4.
    out.width = picture.width * up / down;
    out.height = picture.height * up / down;
    out.pixels.resize(size_t{out.width} * out.height);
    for(unsigned y = 0; y < out.height; y++) {
        for(unsigned x = 0; x < out.width; x++) {
            unsigned sum[3] = {};
            for(unsigned dy = 0; dy < down; dy++) {
                for(unsigned dx = 0; dx < down; dx++) {
                    const BoardViewRgb& p =
                        picture.pixels[size_t{(y * down + dy) / up} * picture.width +
                                       (x * down + dx) / up];
                    sum[0] += p.r;
                    sum[1] += p.g;
                    sum[2] += p.b;
                }
            }
            // Half of n is added before dividing to round to nearest: a sum of 510 over 4 samples
            // gives 128, not 127.
            const unsigned n = down * down;
            out.pixels[size_t{y} * out.width + x] =
                BoardViewRgb{static_cast<uint8_t>((sum[0] + n / 2) / n),
                             static_cast<uint8_t>((sum[1] + n / 2) / n),
                             static_cast<uint8_t>((sum[2] + n / 2) / n)};
        }
    }
    return out;
}

// Each cell stacks two pixels of one column. An odd height rounds up, so 5 rows give 3 rows of
// cells and the last ones keep their default bottom.
std::vector<BoardViewCell> board_view_cells(const BoardViewPicture& picture) {
    const unsigned rows = (picture.height + 1) / 2;
    std::vector<BoardViewCell> cells(size_t{rows} * picture.width);
    for(unsigned row = 0; row < rows; row++) {
        for(unsigned x = 0; x < picture.width; x++) {
            BoardViewCell& cell = cells[size_t{row} * picture.width + x];
            cell.top = picture.pixels[size_t{2 * row} * picture.width + x];
            if(2 * row + 1 < picture.height)
                cell.bottom = picture.pixels[size_t{2 * row + 1} * picture.width + x];
        }
    }
    return cells;
}
