// Styles: selector precedence by state and part, local styles, text
// inheritance, LVGL's defaults, the theme record and the display roots.
#include "lvgl_fixture.hpp"

using lvtest::LvglTest;

namespace {

// Each of the five styles sets text colour only, and each to a different value, so the colour read
// back from an object tells which style won the lookup.
class StyleTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    lv_style_t s_default{}, s_focused{}, s_edited{}, s_disabled{}, s_newer{};
    void SetUp() override {
        LvglTest::SetUp();
        td.create(20, 10, LV_COLOR_FORMAT_RGB888);
        // Initialising comes before any property is set, because lv_style_init clears the record
        // and would drop what was stored earlier.
        for(lv_style_t* s : {&s_default, &s_focused, &s_edited, &s_disabled, &s_newer})
            lv_style_init(s);
        lv_style_set_text_color(&s_default, lv_color_hex(0x111111));
        lv_style_set_text_color(&s_focused, lv_color_hex(0x222222));
        lv_style_set_text_color(&s_edited, lv_color_hex(0x333333));
        lv_style_set_text_color(&s_disabled, lv_color_hex(0x444444));
        lv_style_set_text_color(&s_newer, lv_color_hex(0x555555));
    }
    void TearDown() override {
        // The base teardown goes first and the styles are reset after it. Objects refer to an
        // added style by pointer, and lv_style_reset frees the property storage behind it.
        LvglTest::TearDown();
        for(lv_style_t* s : {&s_default, &s_focused, &s_edited, &s_disabled, &s_newer})
            lv_style_reset(s);
    }
};

// Masks off the top byte, which lv_color_to_u32 fills with 0xFF: 0x111111 comes back as 0xFF111111
// and would not equal the plain literals used in the expectations.
uint32_t hex(lv_color_t c) {
    return lv_color_to_u32(c) & 0xFFFFFF;
}

// A style competes when its selector states are all set on the object. Among those, the higher
// state value wins, then a local style over an added one, then the later added.
TEST_F(StyleTest, HigherStateWinsThenLocalThenNewer) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_add_style(o, &s_default, 0);
    lv_obj_add_style(o, &s_focused, LV_STATE_FOCUSED);
    lv_obj_add_style(o, &s_edited, LV_STATE_EDITED);
    lv_obj_add_style(o, &s_disabled, LV_STATE_DISABLED);
    struct Case {
        lv_state_t state;
        uint32_t color;
    } cases[] = {
        {LV_STATE_DEFAULT, 0x111111},
        {LV_STATE_FOCUSED, 0x222222},
        {LV_STATE_FOCUSED | LV_STATE_EDITED, 0x333333},
        {LV_STATE_FOCUSED | LV_STATE_DISABLED, 0x444444},
        {LV_STATE_EDITED | LV_STATE_DISABLED, 0x444444},
        {LV_STATE_CHECKED, 0x111111}, // no style for it: falls back to default
    };
    for(const Case& c : cases) {
        // States accumulate, since lv_obj_add_state only sets bits. Without this clearing, the
        // last case would still carry DISABLED from the one before and read 0x444444 instead of
        // 0x111111.
        lv_obj_remove_state(o, LV_STATE_ANY);
        lv_obj_add_state(o, c.state);
        EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), c.color) << "state " << c.state;
    }
    lv_obj_remove_state(o, LV_STATE_ANY);
    lv_obj_add_style(o, &s_newer, 0); // the newer of two default styles wins
    EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), 0x555555u);
    lv_obj_set_style_text_color(o, lv_color_hex(0x666666), 0); // local beats both
    EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), 0x666666u);
    lv_obj_add_state(o, LV_STATE_FOCUSED); // but a matching state style beats a default local one
    EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), 0x222222u);
    // The object stays focused here. With the focused style gone, the lookup drops back to the
    // default state, where the local 0x666666 still beats s_newer and s_default.
    lv_obj_remove_style(o, &s_focused, LV_STATE_FOCUSED);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), 0x666666u);
}

// A selector joins a part and a state, so a value set for one part is not seen through another.
// The main part has no opacity of its own here and reads the transparent default.
TEST_F(StyleTest, PartsAreSeparate) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_set_style_width(o, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(o, 40, LV_PART_INDICATOR);
    EXPECT_EQ(lv_obj_get_style_width(o, LV_PART_SCROLLBAR), 3);
    EXPECT_EQ(lv_obj_get_style_bg_opa(o, LV_PART_INDICATOR), 40);
    EXPECT_EQ(lv_obj_get_style_bg_opa(o, LV_PART_MAIN), LV_OPA_TRANSP);
}

// Only the parent gets values, and all reads go through the child. Text properties missing on the
// child are looked up on the parent, while padding and background opacity fall back to their
// defaults of 0 and transparent.
TEST_F(StyleTest, TextPropertiesInheritOthersDoNot) {
    lv_obj_t* p = lv_obj_create(lv_screen_active());
    lv_obj_t* c = lv_obj_create(p);
    lv_obj_set_style_text_color(p, lv_color_hex(0xAAAAAA), 0);
    lv_obj_set_style_text_line_space(p, 4, 0);
    lv_obj_set_style_text_align(p, LV_TEXT_ALIGN_CENTER, 0);
    lv_obj_set_style_text_letter_space(p, 2, 0);
    lv_obj_set_style_pad_left(p, 9, 0);
    lv_obj_set_style_bg_opa(p, LV_OPA_COVER, 0);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(c, 0)), 0xAAAAAAu);
    EXPECT_EQ(lv_obj_get_style_text_line_space(c, 0), 4);
    EXPECT_EQ(lv_obj_get_style_text_align(c, 0), LV_TEXT_ALIGN_CENTER);
    EXPECT_EQ(lv_obj_get_style_text_letter_space(c, 0), 2);
    EXPECT_EQ(lv_obj_get_style_pad_left(c, 0), 0);
    EXPECT_EQ(lv_obj_get_style_bg_opa(c, 0), LV_OPA_TRANSP);
    // A parent's state style is what the child inherits.
    lv_obj_add_style(p, &s_focused, LV_STATE_FOCUSED);
    lv_obj_add_state(p, LV_STATE_FOCUSED);
    // Leaves s_focused as the parent's only text colour source, so 0x222222 can have come from
    // nowhere else. The state style would also outrank the default local 0xAAAAAA if that were
    // still present.
    lv_obj_remove_local_style_prop(p, LV_STYLE_TEXT_COLOR, 0);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(c, 0)), 0x222222u);
}

// Nothing is set on the object, so each getter has to answer with the property's built-in default.
// A style that reached plain objects in this fixture could break these expectations.
TEST_F(StyleTest, DefaultsAreLvglDefaults) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    EXPECT_EQ(hex(lv_obj_get_style_bg_color(o, 0)), 0xFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_bg_opa(o, 0), LV_OPA_TRANSP);
    EXPECT_EQ(hex(lv_obj_get_style_text_color(o, 0)), 0x000000u);
    EXPECT_EQ(lv_obj_get_style_text_opa(o, 0), LV_OPA_COVER);
    EXPECT_EQ(lv_obj_get_style_opa(o, 0), LV_OPA_COVER);
    EXPECT_EQ(lv_obj_get_style_image_opa(o, 0), LV_OPA_COVER);
    EXPECT_EQ(lv_obj_get_style_border_side(o, 0), LV_BORDER_SIDE_FULL);
    // The largest coordinate stands for "no limit", so an object without a maximum width is not
    // narrowed.
    EXPECT_EQ(lv_obj_get_style_max_width(o, 0), LV_COORD_MAX);
    EXPECT_EQ(lv_obj_get_style_blend_mode(o, 0), LV_BLEND_MODE_NORMAL);
    EXPECT_EQ(lv_obj_get_style_radius(o, 0), 0);
    EXPECT_EQ(lv_obj_get_style_bg_grad_dir(o, 0), LV_GRAD_DIR_NONE);
}

// Pins the numbers behind the names, which matter wherever a value is stored or passed as a plain
// integer. The part value lies above the state bits, so both fit one selector: 0x020000 | 0x80
// gives 0x020080.
TEST_F(StyleTest, EnumerationValuesAreLvgls) {
    EXPECT_EQ(LV_ALIGN_CENTER, 9);
    EXPECT_EQ(LV_ALIGN_OUT_LEFT_MID, 17);
    EXPECT_EQ(LV_SCROLLBAR_MODE_AUTO, 3);
    EXPECT_EQ(LV_BLEND_MODE_DIFFERENCE, 4);
    EXPECT_EQ(LV_LABEL_LONG_CLIP, 4);
    EXPECT_EQ(LV_FLEX_ALIGN_SPACE_BETWEEN, 5);
    EXPECT_EQ(LV_FLEX_FLOW_COLUMN_REVERSE, 9);
    EXPECT_EQ(LV_TEXT_ALIGN_RIGHT, 3);
    EXPECT_EQ(LV_COLOR_FORMAT_RGB888, 0x0F);
    EXPECT_EQ(LV_COLOR_FORMAT_L8, 0x06);
    EXPECT_EQ(LV_STATE_DISABLED, 0x80);
    EXPECT_EQ(LV_PART_INDICATOR, 0x020000);
}

// Adds a theme record to the style fixture without installing it. Tests do that themselves, after
// the display and its screen exist.
struct ThemeFixture : StyleTest {
    lv_style_t screen{}, normal{};
    lv_font_t small{}, norm{}, large{};
    lv_theme_t theme{};
    void SetUp() override {
        StyleTest::SetUp();
        lv_style_init(&screen);
        lv_style_set_bg_opa(&screen, LV_OPA_COVER);
        lv_style_set_bg_color(&screen, lv_color_black());
        lv_style_init(&normal);
        lv_style_set_bg_opa(&normal, LV_OPA_COVER);
        lv_style_set_bg_color(&normal, lv_color_hex(0x808080));
        // apply_cb is a plain function pointer, so the lambda can't capture anything and gets the
        // fixture back through user_data.
        theme.apply_cb = [](lv_theme_t* th, lv_obj_t* obj) {
            auto* self = static_cast<ThemeFixture*>(th->user_data);
            // Having no parent is the only mark of a screen here. Display layers have no parent
            // either, so a call for a layer would make it opaque. The second branch matches the
            // exact class, so labels and other derived widgets get neither style.
            if(lv_obj_get_parent(obj) == nullptr)
                lv_obj_add_style(obj, &self->screen, 0);
            else if(lv_obj_check_type(obj, &lv_obj_class))
                lv_obj_add_style(obj, &self->normal, 0);
        };
        theme.user_data = this;
        // The three fonts are empty records. They are only compared by address, so no text may be
        // drawn with them.
        theme.font_small = &small;
        theme.font_normal = &norm;
        theme.font_large = &large;
    }
    void TearDown() override {
        StyleTest::TearDown();
        lv_style_reset(&screen);
        lv_style_reset(&normal);
    }
};

TEST_F(ThemeFixture, ThemeSetAfterCreationStylesTheActiveScreenButNotTheLayers) {
    // The active screen was created before the theme was set, so its opaque background shows that
    // setting a theme also styles an existing screen.
    lv_display_set_theme(td.disp, &theme);
    EXPECT_EQ(lv_display_get_theme(td.disp), &theme);
    EXPECT_EQ(lv_obj_get_style_bg_opa(lv_display_get_screen_active(td.disp), 0), LV_OPA_COVER);
    for(lv_obj_t* layer : {lv_display_get_layer_top(td.disp), lv_display_get_layer_sys(td.disp),
                           lv_display_get_layer_bottom(td.disp)}) {
        // An opaque layer would hide what is drawn beneath it, so the layers must stay transparent
        // although the callback would treat them as screens.
        EXPECT_EQ(lv_obj_get_style_bg_opa(layer, 0), LV_OPA_TRANSP);
        EXPECT_EQ(lv_obj_get_parent(layer), nullptr);
    }
    // Objects on a layer do take the display's theme: this one has a parent and the plain class,
    // so it gets the grey of the normal style.
    lv_obj_t* o = lv_obj_create(lv_display_get_layer_top(td.disp));
    EXPECT_EQ(hex(lv_obj_get_style_bg_color(o, 0)), 0x808080u);
    EXPECT_EQ(lv_theme_get_font_small(o), &small);
    EXPECT_EQ(lv_theme_get_font_normal(o), &norm);
    EXPECT_EQ(lv_theme_get_font_large(o), &large);
}

// The main check happens at compile time: if the record's fields change order, this initialiser no
// longer builds.
TEST_F(ThemeFixture, ThemeRecordKeepsLvglFieldOrder) {
    // Field order matters to designated initialisers in C++.
    lv_theme_t t = {.apply_cb = nullptr,
                    .parent = nullptr,
                    .user_data = nullptr,
                    .disp = td.disp,
                    .color_primary = lv_color_black(),
                    .color_secondary = lv_color_white(),
                    .font_small = &small,
                    .font_normal = &norm,
                    .font_large = &large,
                    .flags = 0};
    EXPECT_EQ(t.font_large, &large);
}

} // namespace
