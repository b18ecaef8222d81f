// The bitmap fonts: line heights, base lines, the glyphs each must have and
// where they stand in a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvgl_addons/lv_fonts.h"

namespace {

// One row of the table: the metrics a font must report, the code points it must hold itself, and
// those it must not.
struct FontCase {
    const char* name;
    const lv_font_t* font;
    int32_t line_height;
    // Height of the baseline above the bottom of the line. A negative value puts it below the line
    // box: line height 5 with base line -2 places the baseline 5 - (-2) = 7 pixels under the top.
    int32_t base_line;
    std::vector<uint32_t> must_have;
    std::vector<uint32_t> must_not_have;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const FontCase& c, std::ostream* os) {
    *os << c.name;
}

// Both ends are included, and a > b gives an empty list. b must be less than the largest uint32_t,
// or c <= b would hold forever.
std::vector<uint32_t> range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> out;
    for(uint32_t c = a; c <= b; c++)
        out.push_back(c);
    return out;
}

// Appends the parts in the order given and keeps duplicates; a repeated code point is merely
// checked twice.
std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for(const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint32_t> digits = range('0', '9');
const std::vector<uint32_t> ascii = range(0x20, 0x7E);
const std::vector<uint32_t> arrows = {0x25B6, 0x25B9, 0x25C3};
// The first two ranges leave out 0x60, the backquote, which is why several rows below list it as a
// glyph the font must not have.
const std::vector<uint32_t> bf =
    join({range(0x20, 0x5F),
          range(0x61, 0x7E),
          {0xA3, 0xB0, 0xB1, 0xD7, 0xF7},
          range(0x410, 0x44F),
          {0x2013, 0x2014, 0x2022, 0x2026, 0x20AC, 0x2190, 0x2192, 0x221E}});

class LvglFontTest : public testing::TestWithParam<FontCase> {};

// The fixture does not start LVGL, so the lookups here have to work from the font data alone.
TEST_P(LvglFontTest, MetricsAndGlyphs) {
    const FontCase& c = GetParam();
    EXPECT_EQ(c.font->line_height, c.line_height);
    EXPECT_EQ(c.font->base_line, c.base_line);
    for(uint32_t cp : c.must_have) {
        lv_font_glyph_dsc_t g{};
        EXPECT_TRUE(lv_font_get_glyph_dsc(c.font, &g, cp, 0)) << "U+" << std::hex << cp;
        // A lookup also succeeds when a fallback font supplies the glyph, so the resolved font is
        // what proves that this font has it.
        EXPECT_EQ(g.resolved_font, c.font) << "U+" << std::hex << cp;
        EXPECT_GT(g.adv_w, 0U) << "U+" << std::hex << cp;
    }
    // Capitals and digits no taller than a line lie inside the line box a
    // label draws them in (the label clips the rest), as the metrics place them.
    for(uint32_t cp : c.must_have) {
        const bool capital_or_digit = (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
        lv_font_glyph_dsc_t g{};
        if(!capital_or_digit || !lv_font_get_glyph_dsc(c.font, &g, cp, 0) ||
           g.box_h > c.font->line_height)
            continue;
        // The baseline is line_height - base_line below the top, and the box's lower edge is ofs_y
        // above it. With metrics 5 and -2, a box 5 high with ofs_y 2 gives 7 - 5 - 2 = 0 and just
        // fits; with ofs_y 0 the top would be 2 and the bottom 7, outside the 5-pixel line.
        const int32_t top = (c.font->line_height - c.font->base_line) - g.box_h - g.ofs_y;
        EXPECT_GE(top, 0) << "top of " << char(cp) << " cut";
        EXPECT_LE(top + g.box_h, c.font->line_height) << "bottom of " << char(cp) << " cut";
    }
    for(uint32_t cp : c.must_not_have) {
        lv_font_glyph_dsc_t g{};
        bool found = lv_font_get_glyph_dsc(c.font, &g, cp, 0);
        // A glyph that comes from a fallback counts as absent from this font.
        EXPECT_TRUE(!found || g.resolved_font != c.font) << "U+" << std::hex << cp;
    }
}

// The lambda turns each row's name into the test's suffix, so names must be unique and hold just
// letters, digits and underscores. An empty last list means the row makes no claim about absent
// glyphs.
INSTANTIATE_TEST_SUITE_P(
    Table, LvglFontTest,
    testing::Values(
        FontCase{"ark_numerals_condensed_10",
                 &lv_font_ark_numerals_condensed_10,
                 7,
                 0,
                 join({digits, {'-', '.', '/', ':'}}),
                 {'A', 'h'}},
        FontCase{"ark_numerals_regular_10",
                 &lv_font_ark_numerals_regular_10,
                 7,
                 0,
                 join({digits, {':', 'h', 'm'}}),
                 {'A', '-'}},
        FontCase{"ark_numerals_small_10",
                 &lv_font_ark_numerals_small_10,
                 5,
                 -2,
                 join({digits, {':'}}),
                 {'h'}},
        FontCase{"ark_regular_10", &lv_font_ark_regular_10, 10, 2, join({ascii, arrows}), {0x410}},
        FontCase{"ark_regular_12", &lv_font_ark_regular_12, 12, 2, join({ascii, arrows}), {}},
        FontCase{"ark_regular_20", &lv_font_ark_regular_20, 20, 4, join({ascii, arrows}), {}},
        FontCase{"bf_4x5", &lv_font_bf_4x5, 8, 1, bf, {'`'}},
        FontCase{"bf_5x7", &lv_font_bf_5x7, 11, 2, bf, {'`'}},
        FontCase{"bf_5x7_condensed_numerals", &lv_font_bf_5x7_condensed_numerals, 11, 2, bf, {}},
        FontCase{"bf_7x10", &lv_font_bf_7x10, 14, 2, bf, {'`'}},
        FontCase{"cubic_12", &lv_font_cubic_12, 13, 4, join({ascii, {0x221E}}), {}},
        FontCase{"somybmp_7", &lv_font_somybmp_7, 5, -1, join({digits, {'/'}}), {'A', ':'}},
        FontCase{"tiny_6", &lv_font_tiny_6, 5, 1, ascii, {}},
        FontCase{"tiny5_8", &lv_font_tiny5_8, 7, 1, join({ascii, {0x221E}, arrows}), {}}),
    [](const testing::TestParamInfo<FontCase>& info) { return std::string(info.param.name); });

// The arrow 0x25B6 has to come from the fallback. Both fonts have 'A', so that lookup shows that
// the primary font wins when it has the glyph.
TEST(LvglFontFallbackTest, Cubic12FallsBackToTiny5_8) {
    EXPECT_EQ(lv_font_cubic_12.fallback, &lv_font_tiny5_8);
    lv_font_glyph_dsc_t g{};
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_cubic_12, &g, 0x25B6, 0));
    EXPECT_EQ(g.resolved_font, &lv_font_tiny5_8);
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_cubic_12, &g, 'A', 0));
    EXPECT_EQ(g.resolved_font, &lv_font_cubic_12);
}

} // namespace
