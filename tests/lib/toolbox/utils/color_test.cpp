/*
 * Checks that colour text and packed integers turn into the right four channels. Text rows run as
 * one parameterized case each, comparing channels only where the parse should succeed; a plain
 * case covers numbers.
 */
#include "toolbox/color.h"

#include <gtest/gtest.h>

namespace {

struct ColorCase {
    const char* text;
    bool ok;
    uint8_t r, g, b, a;
};

void PrintTo(const ColorCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ColorParse : public testing::TestWithParam<ColorCase> {};

TEST_P(ColorParse, Parses) {
    const ColorCase& c = GetParam();
    Color out = {1, 2, 3, 4};
    EXPECT_EQ(color_parse_hexa_string(c.text, &out), c.ok) << c.text;
    if(c.ok) {
        EXPECT_EQ(out.r, c.r);
        EXPECT_EQ(out.g, c.g);
        EXPECT_EQ(out.b, c.b);
        EXPECT_EQ(out.a, c.a);
    }
}

// Exactly eight hex digits must follow the one-character prefix: seven, nine, a sign, a space or a
// nested 0x all fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorParse,
    testing::Values(ColorCase{"#FF000080", true, 0xFF, 0, 0, 0x80},
                    ColorCase{"x01a2B3c4", true, 0x01, 0xA2, 0xB3, 0xC4},
                    ColorCase{"#FF00008", false}, ColorCase{"#FF0000800", false},
                    ColorCase{"# FF00008", false}, ColorCase{"#+FF0000F", false},
                    ColorCase{"#0xFF0000", false}, ColorCase{"#FF0000 8", false},
                    ColorCase{"#FF0000G0", false}));

TEST(Color, NumbersConvert) {
    // 0x12 sits in bits 16 to 23 and alpha defaults to 0xFF; 0x1000000 needs a 25th bit and must
    // abort.
    Color c = color_hex_to_rgb(0x123456);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    EXPECT_EQ(c.a, 0xFF);
    c = color_hexa_to_rgb(0x12345678);
    EXPECT_EQ(c.a, 0x78);
    EXPECT_DEATH(color_hex_to_rgb(0x1000000), "mivo_check failed");
}

} // namespace
