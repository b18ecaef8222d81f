// Label widget as the GUI hosts it (themes and fonts of the back display).
#include "gui_modules/label.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "core/check.h"
#include "gui_env.h"

using gui_test::with_gui;

namespace {

constexpr int kHalt = MIVO_HOST_HALT_EXIT_CODE;

// Width of a text in a font, summed glyph by glyph (ASCII only).
int32_t glyphs_width(const char* text, const lv_font_t* font) {
    int32_t w = 0;
    // The following character is passed along for kerning; for the last one it is the terminating
    // zero. No letter spacing is added, so the sum matches a label only while that style is zero.
    for(const char* p = text; *p; p++)
        w += lv_font_get_glyph_width(font, uint8_t(*p), uint8_t(p[1]));
    return w;
}

TEST(LabelTest, ClassAndInnerLabel) {
    with_gui([](Gui*, Widget* root) {
        Label* label = label_alloc(root);
        lv_obj_t* obj = &label_get_base(label)->obj;
        EXPECT_TRUE(lv_obj_check_type(obj, &label_lvgl_class));
        EXPECT_TRUE(widget_is_widget(obj));
        EXPECT_STREQ(label_lvgl_class.name, "widget-label");
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE));
        EXPECT_EQ(lv_obj_get_parent(label->label), obj);
        // LVGL gives a new label a default text, so an empty string here means that the widget has
        // set its own.
        EXPECT_STREQ(lv_label_get_text(label->label), "");
        label_free(label);
        // Freeing the label must also take its object off the root. The root belongs to the shared
        // GUI, so a leftover child would stay for the tests that follow.
        EXPECT_EQ(lv_obj_get_child_count(&root->obj), 0u);
    });
}

TEST(LabelTest, TextIsTheWidgetsOwnCopyShownWithoutAnother) {
    with_gui([](Gui*, Widget* root) {
        Label* label = label_alloc(root);
        char buffer[16];
        std::strcpy(buffer, "hello");
        label_set_text(label, buffer);
        // Overwriting the caller's buffer shows that the widget kept its own copy of the text.
        std::strcpy(buffer, "gone");
        EXPECT_STREQ(lv_label_get_text(label->label), "hello");
        // Comparing pointers, not contents: the inner label shows the widget's string directly. It
        // must therefore be given the pointer again whenever the string may have moved.
        EXPECT_EQ(lv_label_get_text(label->label), mivo_string_get_cstr(label->text));

        // Here the source is the widget's own string, so the setter must not clear or release the
        // old text before it has read the new one.
        label_set_text(label, mivo_string_get_cstr(label->text));
        EXPECT_STREQ(lv_label_get_text(label->label), "hello");

        // The same overlap with formatting: the old text is an argument, so formatting straight
        // over it would destroy the input. The longer result may also move the string, hence the
        // second pointer check.
        label_set_text_fmt(label, "%s %" PRIu32, mivo_string_get_cstr(label->text), uint32_t(42));
        EXPECT_STREQ(lv_label_get_text(label->label), "hello 42");
        EXPECT_EQ(lv_label_get_text(label->label), mivo_string_get_cstr(label->text));
        label_free(label);
    });
}

TEST(LabelTest, InnerLabelFollowsFixedOrContentSize) {
    with_gui([](Gui*, Widget* root) {
        Label* label = label_alloc(root);
        // The font is fixed so that the expected width can be summed from the same font's glyphs.
        label_set_font(label, GuiFontBf5x7);
        label_set_text(label, "a somewhat longer text");
        lv_obj_t* obj = &label->base.obj;
        lv_obj_update_layout(obj);
        int32_t text_w = glyphs_width("a somewhat longer text", gui_font_to_lvgl(GuiFontBf5x7));
        EXPECT_EQ(lv_obj_get_width(label->label), text_w);
        // The outer widget may add space around the text, so it is only required to be no
        // narrower.
        EXPECT_GE(lv_obj_get_width(obj), text_w);

        widget_set_width(&label->base, 40);
        lv_obj_update_layout(obj);
        EXPECT_EQ(lv_obj_get_width(obj), 40);
        // With a fixed outer width the inner label fills the content area and no longer follows
        // its text.
        EXPECT_EQ(lv_obj_get_width(label->label), lv_obj_get_content_width(obj));
        EXPECT_LE(lv_obj_get_width(label->label), 40);

        // Going back to content size must also undo the inner label's fixed behaviour; otherwise
        // it would keep the width derived from 40.
        widget_set_width_content(&label->base);
        lv_obj_update_layout(obj);
        EXPECT_EQ(lv_obj_get_width(label->label), text_w);
        label_free(label);
    });
}

TEST(LabelTest, FontsAndStyles) {
    with_gui([](Gui*, Widget* root) {
        Label* label = label_alloc(root);
        label_set_font(label, GuiFontCubic12);
        EXPECT_EQ(label->font, GuiFontCubic12);
        EXPECT_EQ(lv_obj_get_style_text_font(label->label, LV_PART_MAIN),
                  gui_font_to_lvgl(GuiFontCubic12));
        // Choosing by size overrides the font set by name above; the expected font comes from the
        // theme of the label's display.
        label_set_text_font_size(label, LabelFontSizeLarge);
        EXPECT_EQ(lv_obj_get_style_text_font(label->label, LV_PART_MAIN),
                  lv_theme_get_font_large(label->label));
        label_set_text_font_size(label, LabelFontSizeSmall);
        EXPECT_EQ(lv_obj_get_style_text_font(label->label, LV_PART_MAIN),
                  lv_theme_get_font_small(label->label));

        // Four different values, so that swapped channels would show. Alpha is not part of an LVGL
        // colour and ends up in the text opacity.
        label_set_text_color(label, Color{.b = 1, .g = 2, .r = 3, .a = 4});
        lv_color_t c = lv_obj_get_style_text_color(label->label, LV_PART_MAIN);
        EXPECT_EQ(c.red, 3);
        EXPECT_EQ(c.green, 2);
        EXPECT_EQ(c.blue, 1);
        EXPECT_EQ(lv_obj_get_style_text_opa(label->label, LV_PART_MAIN), 4);

        // Set on the widget, inherited by the inner label.
        label_set_text_align(label, 2);
        label_set_line_spacing(label, 3);
        // The 2 passed above is LVGL's value for centred text. Both styles are read from the inner
        // label, although they were set on its parent.
        EXPECT_EQ(lv_obj_get_style_text_align(label->label, LV_PART_MAIN), LV_TEXT_ALIGN_CENTER);
        EXPECT_EQ(lv_obj_get_style_text_line_space(label->label, LV_PART_MAIN), 3);

        label_set_long_content_mode(label, LabelLongContentModeScrollCircular, 1234);
        EXPECT_EQ(lv_label_get_long_mode(label->label), LV_LABEL_LONG_SCROLL_CIRCULAR);
        EXPECT_EQ(lv_obj_get_style_anim_duration(label->label, LV_PART_MAIN), 1234u);
        label_free(label);
    });
}

TEST(LabelTest, ScrollDurationGivesOneSpeedForEveryLength) {
    with_gui([](Gui*, Widget* root) {
        Label* label = label_alloc(root);
        label_set_font(label, GuiFontBf5x7);
        const lv_font_t* font = gui_font_to_lvgl(GuiFontBf5x7);
        const int32_t space = lv_font_get_glyph_width(font, ' ', 0);
        // Even the empty text has a duration, because the gap of three spaces still has to scroll
        // past.
        for(const char* text : {"", "ab", "a much longer line of text"}) {
            label_set_text(label, text);
            // At 600 pixels per minute a pixel takes 60000 / 600 = 100 ms, so 50 pixels take 5000
            // ms. The product is formed in 64 bits and before the division, which avoids overflow
            // and early rounding.
            uint32_t rate = 600; // pixels per minute
            uint64_t pixels = uint64_t(glyphs_width(text, font) + 3 * space);
            EXPECT_EQ(label_calculate_scroll_duration(label, rate), pixels * 60000 / rate) << text;
        }
        // The font chosen by size is the one measured.
        label_set_text(label, "abc");
        label_set_text_font_size(label, LabelFontSizeLarge);
        const lv_font_t* large = lv_theme_get_font_large(label->label);
        uint64_t pixels =
            uint64_t(glyphs_width("abc", large) + 3 * lv_font_get_glyph_width(large, ' ', 0));
        // At 1000 pixels per minute a pixel takes 60 ms. The text was set before the font, so the
        // width must be measured when the duration is asked for, not when the text is stored.
        EXPECT_EQ(label_calculate_scroll_duration(label, 1000), pixels * 60);
        label_free(label);
    });
}

TEST(LabelDeathTest, BadArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    EXPECT_EXIT(with_gui([](Gui*, Widget*) { label_alloc(nullptr); }), halts, "");
    EXPECT_EXIT(label_set_text(nullptr, "x"), halts, "");
    EXPECT_EXIT(with_gui([](Gui*, Widget* root) { label_set_text(label_alloc(root), nullptr); }),
                halts, "");
    // LVGL's alignments end at 3, so 4 is the first value out of range.
    EXPECT_EXIT(with_gui([](Gui*, Widget* root) { label_set_text_align(label_alloc(root), 4); }),
                halts, "");
    // The cast forces a value with no enumerator, which the setter has to reject at run time since
    // the type no longer helps.
    EXPECT_EXIT(with_gui([](Gui*, Widget* root) {
                    label_set_text_font_size(label_alloc(root), static_cast<LabelFontSize>(3));
                }),
                halts, "");
    EXPECT_EXIT(with_gui([](Gui*, Widget* root) {
                    label_set_long_content_mode(label_alloc(root),
                                                static_cast<LabelLongContentMode>(5), 0);
                }),
                halts, "");
    // The rate is the divisor in the duration, so zero must halt before the division.
    EXPECT_EXIT(
        with_gui([](Gui*, Widget* root) { label_calculate_scroll_duration(label_alloc(root), 0); }),
        halts, "");
}

} // namespace
