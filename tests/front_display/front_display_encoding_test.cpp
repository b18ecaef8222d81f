// Frame encoding, the tables and the brightness rules, without threads.
// Wire bytes are checked by decoding them through the LED chain model where
// the question is what the chips end up holding.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "chips_led_chain.h"
#include "front_display_i.h"
#include "mcu_dma.h"
#include "mcu_octospi.h"

namespace {

// Bring the chain up on a two-line OCTOSPI and feed it bursts directly.
class ChainFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        chips_led_chain_attach();
        chips_led_chain_reset_state();
        mcu_octospi_reset_state();
        McuOctospiConfig* o = mcu_octospi();
        o->manager_enabled = true;
        o->enabled = true;
        o->indirect_write = true;
        o->data_lines = 2;
    }
    // One block through a DMA channel serving OCTOSPI1, as the driver sends.
    static void burst(const uint8_t* data, size_t length) {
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
    const unsigned b = brightness > 100 ? 100 : brightness;
    const float s = static_cast<float>(b * 65535U / 100U);
    return static_cast<uint16_t>(s * std::pow(static_cast<float>(i) / 255.0f, 1.0f / 0.35f));
}

// ---- Tables ------------------------------------------------------------------

TEST(FrontDisplayIndexLut, KnownEntries) {
    std::array<uint16_t, FRONT_DISPLAY_PIXEL_SLOTS> lut{};
    front_display_index_lut_generate(lut.data());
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

void PrintTo(const GammaCase& c, std::ostream* os) {
    *os << "b" << static_cast<unsigned>(c.brightness) << "_i" << c.index << "_is_" << c.value;
}

class FrontDisplayGamma : public ::testing::TestWithParam<GammaCase> {};

TEST_P(FrontDisplayGamma, Entry) {
    std::array<uint16_t, 256> lut{};
    front_display_gamma_lut_generate(lut.data(), GetParam().brightness, FRONT_DISPLAY_GAMMA);
    EXPECT_EQ(lut[GetParam().index], GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayGamma,
                         ::testing::Values(GammaCase{100, 0, 0}, GammaCase{100, 1, 0},
                                           GammaCase{100, 16, 24}, GammaCase{100, 32, 174},
                                           GammaCase{100, 64, 1262}, GammaCase{100, 128, 9146},
                                           GammaCase{100, 192, 29131}, GammaCase{100, 255, 65535},
                                           GammaCase{25, 255, 16383}, GammaCase{25, 0, 0},
                                           GammaCase{0, 255, 0}, GammaCase{101, 255, 65535},
                                           GammaCase{255, 128, 9146}));

TEST(FrontDisplayGammaTable, WholeTableFollowsTheRuleAndNeverFalls) {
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
    EXPECT_EQ(front_display_get_brightness(255, GetParam().level), GetParam().brightness);
}

INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayAutoBrightness,
                         ::testing::Values(LevelCase{0, 25}, LevelCase{1, 25}, LevelCase{2, 28},
                                           LevelCase{3, 31}, LevelCase{4, 37}, LevelCase{5, 43},
                                           LevelCase{6, 52}, LevelCase{7, 61}, LevelCase{8, 73},
                                           LevelCase{9, 85}, LevelCase{10, 100}, LevelCase{12, 100},
                                           LevelCase{255, 100}, LevelCase{0xFFFFFFFFU, 100}));

TEST(FrontDisplayEffectiveBrightness, FixedSettingIgnoresTheLightLevel) {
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
    for(uint32_t w = 0; w <= 0xFFFF; w += 7) {
        std::array<uint8_t, 4> out{};
        led_driver_encode_16(static_cast<uint16_t>(w), out.data());
        uint16_t back = 0;
        for(uint8_t byte : out)
            for(int pair = 3; pair >= 0; pair--) {
                ASSERT_EQ((byte >> (2 * pair + 1)) & 1U, 0U); // latch enable low
                back = static_cast<uint16_t>((back << 1) | ((byte >> (2 * pair)) & 1U));
            }
        ASSERT_EQ(back, w);
    }
}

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
    for(size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 7 + i / 216);
    std::vector<uint8_t> wire(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_driver_encode(wire.data(), frame.data(), gamma.data(), index.data());
    burst(wire.data(), wire.size());

    const ChipsLedChainState s = state();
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
    while(index[slot] != 0)
        slot++;
    ASSERT_EQ(slot % 3, 2U);
    std::array<uint8_t, 4> word{};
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
        if((b[0] | b[1] | b[2] | (b[3] & 0x55)) != 0)
            nonzero++;
    }
    EXPECT_EQ(nonzero, 1U);
}

TEST_F(ChainFeed, VsyncRestartsTheSlotsAndWriteWithoutPreactiveIsRejected) {
    std::array<uint8_t, 36> words{};
    for(unsigned i = 0; i < 9; i++)
        led_driver_encode_cmd_16(0x1234, i == 8 ? LedDriverCmdWriteCfg1 : LedDriverCmdNone,
                                 words.data() + 4 * i);
    burst(words.data(), words.size());
    EXPECT_EQ(state().config_rejected, 1U);
    EXPECT_EQ(state().config_writes, 0U);
    const uint8_t vsync = 0xA8;
    burst(&vsync, 1);
    EXPECT_EQ(state().vsyncs, 1U);
    EXPECT_EQ(state().unknown_commands, 0U);
}

} // namespace

// The service in the same library asks the power service; no case here
// starts it.
extern "C" bool power_is_battery_ready(Power*) {
    return false;
}
