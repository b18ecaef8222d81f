// Text: UTF-8 decoding, fonts made by the converter (checked against the
// original font read by FreeType), labels and their long modes.
#include "lvgl_fixture.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <random>
#include <string>
#include <vector>

extern "C" {
LV_FONT_DECLARE(lvtest_font_5x7)
LV_FONT_DECLARE(lvtest_font_4x6)
LV_FONT_DECLARE(lvtest_font_4x6_fb)
}

using lvtest::LvglTest;
using lvtest::Rgb;

namespace {

// A malformed sequence gives one U+FFFD for each byte, not one for the whole sequence. The three
// surrogate bytes ED A0 80 therefore yield three replacements, and decoding resumes at the very
// next byte.
TEST(Utf8Test, DecodingTable) {
    struct Case {
        const char* text;
        std::vector<uint32_t> cps;
    } cases[] = {
        {"A", {0x41}},
        {"\xE2\x96\xB6", {0x25B6}},                     // ▶
        {"\xE2\x96\xB9\xE2\x97\x83", {0x25B9, 0x25C3}}, // ▹◃
        {"\xE2\x88\x9E", {0x221E}},                     // ∞
        {"\xD0\xAF\xD1\x8F", {0x42F, 0x44F}},           // Яя
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\x80z", {0xFFFD, 'z'}},                   // stray continuation byte
        {"\xE2\x96", {0xFFFD, 0xFFFD}},             // cut short by the end
        {"\xC0\x80", {0xFFFD, 0xFFFD}},             // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}}, // surrogate
        {"\xFF", {0xFFFD}},
    };
    for(const Case& c : cases) {
        std::vector<uint32_t> got;
        uint32_t i = 0;
        // The loop relies on the decoder moving i by at least one byte and not stepping over the
        // terminator. For the cut-off E2 96, i goes 0, 1, 2 and stops at the zero byte; consuming
        // three bytes would jump past it.
        while(c.text[i])
            got.push_back(lv_text_encoded_next(c.text, &i));
        EXPECT_EQ(got, c.cps) << c.text;
        // The length function must count as the decoder steps, with each bad byte as one
        // character.
        EXPECT_EQ(lv_text_get_encoded_length(c.text), c.cps.size());
    }
}

// The original font, for drawing expected pictures.
struct FtFont {
    FT_Library lib{};
    FT_Face face{};
    int ascent = 0, descent = 0;
    // The path must name a font with an embedded bitmap size, because the metrics below are read
    // from the selected size.
    explicit FtFont(const char* path) {
        FT_Init_FreeType(&lib);
        EXPECT_EQ(FT_New_Face(lib, path, 0, &face), 0);
        // Picks the first embedded bitmap strike, so glyphs come as the font's own pixels and not
        // as scaled outlines.
        FT_Select_Size(face, 0);
        // FreeType gives these metrics in 1/64 pixel, hence the shift: 320 >> 6 is 5. The
        // descender is negative below the base line and is negated, so that ascent + descent is
        // the line height.
        ascent = int(face->size->metrics.ascender >> 6);
        descent = int(-(face->size->metrics.descender >> 6));
    }
    ~FtFont() {
        // The face goes before its library, since closing the library also destroys the faces
        // still open in it.
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    bool has(uint32_t cp) {
        // FreeType reserves glyph index 0 for "no such character".
        return FT_Get_Char_Index(face, cp) != 0;
    }
    // Draws one glyph with its base line at y; returns the advance.
    int draw(std::vector<Rgb>& f, int fw, uint32_t cp, int x, int base_y, Rgb c) {
        // Loads the glyph as a one-bit bitmap, so the expected picture holds full colour or
        // nothing and can be compared exactly, with no antialiased edges.
        FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO);
        FT_GlyphSlot g = face->glyph;
        // Rows are pitch bytes apart and the leftmost pixel is the highest bit of its byte: column
        // 9 is bit 6 of byte 1. Unset bits leave the frame as it is, so glyphs can be drawn over
        // one another.
        for(int r = 0; r < int(g->bitmap.rows); r++)
            for(int col = 0; col < int(g->bitmap.width); col++)
                if((g->bitmap.buffer[r * g->bitmap.pitch + (col >> 3)] >> (7 - (col & 7))) & 1) {
                    // bitmap_left counts from the pen position and bitmap_top upwards from the
                    // base line, so the latter is subtracted: with a base line at 6 and a top of
                    // 6, the first row lands on y 0.
                    int px = x + g->bitmap_left + col, py = base_y - g->bitmap_top + r;
                    // Cuts the glyph at the frame's edges. Without the check against fw, a pixel
                    // past the right edge would appear at the start of the next row. Scrolled text
                    // starts at a negative x and depends on the lower check.
                    if(px >= 0 && py >= 0 && px < fw && size_t(py * fw + px) < f.size())
                        f[size_t(py * fw + px)] = c;
                }
        return int(g->advance.x >> 6);
    }
};

// Compares coverage in both directions: a glyph lost in conversion fails, and so does one reported
// that the source lacks. The wide symbol range is walked whole, whether or not the source has each
// character.
TEST(FontConvTest, ConvertedFontHasTheSourceGlyphsAndMetrics) {
    FtFont ft(LVTEST_FONT_5X7);
    EXPECT_EQ(lvtest_font_5x7.line_height, ft.ascent + ft.descent);
    EXPECT_EQ(lvtest_font_5x7.base_line, ft.descent);
    std::vector<uint32_t> cps;
    for(uint32_t c = 0x20; c <= 0x7E; c++)
        cps.push_back(c);
    for(uint32_t c = 0x410; c <= 0x44F; c++)
        cps.push_back(c);
    for(uint32_t c = 0x2013; c <= 0x2248; c++)
        cps.push_back(c);
    cps.insert(cps.end(), {0x25B6, 0x25B9, 0x25C3});
    for(uint32_t cp : cps) {
        lv_font_glyph_dsc_t g;
        EXPECT_EQ(lv_font_get_glyph_dsc(&lvtest_font_5x7, &g, cp, 0), ft.has(cp)) << std::hex << cp;
    }
    // Makes sure the comparison above had something to find. If the source lacked these
    // characters, both sides would report false and still agree.
    for(uint32_t cp : {0x221Eu, 0x25B6u, 0x42Fu})
        EXPECT_TRUE(ft.has(cp));
    lv_font_glyph_dsc_t g;
    EXPECT_FALSE(lv_font_get_glyph_dsc(&lvtest_font_5x7, &g, 0x4E00, 0));
    EXPECT_EQ(lv_font_get_glyph_width(&lvtest_font_5x7, 'M', 0), 5);
}

TEST(FontConvTest, OptionsSetMetricsAndFallback) {
    EXPECT_EQ(lvtest_font_4x6_fb.line_height, 8);
    EXPECT_EQ(lvtest_font_4x6_fb.base_line, 2);
    EXPECT_EQ(lvtest_font_4x6_fb.fallback, &lvtest_font_5x7);
    lv_font_glyph_dsc_t g;
    // Asserts rather than expects, because g is read on the next line and is not to be relied on
    // after a failed lookup.
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lvtest_font_4x6_fb, &g, 0x25B6, 0));
    // resolved_font names the font that supplied the glyph, so the arrow points to the fallback
    // while 'a' stays with the font that was asked.
    EXPECT_EQ(g.resolved_font, &lvtest_font_5x7);
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lvtest_font_4x6_fb, &g, 'a', 0));
    EXPECT_EQ(g.resolved_font, &lvtest_font_4x6_fb);
    EXPECT_EQ(g.adv_w, 4);
}

// Draws labels on a small display and compares the pixels with a picture FreeType makes from the
// source font. The pictures assume a black background, and ft reads the same 5x7 font that label()
// sets.
class LabelTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    FtFont ft{LVTEST_FONT_5X7};
    void SetUp() override {
        LvglTest::SetUp();
        td.create(48, 16, LV_COLOR_FORMAT_RGB888);
    }
    // Makes a white label on the active screen, which owns it; the returned pointer is only for
    // further settings.
    lv_obj_t* label(const char* text, int32_t x, int32_t y) {
        lv_obj_t* l = lv_label_create(lv_screen_active());
        lv_obj_set_style_text_font(l, &lvtest_font_5x7, 0);
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_set_pos(l, x, y);
        lv_label_set_text(l, text);
        return l;
    }
    // Copies the display row by row, the same layout FtFont::draw uses, so one index means the
    // same pixel in both pictures.
    std::vector<Rgb> frame() {
        std::vector<Rgb> f;
        for(int y = 0; y < td.h; y++)
            for(int x = 0; x < td.w; x++)
                f.push_back(td.rgb(x, y));
        return f;
    }
    // Expected picture of a text line drawn with FreeType from the source font.
    std::vector<Rgb> expect_text(const std::vector<uint32_t>& cps, int x, int line_top,
                                 int letter_space = 0, std::vector<Rgb> colors = {}) {
        std::vector<Rgb> f(size_t(td.w * td.h), Rgb{0, 0, 0});
        for(size_t i = 0; i < cps.size(); i++) {
            Rgb c = i < colors.size() ? colors[i] : Rgb{255, 255, 255};
            // Each glyph moves the pen by its own advance plus the spacing. The spacing added
            // after the last glyph has no visible effect.
            x += ft.draw(f, td.w, cps[i], x, line_top + ft.ascent, c) + letter_space;
        }
        return f;
    }
    // Counts the differing pixels and reports them as one failure, then writes both pictures for
    // viewing. The expected picture must be at least as large as the display, because the loop
    // runs over the display's pixels.
    void compare(const std::vector<Rgb>& exp, const std::string& name) {
        auto got = frame();
        int bad = 0;
        for(size_t i = 0; i < got.size(); i++)
            bad += !(got[i] == exp[i]);
        EXPECT_EQ(bad, 0) << name;
        if(bad) {
            lvtest::dump_png(name + "_actual", td.w, td.h, got);
            lvtest::dump_png(name + "_expected", td.w, td.h, exp);
        }
    }
    // Scans column by column, so the result is the leftmost column with ink on any row, or -1 for
    // a black frame.
    int first_lit_column() {
        for(int x = 0; x < td.w; x++)
            for(int y = 0; y < td.h; y++)
                if(!(td.rgb(x, y) == Rgb{0, 0, 0}))
                    return x;
        return -1;
    }
};

TEST_F(LabelTest, GlyphsMatchTheSourceFontIncludingCyrillicAndSymbols) {
    label("Hi \xD0\xAF\xE2\x96\xB6\xE2\x88\x9E", 1, 2); // "Hi Я▶∞"
    lv_refr_now(td.disp);
    compare(expect_text({'H', 'i', ' ', 0x42F, 0x25B6, 0x221E}, 1, 2), "glyphs");
}

TEST_F(LabelTest, GlyphsSitOnTheBaseLineEvenWhenItIsNegative) {
    // Top of a glyph = line top + (line height - base line) - box height - ofs_y.
    lv_font_t low = lvtest_font_5x7;
    // Changes a copy, leaving the shared font alone. The base line now lies 7 - (-2) = 9 rows
    // below the top of the line, outside the line's own height.
    low.base_line = -2;
    lv_obj_t* l = label("42", 0, 1);
    lv_obj_set_style_text_font(l, &low, 0);
    // A height fitted to one line would be 7 and cut the lowered digits, so the label is made
    // taller.
    lv_obj_set_height(l, 14);
    lv_refr_now(td.disp);
    std::vector<Rgb> exp(size_t(td.w * td.h), Rgb{0, 0, 0});
    // Base line = label top 1 + line height 7 + 2 for the negative base line, which is row 10.
    int x = ft.draw(exp, td.w, '4', 0, 1 + 7 + 2, Rgb{255, 255, 255});
    ft.draw(exp, td.w, '2', x, 1 + 7 + 2, Rgb{255, 255, 255});
    compare(exp, "negative_base_line");
}

TEST_F(LabelTest, LetterSpacingAndMeasuring) {
    lv_obj_t* l = label("abc", 0, 0);
    lv_obj_set_style_text_letter_space(l, 2, 0);
    // Sizes are worked out lazily, so the layout has to be brought up to date before they are
    // read.
    lv_obj_update_layout(l);
    // Spacing goes between letters and not after the last one: three advances of 5 and two gaps of
    // 2 make 19.
    EXPECT_EQ(lv_obj_get_width(l), 3 * 5 + 2 * 2);
    EXPECT_EQ(lv_obj_get_height(l), 7);
    EXPECT_EQ(lv_text_get_width("abc", 3, &lvtest_font_5x7, 2), 19);
    EXPECT_EQ(lv_text_get_width("ab  ", 4, &lvtest_font_5x7, 0), 20); // trailing blanks count
    lv_refr_now(td.disp);
    compare(expect_text({'a', 'b', 'c'}, 0, 0, 2), "letter_space");
}

TEST_F(LabelTest, LinesAndLineSpace) {
    lv_obj_t* l = label("ab\ncde\n", 0, 0);
    lv_obj_set_style_text_line_space(l, 2, 0);
    lv_obj_update_layout(l);
    // The widest line sets the width: "cde" is 15 px and "ab" only 10.
    EXPECT_EQ(lv_obj_get_width(l), 15);
    EXPECT_EQ(lv_obj_get_height(l), 3 * 7 + 2 * 2); // the final "\n" opens a line
    lv_point_t p;
    // Line space applies between lines only, so the 2 passed here adds nothing to a single line.
    lv_text_get_size(&p, "", &lvtest_font_5x7, 0, 2, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
    EXPECT_EQ(p.y, 7); // an empty text is one line high
}

TEST_F(LabelTest, WrapsAtBlanksWithinAFixedWidth) {
    lv_obj_t* l = label("ab cd ef", 0, 0);
    // With the next word the line would need 40 px, so it breaks after "cd". The blank at the
    // break is dropped and "ef" starts at x 0.
    lv_obj_set_width(l, 27); // "ab cd" is 25 px
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_height(l), 14);
    lv_refr_now(td.disp);
    auto exp = expect_text({'a', 'b', ' ', 'c', 'd'}, 0, 0);
    auto second = expect_text({'e', 'f'}, 0, 7);
    // Lays the second line's lit pixels over the first picture. The lines occupy separate rows, 0
    // to 6 and 7 to 13, so neither hides the other.
    for(size_t i = 0; i < exp.size(); i++)
        if(!(second[i] == Rgb{0, 0, 0}))
            exp[i] = second[i];
    compare(exp, "wrap");
}

TEST_F(LabelTest, ContentWidthLabelWrapsAtItsMaximumOrItsGrownWidth) {
    lv_obj_t* l = label("ab cd", 0, 0);
    // The text needs 25 px and may use 14, so it breaks into "ab" and "cd". The label then shrinks
    // to its widest line, 10 px, and does not keep the full 14.
    lv_obj_set_style_max_width(l, 14, 0);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), 10);
    EXPECT_EQ(lv_obj_get_height(l), 14);

    // In a row, a growing label takes the rest and wraps within it.
    lv_obj_t* row = lv_obj_create(lv_screen_active());
    // Padding and gaps from other styles would spoil the sums below, which need the full 30 px
    // shared between the two children.
    lv_obj_remove_style_all(row);
    lv_obj_set_size(row, 30, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_t* fixed = lv_obj_create(row);
    lv_obj_remove_style_all(fixed);
    lv_obj_set_size(fixed, 12, 3);
    lv_obj_t* grow = lv_label_create(row);
    lv_obj_set_style_text_font(grow, &lvtest_font_5x7, 0);
    lv_label_set_text(grow, "ab cd");
    lv_obj_set_flex_grow(grow, 1);
    lv_obj_update_layout(row);
    // 30 px less the fixed 12 leaves 18, too narrow for the 25 px text. The label therefore wraps
    // to two lines, and the row's content height follows the label.
    EXPECT_EQ(lv_obj_get_width(grow), 18);
    EXPECT_EQ(lv_obj_get_height(grow), 14);
    EXPECT_EQ(lv_obj_get_height(row), 14);
}

// A widget that wraps a label and, on its own size change, sizes the
// label to its content or to 100 % of itself, as the label module does.
const lv_obj_class_t wrapper_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb =
        [](const lv_obj_class_t* cls, lv_event_t* e) {
            // The base class handles the event first. Any result other than OK means the object
            // may be gone, so it must not be touched afterwards.
            if(lv_obj_event_base(cls, e) != LV_RESULT_OK)
                return;
            if(lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED)
                return;
            lv_obj_t* self = lv_event_get_current_target_obj(e);
            lv_obj_t* inner = lv_obj_get_child(self, 0);
            // The size can change before a child has been added, as when the wrapper itself is
            // being set up.
            if(!inner)
                return;
            // Looks at the width style and not at the measured width, because a number of pixels
            // can't tell a fixed width from one that came from the content.
            bool w_content = lv_obj_get_style_width(self, 0) == LV_SIZE_CONTENT;
            // For a content-sized wrapper, 100 % would make each width depend on the other, so
            // there the label sizes itself. With a fixed width, 100 % gives the label a limit to
            // wrap in.
            lv_obj_set_width(inner, w_content ? LV_SIZE_CONTENT : LV_PCT(100));
        },
    .user_data = nullptr,
    .name = "wrapper",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TEST_F(LabelTest, WrapperFollowsItsSizeStyleThroughSizeChanged) {
    // Creation takes two steps: the first allocates the object for the class, the second runs its
    // construction.
    lv_obj_t* w = lv_obj_class_create_obj(&wrapper_class, lv_screen_active());
    lv_obj_class_init_obj(w);
    lv_obj_remove_style_all(w);
    lv_obj_t* inner = lv_label_create(w);
    lv_obj_set_style_text_font(inner, &lvtest_font_5x7, 0);
    lv_label_set_text(inner, "abcdefghij"); // 50 px
    lv_obj_update_layout(w);
    EXPECT_EQ(lv_obj_get_width(w), 50);
    EXPECT_EQ(lv_obj_get_width(inner), 50);
    // Eleven letters make 55 px, more than the 48 px display, which shows that the content width
    // is not held to the screen.
    lv_label_set_text(inner, "abcdefghijk"); // content width grows with the text
    lv_obj_update_layout(w);
    EXPECT_EQ(lv_obj_get_width(inner), 55);
    EXPECT_EQ(lv_obj_get_width(w), 55);
    // At 5 px a letter, eight fit into 40 px. The text has no blank, so it breaks inside the word,
    // eight letters and then three, and the height becomes 14.
    lv_obj_set_width(w, 40);
    lv_obj_update_layout(w);
    EXPECT_EQ(lv_obj_get_width(inner), 40);
    EXPECT_EQ(lv_obj_get_height(inner), 14); // wrapped inside the 40 px
    EXPECT_EQ(lv_obj_get_height(w), 14);
}

TEST_F(LabelTest, AlignmentInAFixedWidth) {
    // "MM" is 10 px wide in a 30 px label, which leaves 20 px: none goes before left-aligned text,
    // half before centred text and all of it before right-aligned text. AUTO acts as left for this
    // text.
    struct Case {
        lv_text_align_t align;
        int x;
    } cases[] = {{LV_TEXT_ALIGN_LEFT, 0},
                 {LV_TEXT_ALIGN_AUTO, 0},
                 {LV_TEXT_ALIGN_CENTER, 10},
                 {LV_TEXT_ALIGN_RIGHT, 20}};
    for(const Case& c : cases) {
        // Removes the label of the previous case, whose pixels would otherwise stay in the
        // picture.
        lv_obj_clean(lv_screen_active());
        lv_obj_t* l = label("MM", 0, 0);
        lv_obj_set_width(l, 30);
        lv_obj_set_style_text_align(l, c.align, 0);
        lv_refr_now(td.disp);
        compare(expect_text({'M', 'M'}, c.x, 0), "align_" + std::to_string(c.align));
    }
}

TEST_F(LabelTest, RecolourMarkup) {
    // "#FF0000 " opens the colour and takes its blank with it, and the next "#" closes it. Five
    // characters remain visible, of which only the third, 'b', is red.
    lv_obj_t* l = label("a #FF0000 b# c", 0, 0);
    lv_label_set_recolor(l, true);
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), 5 * 5); // "a b c" without the markup
    lv_refr_now(td.disp);
    Rgb w{255, 255, 255}, r{255, 0, 0};
    compare(expect_text({'a', ' ', 'b', ' ', 'c'}, 0, 0, 0, {w, w, r, w, w}), "recolor");
    // Without recolouring the markup is plain text.
    lv_label_set_recolor(l, false);
    // The same string now counts in full: 14 characters of 5 px give 70 px.
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), 14 * 5);
}

TEST_F(LabelTest, FallbackFontDrawsMissingGlyphs) {
    lv_font_t small = lvtest_font_4x6;
    // The fallback is set on a local copy, so the 4x6 font used elsewhere stays without this link.
    small.fallback = &lvtest_font_5x7;
    lv_obj_t* l = label("a\xE2\x96\xB6", 0, 0); // "a▶": ▶ only in 5x7
    lv_obj_set_style_text_font(l, &small, 0);
    lv_refr_now(td.disp);
    FtFont ft4(LVTEST_FONT_4X6);
    std::vector<Rgb> exp(size_t(td.w * td.h), Rgb{0, 0, 0});
    // The arrow starts where the advance of 'a' ends, although the two glyphs come from different
    // fonts.
    int adv = ft4.draw(exp, td.w, 'a', 0, ft4.ascent, Rgb{255, 255, 255});
    // Placed on the label font's base line.
    ft.draw(exp, td.w, 0x25B6, adv, ft4.ascent, Rgb{255, 255, 255});
    compare(exp, "fallback");
}

TEST_F(LabelTest, StaticTextIsNotCopiedOwnedTextIs) {
    static const char text[] = "xy";
    lv_obj_t* l = label("", 0, 0);
    lv_label_set_text_static(l, text);
    // Compares addresses, not characters: static text is kept by pointer, so the buffer has to
    // outlive its use by the label.
    EXPECT_EQ(lv_label_get_text(l), text);
    char buf[8] = "pq";
    lv_label_set_text(l, buf);
    EXPECT_NE(lv_label_get_text(l), buf);
    // Changing the caller's buffer must not show in the label, which holds its own copy.
    buf[0] = 'z';
    EXPECT_STREQ(lv_label_get_text(l), "pq");
    // The argument points into the label's own buffer, so that buffer must not be freed before its
    // content has been taken over.
    lv_label_set_text(l, lv_label_get_text(l)); // its own text again
    EXPECT_STREQ(lv_label_get_text(l), "pq");
    lv_label_set_text_fmt(l, "%02u:%02u", 5u, 7u);
    EXPECT_STREQ(lv_label_get_text(l), "05:07");
}

TEST_F(LabelTest, CircularScrollMovesTextAndGapOverTheDuration) {
    lv_obj_t* l = label("abcdefgh", 0, 0); // 40 px
    lv_obj_set_width(l, 20);
    // 55 px in 1100 ms is one pixel every 20 ms: -10 at 200 ms, about -27 at 550 ms and -55 at the
    // end. The tolerance of 1 allows for rounding.
    lv_obj_set_style_anim_duration(l, 1100, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    // The label record begins with the base object, so the object pointer can be read as a label
    // to reach its scroll offset.
    auto* lab = reinterpret_cast<lv_label_t*>(l);
    uint32_t elapsed = 0;
    // Takes a time since the start, not a step. elapsed survives between calls, so going from 200
    // to 550 runs only the missing 350 ms, one millisecond at a time.
    auto go_to = [&](uint32_t t) {
        for(; elapsed < t; elapsed++) {
            lvtest::advance(1);
            lv_anim_refr_now();
        }
        return lab->offset.x;
    };
    // One cycle moves the text and a gap of three blanks: 40 + 15 px.
    for(uint32_t t : {0u, 200u, 550u, 1000u, 1100u})
        EXPECT_NEAR(go_to(t), -int32_t(55 * t / 1100), 1) << "t " << t;
    // Then it starts again from the beginning.
    EXPECT_GT(go_to(1110), -2);
    // One animation is still active after a full cycle, so the scroll repeats and has not piled up
    // a second animation.
    EXPECT_EQ(lv_anim_count_running(), 1u);
}

TEST_F(LabelTest, CircularScrollDrawsTheSecondCopyAfterTheGap) {
    lv_obj_t* l = label("abcdefgh", 0, 0);
    lv_obj_set_width(l, 30);
    lv_obj_set_style_anim_duration(l, 1000, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    auto* lab = reinterpret_cast<lv_label_t*>(l);
    lvtest::advance(500);
    lv_anim_refr_now();
    // The expected picture uses the real offset, so a rounding difference of one pixel doesn't
    // turn into a pixel mismatch.
    int32_t off = lab->offset.x;
    EXPECT_NEAR(off, -27, 1);
    lv_refr_now(td.disp);
    std::vector<uint32_t> cps{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    auto exp = expect_text(cps, off, 0);
    // The second copy follows 40 px of text and a 15 px gap. At an offset of -27 it starts at x
    // 28, so its first two columns show inside the 30 px label.
    auto second = expect_text(cps, off + 40 + 15, 0);
    for(size_t i = 0; i < exp.size(); i++) {
        int x = int(i) % td.w;
        if(!(second[i] == Rgb{0, 0, 0}))
            exp[i] = second[i];
        if(x >= 30)
            exp[i] = Rgb{0, 0, 0}; // clipped to the label
    }
    compare(exp, "circular");
}

TEST_F(LabelTest, ScrollGoesBackAndForth) {
    lv_obj_t* l = label("abcdefgh", 0, 0);
    lv_obj_set_width(l, 20);
    lv_obj_set_style_anim_duration(l, 400, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL);
    auto* lab = reinterpret_cast<lv_label_t*>(l);
    // Unlike go_to above, this takes a step relative to the last call, so the expectations below
    // build on one another and their order matters.
    auto at = [&](uint32_t ms) {
        for(uint32_t i = 0; i < ms; i++) {
            lvtest::advance(1);
            lv_anim_refr_now();
        }
        return lab->offset.x;
    };
    // The 40 px text overhangs the 20 px label by 20 px, covered in 400 ms; half the time gives
    // half the way. The return trip takes as long, after the pause.
    EXPECT_EQ(at(200), -10);
    EXPECT_EQ(at(200), -20);                   // the end: text's right edge at the label's
    EXPECT_EQ(at(LV_LABEL_SCROLL_DELAY), -20); // waits
    EXPECT_EQ(at(200), -10);
    EXPECT_EQ(at(200), 0);
}

TEST_F(LabelTest, ShortTextDoesNotScroll) {
    lv_obj_t* l = label("ab", 0, 0);
    // The 10 px text fits into 20 px, so choosing a scrolling mode must not start an animation.
    lv_obj_set_width(l, 20);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    EXPECT_EQ(lv_anim_count_running(), 0u);
}

TEST_F(LabelTest, DotsReplaceTheEndOfTheLastVisibleLine) {
    lv_obj_t* l = label("abcdefgh", 0, 0);
    // Room for one line of four characters: the three dots take 15 px, and the 5 px left hold just
    // the 'a'.
    lv_obj_set_size(l, 20, 7);
    lv_label_set_long_mode(l, LV_LABEL_LONG_DOT);
    lv_refr_now(td.disp);
    EXPECT_STREQ(lv_label_get_text(l), "abcdefgh"); // the text itself is kept
    compare(expect_text({'a', '.', '.', '.'}, 0, 0), "dots");
}

TEST_F(LabelTest, ClipKeepsTextInsideTheBox) {
    lv_obj_t* l = label("abcdefgh", 2, 0);
    // The box covers columns 2 to 13. The letter 'c' starts at column 12 and is cut after two
    // columns, so the right edge falls inside a glyph.
    lv_obj_set_size(l, 12, 7);
    lv_label_set_long_mode(l, LV_LABEL_LONG_CLIP);
    lv_refr_now(td.disp);
    for(int y = 0; y < td.h; y++)
        for(int x = 14; x < td.w; x++)
            EXPECT_EQ(td.rgb(x, y), (Rgb{0, 0, 0})) << x << "," << y;
    // The text must still begin at the left edge of the box; clipping may not shift it.
    EXPECT_EQ(first_lit_column(), 2 + 0);
}

// Clipping cuts what lies outside the box and keeps every line whole: a
// label of content height stays one line high, one of content width stops
// at its maximum width.
TEST_F(LabelTest, ClipKeepsItsLinesWhole) {
    const int32_t line = lvtest_font_5x7.line_height;
    // Both cases reach 12 px, one by a fixed width and one by limiting the content width. Wrapping
    // at 12 px would put two letters on a line and make four lines, 28 px high.
    struct Case {
        int32_t width, max_width;
    } cases[] = {{12, LV_COORD_MAX}, {LV_SIZE_CONTENT, 12}};
    for(const Case& c : cases) {
        lv_obj_t* l = label("abcdefgh", 0, 0);
        lv_obj_set_width(l, c.width);
        lv_obj_set_style_max_width(l, c.max_width, 0);
        lv_label_set_long_mode(l, LV_LABEL_LONG_CLIP);
        lv_obj_update_layout(l);
        EXPECT_EQ(lv_obj_get_width(l), 12) << "width " << c.width;
        EXPECT_EQ(lv_obj_get_height(l), line) << "width " << c.width;
        lv_obj_delete(l);
    }
}

TEST_F(LabelTest, ArbitraryBytesWithMarkupAreSafeInEveryLongMode) {
    // Texts from outside (HTTP) may hold any bytes; nothing may read past
    // them or draw outside the label.
    std::mt19937 rng(1234);
    // Mixes markup signs, hex digits, blanks and line breaks with pieces of UTF-8, so whole
    // characters such as E2 96 B6 and broken ones both turn up. There is no zero byte, so c_str()
    // passes the full text.
    const char alphabet[] = {'#',    'F',    '0',    'a',    ' ',    '\n', '\xE2',
                             '\x96', '\xB6', '\xD0', '\x80', '\xFF', 'z'};
    lv_obj_t* l = label("", 4, 2);
    lv_obj_set_size(l, 20, 10);
    lv_label_set_recolor(l, true);
    for(int round = 0; round < 200; round++) {
        std::string t;
        // Lengths run from 0 to 39, so empty texts are covered too.
        size_t n = rng() % 40;
        for(size_t i = 0; i < n; i++)
            t += alphabet[rng() % sizeof alphabet];
        // Rounds cycle through the mode values 0 to 4, the last being LV_LABEL_LONG_CLIP. The
        // label is reused, so each mode also has to take over from the one before.
        lv_label_set_long_mode(l, lv_label_long_mode_t(round % 5));
        lv_label_set_text(l, t.c_str());
        lvtest::run_for(17);
        for(int y = 0; y < td.h; y++)
            for(int x = 0; x < td.w; x++)
                if(x < 4 || x >= 24 || y < 2 || y >= 12) {
                    // Stops at the first stray pixel and names its round. The generator has a
                    // fixed seed, so the same round gives the same text on each run.
                    ASSERT_EQ(td.rgb(x, y), (Rgb{0, 0, 0})) << "round " << round;
                }
    }
}

TEST_F(LabelTest, LabelOnL8DisplayUsesTheGreyOfItsColour) {
    lvtest::TestDisplay back;
    back.create(20, 8, LV_COLOR_FORMAT_L8);
    // The label is created through the second display's own screen, since the fixture has already
    // set up another display.
    lv_obj_t* l = lv_label_create(lv_display_get_screen_active(back.disp));
    lv_obj_set_style_text_font(l, &lvtest_font_5x7, 0);
    lv_obj_set_style_text_color(l, lv_color_hex(0xAAAAAA), 0);
    lv_label_set_text(l, "I");
    lv_refr_now(back.disp);
    int lit = 0;
    for(int y = 0; y < back.h; y++)
        for(int x = 0; x < back.w; x++) {
            // Equal red, green and blue give a grey of the same value, 0xAA. The font has no
            // intermediate shades, so any other value would mean wrong blending or conversion.
            uint8_t g = back.grey(x, y);
            EXPECT_TRUE(g == 0 || g == 0xAA);
            lit += g == 0xAA;
        }
    // An empty picture would pass the check above, so some lit pixels are required as well.
    EXPECT_GT(lit, 3);
}

} // namespace
