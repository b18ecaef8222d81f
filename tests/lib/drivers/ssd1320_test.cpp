/*
 * Runs the OLED driver against the simulated panel and judges it by two views of the model: its
 * settings and counters, through chips_ssd1320_state, and the levels a viewer would see, through
 * picture. SetUp resets the models and then initialises the driver, so a case starts from a lit,
 * blank panel. The drawing cases send pattern, change something and compare the picture with
 * expected_level, which restates the pattern's formula for one pixel. Driver calls that use the
 * bus go to a core thread, and the model is read once that thread is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "chips_fixture.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"
#include "drivers/ssd1320.h"

namespace {

constexpr unsigned width = CHIPS_SSD1320_PANEL_WIDTH;
constexpr unsigned height = CHIPS_SSD1320_PANEL_HEIGHT;

// A frame whose every pixel has a level that tells its place.
std::vector<uint8_t> pattern() {
    std::vector<uint8_t> frame(SSD1320_FRAME_SIZE);
    for(unsigned y = 0; y < height; y++) {
        for(unsigned x = 0; x < width; x += 2) {
            const uint8_t left = static_cast<uint8_t>((x + y) % 16);
            const uint8_t right = static_cast<uint8_t>((x + 1 + 3 * y) % 16);
            // Two pixels share a byte and 80 bytes make a row. For x = 4, y = 2 the left level is
            // 6 and the right one (5 + 6) % 16 = 11, so byte 162 is 0xB6. The two nibbles differ
            // by 1 + 2y, an odd number, so they are never equal and swapped nibbles always show.
            frame[y * 80 + x / 2] = static_cast<uint8_t>(left | (right << 4));
        }
    }
    return frame;
}

// Takes the panel's x as it is: for odd x this equals the x + 1 + 3 * y that pattern works out
// from the even pixel to its left.
uint8_t expected_level(unsigned x, unsigned y) {
    return static_cast<uint8_t>((x % 2 == 0) ? (x + y) % 16 : (x + 3 * y) % 16);
}

// One byte per pixel, row by row from the top left, unlike the packed frame that is sent.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> out(width * height);
    chips_ssd1320_picture(out.data());
    return out;
}

class OledTest : public ChipsFixture {
  protected:
    void SetUp() override {
        ChipsFixture::SetUp();
        mivo_test::run_in_thread([] {
            ssd1320_init();
            return 0;
        });
    }
    // The body is held by reference, so this counts on run_in_thread returning after the body has
    // ended, as do the checks that follow a run.
    static void run(const std::function<void()>& body) {
        mivo_test::run_in_thread([&] {
            body();
            return 0;
        });
    }
};

TEST_F(OledTest, PowerUpLeavesThePanelOnAndBlank) {
    ChipsSsd1320State s{};
    chips_ssd1320_state(&s);
    EXPECT_TRUE(s.display_on);
    EXPECT_TRUE(s.vcc_on);
    EXPECT_EQ(s.contrast, 0x27);
    EXPECT_EQ(s.offset, 120);
    EXPECT_EQ(s.multiplex, 80);
    EXPECT_EQ(s.start_line, 0);
    EXPECT_TRUE(s.segment_remap);
    EXPECT_FALSE(s.com_reverse);
    EXPECT_FALSE(s.inverted);
    EXPECT_EQ(s.addressing_mode, 0);
    EXPECT_EQ(s.unknown_commands, 0U);
    // 18 table rows, the clear's window, display on.
    EXPECT_EQ(s.command_transfers, 20U);
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);
}

TEST_F(OledTest, ClearSendsTwoHundredPiecesOfThirtyTwoZeros) {
    // Lit pixels first, or the blank picture at the end would prove nothing.
    run([] { ssd1320_draw(pattern().data()); });
    const uint32_t before = mcu_spi(0)->transfers_ended;
    ChipsSsd1320State s{};
    chips_ssd1320_state(&s);
    // Set-up and the draw have already moved both counters, so the clear is measured by
    // differences: 200 pieces of 32 bytes make the 6400.
    const uint32_t data_before = s.data_bytes;
    run([] { ssd1320_clear(); });
    chips_ssd1320_state(&s);
    EXPECT_EQ(s.data_bytes - data_before, 6400U);
    EXPECT_EQ(mcu_spi(0)->transfers_ended - before, 1U + 200U) << "the window, then 200 pieces";
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);
}

TEST_F(OledTest, DrawnFrameShowsUprightWithTheLeftPixelInTheLowNibble) {
    run([] { ssd1320_draw(pattern().data()); });
    const auto shown = picture();
    for(unsigned y = 0; y < height; y++)
        for(unsigned x = 0; x < width; x++)
            ASSERT_EQ(shown[y * width + x], expected_level(x, y)) << x << "," << y;
    // Pixel (0, 0) has level 0 and pixel (1, 0) level 1, which gives 0x10.
    EXPECT_EQ(chips_ssd1320_ram(0, 0), 0x00 | (1 << 4));
}

// A slow sender (a loaded machine) leaves the picture on the last whole
// frame until its transfer ends, as a snapshot taken meanwhile must show.
TEST_F(OledTest, AFrameHalfSentLeavesThePictureOnTheLastWholeOne) {
    run([] { ssd1320_draw(pattern().data()); });
    MivoHalSpiBusHandle* const handle = &mivo_hal_spi_bus_handle_back_display;
    const uint8_t window[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};
    const std::vector<uint8_t> blank(SSD1320_FRAME_SIZE / 2);
    std::vector<uint8_t> midway;
    // Neither this start value nor the pattern's first byte, 0x10, is the 0x00 expected later, so
    // a zero must come from the new data.
    uint8_t first_byte = 0xFF;
    run([&] {
        mivo_hal_spi_acquire(handle);
        // The frame is sent by hand to allow a look inside the transfer: data/command low for the
        // window, high for the pixels, with the bus held until both reads are done.
        mivo_hal_gpio_write(&gpio_back_display_dc, false);
        mivo_hal_spi_bus_tx(handle, window, sizeof(window), 0);
        mivo_hal_gpio_write(&gpio_back_display_dc, true);
        mivo_hal_spi_bus_tx(handle, blank.data(), blank.size(), 0);
        first_byte = chips_ssd1320_ram(0, 0);
        midway = picture();
        mivo_hal_spi_release(handle);
    });
    EXPECT_EQ(first_byte, 0x00) << "the memory had the new half";
    for(unsigned y = 0; y < height; y++)
        for(unsigned x = 0; x < width; x++)
            ASSERT_EQ(midway[y * width + x], expected_level(x, y)) << x << "," << y;

    // The release has ended the transfer, so the new upper half shows; the rows from height / 2
    // down were not written and keep the pattern.
    const auto shown = picture();
    for(unsigned y = 0; y < height; y++)
        for(unsigned x = 0; x < width; x++)
            ASSERT_EQ(shown[y * width + x], y < height / 2 ? 0 : expected_level(x, y))
                << x << "," << y;
}

TEST_F(OledTest, PanelSettingsChangeThePicture) {
    run([] { ssd1320_draw(pattern().data()); });
    // These settings change how the stored frame is shown, so no redraw is needed. They also add
    // up: the offset set below still holds in the inversion check.
    const uint8_t normal_segments[] = {0xA0};
    run([&] { ssd1320_send_command(&mivo_hal_spi_bus_handle_back_display, normal_segments, 1); });
    auto shown = picture();
    EXPECT_EQ(shown[0], expected_level(width - 1, 0)) << "mirrored without the segment remap";
    const uint8_t remap_and_offset[] = {0xA1};
    // 0x79 is 121, one more than the 120 left by power-up, so row 1 moves to the top.
    const uint8_t offset[] = {0xD3, 0x79};
    run([&] {
        ssd1320_send_command(&mivo_hal_spi_bus_handle_back_display, remap_and_offset, 1);
        ssd1320_send_command(&mivo_hal_spi_bus_handle_back_display, offset, 2);
    });
    shown = picture();
    EXPECT_EQ(shown[0], expected_level(0, 1)) << "offset one row further";
    const uint8_t inverted[] = {0xA7};
    run([&] { ssd1320_send_command(&mivo_hal_spi_bus_handle_back_display, inverted, 1); });
    shown = picture();
    // Pixel (5, 1) has level 5 + 3 = 8 and shows as 7 when inverted.
    EXPECT_EQ(shown[5], 15 - expected_level(5, 1));
}

TEST_F(OledTest, SleepAndSupplyDarkenThePanel) {
    run([] { ssd1320_draw(pattern().data()); });
    run([] { ssd1320_sleep_mode(true); });
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);
    run([] { ssd1320_sleep_mode(false); });
    // Waking brings the frame back without a redraw. Pixel 1 has level 1; pixel 0 has level 0 and
    // could not be told from a dark panel.
    EXPECT_EQ(picture()[1], expected_level(1, 0));
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    run([] { ssd1320_set_contrast(0x80); });
    ChipsSsd1320State s{};
    chips_ssd1320_state(&s);
    EXPECT_EQ(s.contrast, 0x80);
}

// Atomic because the interrupt callback counts while the test thread reads; it outlives a case, so
// the test sets it to zero first.
std::atomic<int> frame_edges{0};

TEST_F(OledTest, FrameSignalRaisesTheTearingInterrupt) {
    frame_edges = 0;
    mivo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(
        &gpio_back_display_fr, [](void*) { frame_edges++; }, nullptr);
    chips_ssd1320_frame_signal();
    // Lets the handler finish before the next edge, since an interrupt that is already pending is
    // not counted twice.
    mcu_nvic_wait_idle();
    chips_ssd1320_frame_signal();
    mcu_nvic_wait_idle();
    EXPECT_EQ(frame_edges.load(), 2);
    mivo_hal_gpio_remove_int_callback(&gpio_back_display_fr);
}

using OledDeathTest = OledTest;

TEST_F(OledDeathTest, MalformedTablesHalt) {
    // The death checks run in a child process, so a halt ends the child and the test goes on. The
    // second table lacks the closing 0xFF that the driver's own table has.
    const uint8_t too_long[] = {0x10, 0xAE, 0xFF};
    const uint8_t unterminated[] = {0x00, 0xAE, 0x00, 0xAF};
    const uint8_t cut_command[] = {0x01, 0x81};
    EXPECT_DEATH(run([&] { ssd1320_run_table(too_long, sizeof(too_long)); }), "mivo_check failed");
    EXPECT_DEATH(run([&] { ssd1320_run_table(unterminated, sizeof(unterminated)); }),
                 "mivo_check failed");
    EXPECT_DEATH(run([&] { ssd1320_run_table(cut_command, sizeof(cut_command)); }),
                 "mivo_check failed");
    EXPECT_DEATH(ssd1320_draw(nullptr), "mivo_check failed");
}

TEST(OledTable, SetUpTableIsWholeAndEndsItself) {
    // A row added to the table changes this size and also the transfer count in the power-up case.
    EXPECT_EQ(sizeof(display_init_table_ssd1320), 66U);
    EXPECT_EQ(display_init_table_ssd1320[65], 0xFF);
    EXPECT_EQ(display_init_table_ssd1320[0], 0x00);
    EXPECT_EQ(display_init_table_ssd1320[1], 0xAE);
}

} // namespace
