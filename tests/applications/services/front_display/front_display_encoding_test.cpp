// Frame encoding, the tables and the brightness rules, without threads.
// Wire bytes are checked by decoding them through the LED chain model where
// the question is what the chips end up holding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "chips_led_chain.h"
#include "front_display_i.h"
#include "mcu_dma.h"
#include "mcu_gpio.h"
#include "mcu_octospi.h"
#include "mcu_spi.h"
#include "mcu_tim.h"

namespace {

constexpr unsigned power_port = 1; // PB12
constexpr unsigned power_pin = 12;

// Bring the chain up on a two-line OCTOSPI and feed it bursts directly; its
// power line pulled up, as the HAL leaves it, and the row select on SPI2.
class ChainFeed : public ::testing::Test {
  protected:
    // SetUp runs before each test, but the static flag attaches the chain only once per process;
    // the resets below give each test its fresh start. The pull-up is set again after the GPIO
    // reset, because with the power line low the chips take nothing from the wires.
    void SetUp() override {
        static bool attached = false;
        if(!attached) {
            chips_led_chain_attach(power_port, power_pin);
            attached = true;
        }
        mcu_gpio_reset_state();
        mcu_gpio_set_pull(power_port, power_pin, McuGpioPullUp);
        mcu_gpio_set_mode(power_port, power_pin, McuGpioModeInput);
        chips_led_chain_reset_state();
        mcu_octospi_reset_state();
        McuOctospiConfig* o = mcu_octospi();
        o->manager_enabled = true;
        o->enabled = true;
        o->indirect_write = true;
        o->data_lines = 2;
        mcu_spi_reset_state();
        mcu_spi(MCU_SPI2_BUS)->enabled = true;
        mcu_spi(MCU_SPI2_BUS)->started = true;
    }
    static void rows(const std::vector<uint8_t>& bytes) {
        for(uint8_t b : bytes)
            mcu_spi_write_data(MCU_SPI2_BUS, b);
    }
    // One block through a DMA channel serving OCTOSPI1, as the driver sends.
    static void burst(const uint8_t* data, size_t length) {
        // The channel is set up afresh for each block, and the request at the end sets it going.
        // The tests read state() straight after burst(), so they count on the whole block having
        // reached the chips by the time it returns.
        mcu_dma_reset_channel(0);
        McuDmaChannel* c = mcu_dma_channel(0);
        c->request = MCU_DMA_REQUEST_OCTOSPI1;
        c->memory_to_peripheral = true;
        c->source = data;
        c->block_size = static_cast<uint32_t>(length);
        c->enabled = true;
        mcu_octospi()->dma_enable = true;
        mcu_octospi_dma_request();
    }
    static ChipsLedChainState state() {
        ChipsLedChainState s{};
        chips_led_chain_state(&s);
        return s;
    }
};

// The gamma rule written out again independently: S * (i/255)^(1/0.35).
uint16_t reference_gamma(unsigned brightness, unsigned i) {
    // Settings above 100 count as 100, so 255 gives the same curve as 100.
    const unsigned b = brightness > 100 ? 100 : brightness;
    // The scale is cut to a whole number before the power is applied: 25 gives 25 * 65535 / 100 =
    // 16383, not 16383.75. The tests compare for exact equality, so this division has to stay in
    // integers and the rest in float.
    const float s = static_cast<float>(b * 65535U / 100U);
    return static_cast<uint16_t>(s * std::pow(static_cast<float>(i) / 255.0f, 1.0f / 0.35f));
}

// ---- Tables ------------------------------------------------------------------

TEST(FrontDisplayIndexLut, KnownEntries) {
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> lut{};
    front_display_index_lut_generate(lut.data());
    // An entry is y * 72 + x, so slot 0 holds 15 * 72 + 48 = 1128. The first three slots stay on
    // one row and step back 24 columns each time, while slot 24 is already on the top row.
    EXPECT_EQ(lut[0], 1128);   // x 48, y 15
    EXPECT_EQ(lut[1], 1104);   // x 24, y 15
    EXPECT_EQ(lut[2], 1080);   // x 0, y 15
    EXPECT_EQ(lut[24], 48);    // x 48, y 0
    EXPECT_EQ(lut[1151], 527); // x 23, y 7
}

TEST(FrontDisplayIndexLut, EveryPixelExactlyOnce) {
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> lut{};
    front_display_index_lut_generate(lut.data());
    std::vector<int> seen(FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT, 0);
    for(uint16_t index : lut) {
        // This has to stop the test before the index is used, since a larger value would write
        // past the end of the vector. The search for pixel 0 in the encoding test further down has
        // no bound of its own and relies on the table holding each pixel.
        ASSERT_LT(index, seen.size());
        seen[index]++;
    }
    for(size_t i = 0; i < seen.size(); i++)
        ASSERT_EQ(seen[i], 1) << "pixel " << i;
}

struct GammaCase {
    uint8_t brightness;
    unsigned index;
    uint16_t value;
};

// GoogleTest finds PrintTo by the type of the argument and shows the parameter with it. The cast
// matters: a uint8_t sent to a stream prints as a character, so 100 would come out as the letter
// d.
void PrintTo(const GammaCase& c, std::ostream* os) {
    *os << "b" << static_cast<unsigned>(c.brightness) << "_i" << c.index << "_is_" << c.value;
}

class FrontDisplayGamma : public ::testing::TestWithParam<GammaCase> {};

TEST_P(FrontDisplayGamma, Entry) {
    std::array<uint16_t, 256> lut{};
    front_display_gamma_lut_generate(lut.data(), GetParam().brightness, FRONT_DISPLAY_GAMMA);
    EXPECT_EQ(lut[GetParam().index], GetParam().value);
}

// Small indexes end at 0 because the result is cut, not rounded: index 1 at full brightness works
// out at about 0.009. Brightness 25 tops out at 16383, and 101 and 255 must give the same entries
// as 100.
INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayGamma,
                         ::testing::Values(GammaCase{100, 0, 0}, GammaCase{100, 1, 0},
                                           GammaCase{100, 16, 24}, GammaCase{100, 32, 174},
                                           GammaCase{100, 64, 1262}, GammaCase{100, 128, 9146},
                                           GammaCase{100, 192, 29131}, GammaCase{100, 255, 65535},
                                           GammaCase{25, 255, 16383}, GammaCase{25, 0, 0},
                                           GammaCase{0, 255, 0}, GammaCase{101, 255, 65535},
                                           GammaCase{255, 128, 9146}));

TEST(FrontDisplayGammaTable, WholeTableFollowsTheRuleAndNeverFalls) {
    // The values mix uneven scales with ones above the limit: 37 scales to 24247.95 and is cut to
    // 24247, while 150 and 255 must follow the curve of 100.
    for(unsigned b : {0U, 1U, 25U, 37U, 50U, 99U, 100U, 150U, 255U}) {
        std::array<uint16_t, 256> lut{};
        front_display_gamma_lut_generate(lut.data(), static_cast<uint8_t>(b), FRONT_DISPLAY_GAMMA);
        for(unsigned i = 0; i < 256; i++) {
            ASSERT_EQ(lut[i], reference_gamma(b, i)) << "b " << b << " i " << i;
            if(i > 0) {
                ASSERT_GE(lut[i], lut[i - 1]) << "b " << b << " i " << i;
            }
        }
    }
}

// ---- Brightness rules --------------------------------------------------------

struct LevelCase {
    uint32_t level;
    uint8_t brightness;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "level" << c.level << "_gives_" << static_cast<unsigned>(c.brightness);
}

class FrontDisplayAutoBrightness : public ::testing::TestWithParam<LevelCase> {};

TEST_P(FrontDisplayAutoBrightness, Level) {
    EXPECT_EQ(front_display_light_sensor_level_to_brightness(GetParam().level),
              GetParam().brightness);
    // 255 is the setting for automatic brightness, so the level alone decides here and both
    // functions must agree.
    EXPECT_EQ(front_display_get_brightness(255, GetParam().level), GetParam().brightness);
}

// Up to level 10 the values match 25 + 0.75 * level * level, cut to a whole number: level 7 gives
// 61.75, so 61. Above that the result stays at 100. The largest level guards the order of the
// steps, since its square in 32 bits wraps round to 1, which would give 25 if the limit were
// applied too late.
INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayAutoBrightness,
                         ::testing::Values(LevelCase{0, 25}, LevelCase{1, 25}, LevelCase{2, 28},
                                           LevelCase{3, 31}, LevelCase{4, 37}, LevelCase{5, 43},
                                           LevelCase{6, 52}, LevelCase{7, 61}, LevelCase{8, 73},
                                           LevelCase{9, 85}, LevelCase{10, 100}, LevelCase{12, 100},
                                           LevelCase{255, 100}, LevelCase{0xFFFFFFFFU, 100}));

TEST(FrontDisplayEffectiveBrightness, FixedSettingIgnoresTheLightLevel) {
    // Levels 10 and 12 would give 100 under the automatic rule, so a level that leaked into a
    // fixed setting of 0 or 50 would show.
    for(uint32_t level : {0U, 4U, 10U, 12U}) {
        EXPECT_EQ(front_display_get_brightness(50, level), 50);
        EXPECT_EQ(front_display_get_brightness(0, level), 0);
        EXPECT_EQ(front_display_get_brightness(100, level), 100);
    }
}

// ---- Wire encoding -----------------------------------------------------------

struct WordCase {
    uint16_t word;
    LedDriverCommand command;
    // The first clock sits in the top two bits of a byte. In each pair the lower bit is data and
    // the upper bit is latch enable.
    std::array<uint8_t, 4> bytes;
};

void PrintTo(const WordCase& c, std::ostream* os) {
    *os << "word" << c.word << "_cmd" << static_cast<int>(c.command);
}

class LedDriverWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(LedDriverWord, Bytes) {
    std::array<uint8_t, 4> out{};
    led_driver_encode_cmd_16(GetParam().word, GetParam().command, out.data());
    EXPECT_EQ(out, GetParam().bytes);
}

// A command is told by how many of the word's last clocks have latch enable high: one for the data
// latch (the final pair 11 in 0x57), three for Vsync (0x2A), twelve for EnOp and fourteen for
// Preactive. The last case shows how data spreads: the digit 2 of 0x1234 is 0010, which becomes
// the pairs 00 00 01 00, or 0x04.
INSTANTIATE_TEST_SUITE_P(
    Table, LedDriverWord,
    ::testing::Values(WordCase{0xFFFF, LedDriverCmdDataLatch, {0x55, 0x55, 0x55, 0x57}},
                      WordCase{0xFFFF, LedDriverCmdNone, {0x55, 0x55, 0x55, 0x55}},
                      WordCase{0x0000, LedDriverCmdVsync, {0x00, 0x00, 0x00, 0x2A}},
                      WordCase{0x0000, LedDriverCmdEnOp, {0x00, 0xAA, 0xAA, 0xAA}},
                      WordCase{0x0000, LedDriverCmdPreactive, {0x0A, 0xAA, 0xAA, 0xAA}},
                      WordCase{0x8001, LedDriverCmdNone, {0x40, 0x00, 0x00, 0x01}},
                      WordCase{0x1234, LedDriverCmdNone, {0x01, 0x04, 0x05, 0x10}}));

TEST(LedDriverWordRule, EveryWordKeepsItsBitsOnLineZeroMostSignificantFirst) {
    // The counter is wider than the word on purpose: a uint16_t could not exceed 0xFFFF and the
    // loop would not end. Steps of 7 try 9363 different words.
    for(uint32_t w = 0; w <= 0xFFFF; w += 7) {
        std::array<uint8_t, 4> out{};
        led_driver_encode_16(static_cast<uint16_t>(w), out.data());
        uint16_t back = 0;
        for(uint8_t byte : out)
            for(int pair = 3; pair >= 0; pair--) {
                ASSERT_EQ((byte >> (2 * pair + 1)) & 1U, 0U); // latch enable low
                // Taking the pairs from the top down puts the first data bit sent at the top of
                // the word, so a first byte of 0x40 comes back as bit 15.
                back = static_cast<uint16_t>((back << 1) | ((byte >> (2 * pair)) & 1U));
            }
        ASSERT_EQ(back, w);
    }
}

// The 40 bytes are ten words: one that carries only Preactive, then nine data words, the last of
// them with the write command. Preactive has to lead, as the chain rejects a register write that
// comes without it.
TEST(LedDriverRegister, FortyBytesPreactiveFirstCommandLast) {
    std::array<uint8_t, 40> out{};
    led_driver_encode_reg(out.data(), LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF);
    std::array<uint8_t, 4> word{};
    led_driver_encode_cmd_16(0, LedDriverCmdPreactive, word.data());
    EXPECT_TRUE(std::equal(word.begin(), word.end(), out.begin()));
    led_driver_encode_cmd_16(0x7FFF, LedDriverCmdWriteCfg2, word.data());
    EXPECT_TRUE(std::equal(word.begin(), word.end(), out.begin() + 36));
    led_driver_encode_16(0x5FFF, word.data()); // the third value goes first
    EXPECT_TRUE(std::equal(word.begin(), word.end(), out.begin() + 4));
}

// ---- What the chips end up holding ----------------------------------------

TEST_F(ChainFeed, RegisterWriteReachesEveryChipAndColour) {
    std::array<uint8_t, 40> out{};
    led_driver_encode_reg(out.data(), LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF);
    burst(out.data(), out.size());
    const ChipsLedChainState s = state();
    EXPECT_EQ(s.config_writes, 1U);
    EXPECT_EQ(s.config_rejected, 0U);
    // The first index is the register less one, so WriteCfg2 lands in config[1]. The colours run
    // opposite to the arguments of the encoder: its third value ends up as colour 0, its first as
    // colour 2.
    for(unsigned chip = 0; chip < CHIPS_LED_CHAIN_CHIPS; chip++) {
        EXPECT_EQ(s.config[1][chip][0], 0x5FFF) << chip; // blue
        EXPECT_EQ(s.config[1][chip][1], 0x73FF) << chip; // green
        EXPECT_EQ(s.config[1][chip][2], 0x7FFF) << chip; // red
    }
}

TEST_F(ChainFeed, EncodedFrameDecodesToTheGammaOfEveryByte) {
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> index{};
    std::array<uint16_t, 256> gamma{};
    front_display_index_lut_generate(index.data());
    front_display_gamma_lut_generate(gamma.data(), 100, FRONT_DISPLAY_GAMMA);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    // A row is 72 pixels of 3 bytes, 216 in all, so i / 216 shifts the pattern by one on each row.
    // Between them the first two rows hold all 256 byte values, which puts the whole gamma table
    // to use.
    for(size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 7 + i / 216);
    std::vector<uint8_t> wire(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_driver_encode(wire.data(), frame.data(), gamma.data(), index.data());
    burst(wire.data(), wire.size());

    const ChipsLedChainState s = state();
    // One data latch closes each transfer, so this count tells whether the block was divided where
    // the chips expect it.
    EXPECT_EQ(s.latches, FRONT_DISPLAY_TRANSFERS);
    EXPECT_EQ(s.frames, 1U);
    EXPECT_EQ(s.unknown_commands, 0U);
    std::vector<uint16_t> picture(FRONT_DISPLAY_FRAME_SIZE);
    chips_led_chain_picture(picture.data());
    for(size_t i = 0; i < frame.size(); i++)
        ASSERT_EQ(picture[i], reference_gamma(100, frame[i])) << "byte " << i;
}

TEST_F(ChainFeed, PureRedTopLeftIsTheThirdWordOfItsSlot) {
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> index{};
    std::array<uint16_t, 256> gamma{};
    front_display_index_lut_generate(index.data());
    front_display_gamma_lut_generate(gamma.data(), 100, FRONT_DISPLAY_GAMMA);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    frame[2] = 255; // pixel (0, 0): blue 0, green 0, red 255
    std::vector<uint8_t> wire(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_driver_encode(wire.data(), frame.data(), gamma.data(), index.data());

    // (0, 0) is slot 2 of the transfer whose slot-2 entry is pixel 0.
    size_t slot = 0;
    // The loop ends because the table holds each pixel once, pixel 0 included.
    while(index[slot] != 0)
        slot++;
    // Remainder 2 makes this the last pixel of its transfer, which is why its third word is
    // expected with the data latch below.
    ASSERT_EQ(slot % 3, 2U);
    std::array<uint8_t, 4> word{};
    // A slot takes three words of four bytes, in the order blue, green, red, hence 12 bytes.
    const uint8_t* at = wire.data() + slot * 12;
    led_driver_encode_16(0, word.data());
    EXPECT_TRUE(std::equal(word.begin(), word.end(), at));
    EXPECT_TRUE(std::equal(word.begin(), word.end(), at + 4));
    led_driver_encode_cmd_16(65535, LedDriverCmdDataLatch, word.data());
    EXPECT_TRUE(std::equal(word.begin(), word.end(), at + 8));
    // Every other word of the frame is zero.
    size_t nonzero = 0;
    for(size_t w = 0; w < wire.size() / 4; w++) {
        const uint8_t* b = wire.data() + w * 4;
        // A data latch sets bit 1 in the last byte of its word, so 0x55 keeps only the data bits
        // there. A black word with the latch reads 00 00 00 02 and must not be counted.
        if((b[0] | b[1] | b[2] | (b[3] & 0x55)) != 0)
            nonzero++;
    }
    EXPECT_EQ(nonzero, 1U);
}

TEST_F(ChainFeed, VsyncRestartsTheSlotsAndWriteWithoutPreactiveIsRejected) {
    std::array<uint8_t, 36> words{};
    // Nine data words with the command on the last, just as in a register write, but with no
    // Preactive word in front of them.
    for(unsigned i = 0; i < 9; i++)
        led_driver_encode_cmd_16(0x1234, i == 8 ? LedDriverCmdWriteCfg1 : LedDriverCmdNone,
                                 words.data() + 4 * i);
    burst(words.data(), words.size());
    EXPECT_EQ(state().config_rejected, 1U);
    EXPECT_EQ(state().config_writes, 0U);
    // In pairs this is 10 10 10 00: three clocks with latch enable high, which is the count for
    // Vsync, then one with it low. The data line stays 0 throughout.
    const uint8_t vsync = 0xA8;
    burst(&vsync, 1);
    EXPECT_EQ(state().vsyncs, 1U);
    EXPECT_EQ(state().unknown_commands, 0U);
}

// ---- The row select and the power line ---------------------------------------

// What the firmware's scan sends with the outputs on: lines 1 to 23, then 0.
const std::vector<uint8_t> scan_walk = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                                        0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                                        0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};

// Each change is a position in the table and the byte to put there. The work is done on a copy, so
// scan_walk itself stays whole for the other cases.
std::vector<uint8_t> walk_with(std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    std::vector<uint8_t> table = scan_walk;
    for(auto [at, byte] : changes)
        table[at] = byte;
    return table;
}

std::vector<uint8_t> rotated(size_t by) {
    std::vector<uint8_t> table = scan_walk;
    std::rotate(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(by), table.end());
    return table;
}

struct RowTable {
    const char* name;
    std::vector<uint8_t> bytes; // sent twice, so that the last 24 are one table
    bool lit;
};
void PrintTo(const RowTable& c, std::ostream* os) {
    *os << c.name;
}

class ChainRowTable : public ChainFeed, public ::testing::WithParamInterface<RowTable> {};

// Only a table that powers each line once, in the order the chips scan them,
// shows the picture; anything else would light some columns twice and
// others never.
TEST_P(ChainRowTable, LightsOnlyForAWalkOfTheLines) {
    rows(GetParam().bytes);
    rows(GetParam().bytes);
    EXPECT_EQ(state().scan_on, GetParam().lit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainRowTable,
    ::testing::Values(RowTable{"the_scan_walk", scan_walk, true},
                      RowTable{"the_walk_from_another_line", rotated(7), true},
                      RowTable{"the_off_table", std::vector<uint8_t>(24, 0x20), false},
                      RowTable{"one_line_only", std::vector<uint8_t>(24, 0x11), false},
                      RowTable{"two_lines_swapped", walk_with({{3, 0x15}, {4, 0x05}}), false},
                      RowTable{"a_line_twice", walk_with({{5, 0x15}}), false},
                      RowTable{"two_banks_at_once", walk_with({{0, 0x13}}), false},
                      RowTable{"no_bank", walk_with({{23, 0x00}}), false},
                      RowTable{"the_off_bit_set", walk_with({{23, 0x21}}), false},
                      RowTable{"bit_7_set", walk_with({{10, 0x8A}}), false}),
    [](const ::testing::TestParamInfo<RowTable>& info) { return std::string(info.param.name); });

TEST_F(ChainFeed, TooFewRowBytesShowNothing) {
    // With 23 of the 24 lines sent the picture stays hidden; the one byte that completes the table
    // must be enough to show it.
    rows(std::vector<uint8_t>(scan_walk.begin(), scan_walk.end() - 1));
    EXPECT_FALSE(state().scan_on);
    rows({scan_walk.back()});
    EXPECT_TRUE(state().scan_on);
}

// The matrix's power line low: dark at once, everything the chips held
// gone, the wires ignored until it is high again.
TEST_F(ChainFeed, PowerLineLowDarkensAndForgets) {
    // Registers, outputs, frame and scan are all brought up first, so each check after the power
    // loss looks at something that was really there before.
    std::array<uint8_t, 40> reg{};
    led_driver_encode_reg(reg.data(), LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730);
    burst(reg.data(), reg.size());
    // EnOp needs no values, so the three words are zero; it is the command that turns the outputs
    // on.
    led_driver_encode_reg(reg.data(), LedDriverCmdEnOp, 0, 0, 0);
    burst(reg.data(), reg.size());
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> index{};
    std::array<uint16_t, 256> gamma{};
    front_display_index_lut_generate(index.data());
    front_display_gamma_lut_generate(gamma.data(), 100, FRONT_DISPLAY_GAMMA);
    const std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 200);
    std::vector<uint8_t> wire(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_driver_encode(wire.data(), frame.data(), gamma.data(), index.data());
    burst(wire.data(), wire.size());
    rows(scan_walk);
    ASSERT_TRUE(chips_led_chain_powered());
    ASSERT_TRUE(state().outputs_enabled);
    ASSERT_TRUE(state().scan_on);
    std::vector<uint16_t> picture(FRONT_DISPLAY_FRAME_SIZE);
    // The picture is read again at each call, so the same helper serves before, during and after
    // the power loss.
    auto dark = [&] {
        chips_led_chain_picture(picture.data());
        return std::all_of(picture.begin(), picture.end(), [](uint16_t v) { return v == 0; });
    };
    ASSERT_FALSE(dark());

    // The drive from outside wins over the pull-up, and the chain has to react within this call,
    // as the checks follow without any wait.
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveLow);
    EXPECT_FALSE(chips_led_chain_powered());
    EXPECT_FALSE(state().outputs_enabled);
    EXPECT_FALSE(state().scan_on);
    EXPECT_EQ(state().config[0][0][0], 0);
    EXPECT_TRUE(dark());
    // Unpowered chips take nothing from the wires.
    burst(wire.data(), wire.size());
    rows(scan_walk);
    EXPECT_EQ(state().frames, 0U);
    EXPECT_EQ(state().row_bytes, 0U);
    EXPECT_TRUE(dark());

    // Back on: the power-on state until the chips are set up again.
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveNone);
    EXPECT_TRUE(chips_led_chain_powered());
    rows(scan_walk);
    // The scan depends on the row bytes alone, so one full walk brings it back. The outputs need a
    // new EnOp write, which has not been sent, and the old frame is gone.
    EXPECT_TRUE(state().scan_on);
    EXPECT_FALSE(state().outputs_enabled);
    EXPECT_EQ(state().config_writes, 0U);
    EXPECT_TRUE(dark());
}

} // namespace

// The service in the same library asks the power service; no case here
// starts it.
extern "C" bool power_is_battery_ready(Power*) {
    return false;
}
