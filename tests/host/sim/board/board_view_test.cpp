// What the board's viewers make of the frame models' replies and of the
// terminal's keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "board_keys.h"
#include "board_view.h"

namespace {

// Expected values fit 255 * (pwm / 65535)^(1/2.2), rounded to nearest. For 16384 that is
// 0.25^(1/2.2) = 0.533, times 255 = 136; even a duty of 1 gives 1.65 and so shows as 2, not as
// black.
TEST(BoardViewTest, LedDriveIsShownAsTheEyeSeesIt) {
    struct Case {
        uint16_t pwm;
        uint8_t value;
    };
    // Light is linear in the duty; a quarter of it looks about half bright.
    const Case cases[] = {{0, 0},       {1, 2},     {65535, 255}, {32767, 186},
                          {16384, 136}, {4096, 72}, {655, 31}};
    for(const Case& c : cases)
        EXPECT_EQ(board_view_led_value(c.pwm), c.value) << c.pwm;
    uint8_t last = 0;
    // The counter is wider than the 16-bit duty on purpose: a uint16_t would wrap before it could
    // pass 65535, and the loop would not end.
    for(unsigned pwm = 0; pwm <= 65535; pwm += 97) {
        const uint8_t value = board_view_led_value(static_cast<uint16_t>(pwm));
        // Equal neighbours are allowed, since some 676 samples share 256 values; only a step down
        // would be wrong.
        EXPECT_GE(value, last) << pwm;
        last = value;
    }
}

TEST(BoardViewTest, OledLevelsSpanTheGreys) {
    // Sixteen levels spread over 0 to 255 lie 17 apart, so level 8 is 8 * 17 = 136 and level 15
    // reaches 255 exactly.
    EXPECT_EQ(board_view_oled_value(0), 0);
    EXPECT_EQ(board_view_oled_value(1), 17);
    EXPECT_EQ(board_view_oled_value(8), 136);
    EXPECT_EQ(board_view_oled_value(15), 255);
}

TEST(BoardViewTest, NearestXtermColour) {
    struct Case {
        BoardViewRgb colour;
        uint8_t index;
    };
    // Colour cube entries are 16 + 36r + 6g + b over the steps 0, 95, 135, 175, 215, 255, so {95,
    // 135, 175} is 16 + 36 + 12 + 3 = 67. Greys from 232 up are 8 + 10n: 128 is n = 12, index 244.
    // 187 lies nearer to 175 than to 215, which gives 16 + 3 * 36 = 124. Black must be 16, not 0,
    // because terminals let users redefine the first sixteen colours.
    const Case cases[] = {
        {{0, 0, 0}, 16},        {{255, 255, 255}, 231}, {{255, 0, 0}, 196},     {{0, 255, 0}, 46},
        {{0, 0, 255}, 21},      {{95, 135, 175}, 67},   {{128, 128, 128}, 244}, {{8, 8, 8}, 232},
        {{238, 238, 238}, 255}, {{187, 0, 0}, 124},
    };
    for(const Case& c : cases) {
        // The channels are widened because a uint8_t would be streamed as a character, not as a
        // number.
        EXPECT_EQ(board_view_xterm256(c.colour), c.index)
            << unsigned{c.colour.r} << "," << unsigned{c.colour.g} << "," << unsigned{c.colour.b};
    }
}

// Replies of a frame model that holds one picture.
struct FakeBoard {
    // Only the reply's flag depends on this; the rows still carry the stored duties, so a reader
    // has to act on the flag itself.
    bool lit = true;
    // Indexed by row, column, then red, green, blue, each a 16-bit duty.
    uint16_t front[kBoardViewFrontHeight][kBoardViewFrontWidth][3] = {};
    uint8_t oled[kBoardViewOledHeight][kBoardViewOledWidth] = {};
    // Keyed by the whole request line, so size() counts different requests; asking for the same
    // rows twice raises a count but not the size.
    std::map<std::string, int> asked;

    // Answers "<display> rows <first> <count>" with the rows run together and no separators. A
    // line that does not give all three fields is an error; a display name other than "front" gets
    // the OLED's rows.
    std::string ask(const std::string& line) {
        asked[line]++;
        unsigned first = 0, count = 0;
        char display[8] = {};
        if(std::sscanf(line.c_str(), "%7s rows %u %u", display, &first, &count) != 3)
            return "error unknown";
        std::string reply;
        char text[16];
        if(std::string(display) == "front") {
            reply = lit ? "ok lit=1 " : "ok lit=0 ";
            for(unsigned y = first; y < first + count; y++) {
                for(unsigned x = 0; x < kBoardViewFrontWidth; x++) {
                    // Leading zeros keep each pixel at twelve digits, so a reader can find it by
                    // position: full red is "ffff00000000". With the terminator that takes 13 of
                    // the 16 bytes in text.
                    std::snprintf(text, sizeof(text), "%04x%04x%04x", front[y][x][0],
                                  front[y][x][1], front[y][x][2]);
                    reply += text;
                }
            }
        } else {
            reply = "ok ";
            for(unsigned y = first; y < first + count; y++) {
                for(unsigned x = 0; x < kBoardViewOledWidth; x++)
                    reply += "0123456789abcdef"[oled[y][x] & 15];
            }
        }
        return reply;
    }
    // The returned function holds a pointer to this board, so it must not outlive it; requests
    // made through it show up in asked.
    BoardViewAsk asker() {
        return [this](const std::string& line) { return ask(line); };
    }
};

TEST(BoardViewTest, FrontPictureComesInFourLinesAndIsMapped) {
    FakeBoard board;
    board.front[0][0][0] = 65535;   // red, top left
    board.front[15][71][2] = 32767; // blue, bottom right
    board.front[5][30][1] = 16384;
    BoardViewPicture picture;
    std::string error;
    ASSERT_TRUE(board_view_read_front(board.asker(), picture, error)) << error;
    // Sixteen rows in four different requests means four rows each, or 4 * 72 * 12 = 3456 digits a
    // reply.
    EXPECT_EQ(board.asked.size(), 4U);
    ASSERT_EQ(picture.width, 72U);
    ASSERT_EQ(picture.height, 16U);
    EXPECT_EQ(picture.pixels[0], (BoardViewRgb{255, 0, 0}));
    // Pixels are stored row by row, so this is index 1151, the last of 1152. It comes from the
    // fourth reply and shows that later replies land at their own rows.
    EXPECT_EQ(picture.pixels[15 * 72 + 71], (BoardViewRgb{0, 0, 186}));
    EXPECT_EQ(picture.pixels[5 * 72 + 30], (BoardViewRgb{0, 136, 0}));
    EXPECT_EQ(picture.pixels[1], (BoardViewRgb{}));

    // The red pixel is still in the model and picture still holds the earlier result, so black can
    // come only from the flag being applied.
    board.lit = false; // outputs or scan off: nothing is seen
    ASSERT_TRUE(board_view_read_front(board.asker(), picture, error)) << error;
    EXPECT_EQ(picture.pixels[0], (BoardViewRgb{}));
}

TEST(BoardViewTest, OledPictureIsGrey) {
    FakeBoard board;
    board.oled[0][0] = 15;
    board.oled[79][159] = 1;
    board.oled[40][3] = 8;
    BoardViewPicture picture;
    std::string error;
    ASSERT_TRUE(board_view_read_oled(board.asker(), picture, error)) << error;
    EXPECT_EQ(board.asked.size(), 4U);
    EXPECT_EQ(picture.pixels[0], (BoardViewRgb{255, 255, 255}));
    EXPECT_EQ(picture.pixels[79 * 160 + 159], (BoardViewRgb{17, 17, 17}));
    EXPECT_EQ(picture.pixels[40 * 160 + 3], (BoardViewRgb{136, 136, 136}));
}

TEST(BoardViewTest, RepliesThatAreNotAFrameAreRefused) {
    // The last two have the full 3456 digits of a four-row reply, so length cannot be what refuses
    // them: one lacks the flag, the other has digits that do not parse.
    const std::string replies[] = {
        "error the firmware is not running",
        "ok lit=1 0000",                             // short
        "ok " + std::string(12 * 72 * 4, '0'),       // no lit flag
        "ok lit=1 " + std::string(12 * 72 * 4, 'x'), // not hex
    };
    for(const std::string& reply : replies) {
        BoardViewPicture picture;
        std::string error;
        EXPECT_FALSE(
            board_view_read_front([&](const std::string&) { return reply; }, picture, error))
            << reply;
        EXPECT_FALSE(error.empty());
    }
}

TEST(BoardViewTest, ScaleAndHalfBlockCells) {
    BoardViewPicture picture;
    picture.width = 2;
    picture.height = 3;
    // Only red differs, so each value names its source pixel: rows {10, 20}, {30, 40}, {50, 60}.
    picture.pixels = {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0}, {50, 0, 0}, {60, 0, 0}};
    const BoardViewPicture up = board_view_scale(picture, 2, 1);
    ASSERT_EQ(up.width, 4U);
    ASSERT_EQ(up.height, 6U);
    EXPECT_EQ(up.pixels[0].r, 10);
    EXPECT_EQ(up.pixels[1 * 4 + 1].r, 10);
    // Row 2, column 3 of the doubled picture halves to row 1, column 1 of the source, which is 40.
    EXPECT_EQ(up.pixels[2 * 4 + 3].r, 40);
    EXPECT_EQ(up.pixels[5 * 4 + 2].r, 60);

    // Each 2x2 block holds one repeated value, so averaging must give back the source without
    // loss.
    const BoardViewPicture down = board_view_scale(up, 1, 2);
    EXPECT_EQ(down, picture);
    BoardViewPicture square;
    square.width = 2;
    square.height = 2;
    square.pixels = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {1, 2, 3}};
    const BoardViewPicture mean = board_view_scale(square, 1, 2);
    ASSERT_EQ(mean.pixels.size(), 1U);
    // The mean is rounded, not cut off: red is 256 / 4 = 64, green 257 / 4 = 64.25, and blue 3 / 4
    // = 0.75 becomes 1.
    EXPECT_EQ(mean.pixels[0], (BoardViewRgb{64, 64, 1}));

    const std::vector<BoardViewCell> cells = board_view_cells(picture);
    ASSERT_EQ(cells.size(), 4U); // two columns, two cell rows (the last half empty)
    EXPECT_EQ(cells[0].top.r, 10);
    EXPECT_EQ(cells[0].bottom.r, 30);
    EXPECT_EQ(cells[3].top.r, 60);
    EXPECT_EQ(cells[3].bottom, (BoardViewRgb{}));
}

// Starts with nothing pending, so each call stands alone; an unfinished sequence at the end of
// bytes is dropped with the local string.
std::vector<BoardKeyEvent> decode(const std::string& bytes) {
    std::string pending;
    return board_keys_decode(pending, bytes.data(), bytes.size());
}

TEST(BoardKeysTest, KeysOfTheTerminal) {
    using A = BoardKeyAction;
    using B = BoardKeyButton;
    struct Case {
        const char* bytes;
        std::vector<BoardKeyEvent> events;
    };
    // The third value is the encoder step or the switch index, counted from 0, so the key 5 gives
    // 4. Events without a button of their own carry Ok, and the comparison includes it. Arrows
    // come in two forms, ESC [ and ESC O, and may have a modifier as in "1;2A". The digits inside
    // "\x1b[15~" must not act as switches 1 and 5.
    const Case cases[] = {
        {"\r", {{A::Press, B::Ok, 0}}},
        {"\n", {{A::Press, B::Ok, 0}}},
        {"\x7f", {{A::Press, B::Back, 0}}},
        {"\b", {{A::Press, B::Back, 0}}},
        {" ", {{A::Press, B::Start, 0}}},
        {"OBS", {{A::Hold, B::Ok, 0}, {A::Hold, B::Back, 0}, {A::Hold, B::Start, 0}}},
        {"obs", {{A::Toggle, B::Ok, 0}, {A::Toggle, B::Back, 0}, {A::Toggle, B::Start, 0}}},
        {"\x1b[A\x1b[C", {{A::Encoder, B::Ok, 1}, {A::Encoder, B::Ok, 1}}},
        {"\x1b[B\x1b[D", {{A::Encoder, B::Ok, -1}, {A::Encoder, B::Ok, -1}}},
        {"\x1bOA\x1bOB", {{A::Encoder, B::Ok, 1}, {A::Encoder, B::Ok, -1}}},
        {"\x1b[1;2A", {{A::Encoder, B::Ok, 1}}},
        {"+-", {{A::Encoder, B::Ok, 1}, {A::Encoder, B::Ok, -1}}},
        {"15", {{A::Switch, B::Ok, 0}, {A::Switch, B::Ok, 4}}},
        {"q", {{A::Quit, B::Ok, 0}}},
        {"\x03", {{A::Quit, B::Ok, 0}}},
        {"\x0c", {{A::Redraw, B::Ok, 0}}},
        // Keys of no use: function keys, Alt with a letter, other letters.
        {"\x1b[15~\x1bxzx6", {}},
        {"\x1b[H\r", {{A::Press, B::Ok, 0}}},
    };
    for(const Case& c : cases)
        EXPECT_EQ(decode(c.bytes), c.events) << testing::PrintToString(std::string(c.bytes));
}

TEST(BoardKeysTest, ASequenceCutBetweenReadsIsKept) {
    const std::string whole = "\x1b[1;2B";
    // The sequence has six bytes; cuts 1 to 5 leave both pieces non-empty and include a lone ESC
    // as the first piece.
    for(size_t cut = 1; cut < whole.size(); cut++) {
        std::string pending;
        const std::string head = whole.substr(0, cut);
        const std::string tail = whole.substr(cut);
        EXPECT_TRUE(board_keys_decode(pending, head.data(), head.size()).empty()) << cut;
        const std::vector<BoardKeyEvent> events =
            board_keys_decode(pending, tail.data(), tail.size());
        ASSERT_EQ(events.size(), 1U) << cut;
        EXPECT_EQ(events[0], (BoardKeyEvent{BoardKeyAction::Encoder, BoardKeyButton::Ok, -1}))
            << cut;
        // Bytes left here would be read as the start of the next key.
        EXPECT_TRUE(pending.empty());
    }
}

} // namespace
