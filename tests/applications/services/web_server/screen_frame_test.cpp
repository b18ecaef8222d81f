// Screen frames: capture from the GUI's buffers, the back display's 4-bit
// packing and the run-length encoding the streams send.
#include "web_server/screen_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// The GUI's buffers and lock, as the capture sees them.
struct Gui {
    std::vector<uint8_t> front = std::vector<uint8_t>(72 * 16 * 3);
    std::vector<uint8_t> back = std::vector<uint8_t>(160 * 80);
    int locks = 0;
    int unlocks = 0;
};

extern "C" {
void gui_lock(Gui* gui) {
    gui->locks++;
}
void gui_unlock(Gui* gui) {
    gui->unlocks++;
}
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    EXPECT_EQ(gui->locks, gui->unlocks + 1) << "read outside the lock";
    return display_id == GuiDisplayIdFront ? gui->front.data() : gui->back.data();
}
size_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id) {
    return display_id == GuiDisplayIdFront ? gui->front.size() : gui->back.size();
}
}

namespace {

TEST(ScreenFrameTest, BackGreysPackTwoPixelsAByteLeftInTheLowNibble) {
    struct Case {
        uint8_t left, right, packed;
    };
    const Case cases[] = {{0x12, 0xAB, 0xA1},
                          {0xFF, 0x00, 0x0F},
                          {0x00, 0xFF, 0xF0},
                          {0x0F, 0x0F, 0x00},
                          {0x80, 0x7F, 0x78}};
    for(const Case& c : cases) {
        std::vector<uint8_t> in(12800, 0);
        std::vector<uint8_t> out(6400, 0x55);
        in[12798] = c.left;
        in[12799] = c.right;
        back_buffer_l8_to_l4(out.data(), in.data());
        EXPECT_EQ(out[6399], c.packed) << std::hex << int(c.left) << " " << int(c.right);
        EXPECT_EQ(out[0], 0);
    }
}

TEST(ScreenFrameTest, CaptureCopiesTheFrontAndPacksTheBackUnderTheLock) {
    Gui gui;
    for(size_t i = 0; i < gui.front.size(); ++i)
        gui.front[i] = static_cast<uint8_t>(i * 7);
    for(size_t i = 0; i < gui.back.size(); ++i)
        gui.back[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> raw(SCREEN_FRAME_RAW_MAX);
    ASSERT_EQ(screen_frame_capture(&gui, GuiDisplayIdFront, raw.data()), SCREEN_FRAME_FRONT_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + SCREEN_FRAME_FRONT_SIZE), gui.front);
    ASSERT_EQ(screen_frame_capture(&gui, GuiDisplayIdBack, raw.data()), SCREEN_FRAME_BACK_SIZE);
    // Pixels 2 and 3 of the top row: greys 2 and 3 give nibbles 0 and 0;
    // pixels 160 and 161 (second row) greys 160 and 161 give 0xAA.
    EXPECT_EQ(raw[1], 0x00);
    EXPECT_EQ(raw[80], 0xAA);
    EXPECT_EQ(gui.locks, 2);
    EXPECT_EQ(gui.unlocks, 2);
}

TEST(ScreenFrameTest, EncodingUsesOnePixelBlocksFrontAndTwoByteBlocksBack) {
    // A front frame of one colour: 1152 pixels in runs of 127 and a last one of 9.
    std::vector<uint8_t> front;
    for(int i = 0; i < 72 * 16; ++i)
        front.insert(front.end(), {0x01, 0x02, 0x03});
    std::vector<uint8_t> out(SCREEN_FRAME_ENCODED_MAX);
    size_t size = 0;
    ASSERT_TRUE(
        screen_frame_encode(GuiDisplayIdFront, front.data(), out.data(), out.size(), &size));
    ASSERT_EQ(size, 10U * 4U);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4),
              (std::vector<uint8_t>{0x7F, 1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 36, out.begin() + 40),
              (std::vector<uint8_t>{9, 1, 2, 3}));

    // A back frame of one byte: 3200 two-byte blocks, 25 runs of 127 and one of 25.
    std::vector<uint8_t> back(6400, 0xA5);
    ASSERT_TRUE(screen_frame_encode(GuiDisplayIdBack, back.data(), out.data(), out.size(), &size));
    ASSERT_EQ(size, 26U * 3U);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3),
              (std::vector<uint8_t>{0x7F, 0xA5, 0xA5}));
    EXPECT_EQ(out[75], 25);
}

TEST(ScreenFrameTest, FramesThatDoNotCompressStillFitTheBuffer) {
    std::mt19937 random(7);
    for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        std::vector<uint8_t> raw(screen_frame_raw_size(display));
        for(uint8_t& b : raw)
            b = static_cast<uint8_t>(random());
        std::vector<uint8_t> out(SCREEN_FRAME_ENCODED_MAX);
        size_t size = 0;
        EXPECT_TRUE(screen_frame_encode(display, raw.data(), out.data(), out.size(), &size));
        EXPECT_GT(size, raw.size());
        EXPECT_LE(size, SCREEN_FRAME_ENCODED_MAX);
    }
}

} // namespace
