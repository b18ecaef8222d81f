// Label widget.
#include "label.h"

#include <cstdarg>

#include "core/check.h"

namespace {

Label* label_checked(Label* label) {
    mivo_check(label);
    return label;
}

// A fixed-size widget clips or scrolls its text inside its own box; a
// content-sized one grows with it.
void label_event_callback(lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    auto* label = reinterpret_cast<Label*>(obj);
    // Each axis is decided on its own: a widget 100 pixels wide with content height gets a label
    // that fills the width and grows downwards. Using a percentage on a content-sized axis would
    // make parent and child depend on each other's size.
    bool content_w = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    bool content_h = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT;
    lv_obj_set_width(label->label, content_w ? LV_SIZE_CONTENT : LV_PCT(100));
    lv_obj_set_height(label->label, content_h ? LV_SIZE_CONTENT : LV_PCT(100));
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<Label*>(obj);
    // Long text is handled by the inner label's long mode, so the widget itself must not scroll as
    // well.
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->label = lv_label_create(obj);
    label->text = mivo_string_alloc();
    label->font = GuiFontMax;
    lv_label_set_text_static(label->label, mivo_string_get_cstr(label->text));
    // Both events are hooked up after the inner label exists, because the callback resizes it.
    // Style changes are needed too, as switching an axis to or from content size is a style
    // change.
    lv_obj_add_event_cb(obj, label_event_callback, LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_add_event_cb(obj, label_event_callback, LV_EVENT_STYLE_CHANGED, nullptr);
}

// LVGL deletes the children before it runs this destructor, so the inner label that pointed into
// the text is already gone when the string is freed.
void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<Label*>(obj);
    mivo_string_free(label->text);
    label->text = nullptr;
}

// The inner label holds a bare pointer into label->text. Every change to the string must be
// followed by this call, since the change may move the characters, and since LVGL measures and
// redraws the text only when told.
void label_show_text(Label* label) {
    lv_label_set_text_static(label->label, mivo_string_get_cstr(label->text));
}

} // namespace

extern "C" {

const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Label),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Label* label_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Label*>(obj);
}

// Deletes the LVGL object, which runs the destructor and releases the struct itself. Deleting a
// parent does the same, so a label already removed that way must not be freed again.
void label_free(Label* label) {
    lv_obj_delete(&label_checked(label)->base.obj);
}

Widget* label_get_base(Label* label) {
    return &label_checked(label)->base;
}

void label_set_text(Label* label, const char* text) {
    label_checked(label);
    mivo_check(text);
    // Setting the label's own text again must not copy it onto itself.
    if(text != mivo_string_get_cstr(label->text))
        mivo_string_set_str(label->text, text);
    label_show_text(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    label_checked(label);
    mivo_check(format);
    // Formatted into a fresh string: an argument may be the current text.
    MivoString* text = mivo_string_alloc();
    va_list args;
    va_start(args, format);
    mivo_string_vprintf(text, format, args);
    va_end(args);
    // The old text is replaced only now, after the arguments have been read.
    mivo_string_move(label->text, text);
    label_show_text(label);
}

// Splits the colour into LVGL's two properties: red, green and blue go to the text colour, alpha
// to the opacity, where 0 is invisible and 255 solid.
void label_set_text_color(Label* label, Color color) {
    label_checked(label);
    lv_obj_set_style_text_color(label->label, lv_color_make(color.r, color.g, color.b),
                                LV_PART_MAIN);
    lv_obj_set_style_text_opa(label->label, color.a, LV_PART_MAIN);
}

// Writes the same style property as label_set_font, so whichever ran last decides what is shown.
// label->font is not updated here and keeps the last value given to label_set_font.
void label_set_text_font_size(Label* label, LabelFontSize size) {
    label_checked(label);
    const lv_font_t* font = nullptr;
    switch(size) {
        case LabelFontSizeSmall:
            font = lv_theme_get_font_small(label->label);
            break;
        case LabelFontSizeNormal:
            font = lv_theme_get_font_normal(label->label);
            break;
        case LabelFontSizeLarge:
            font = lv_theme_get_font_large(label->label);
            break;
        default:
            mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
    }
    lv_obj_set_style_text_font(label->label, font, LV_PART_MAIN);
}

void label_set_font(Label* label, GuiFont font) {
    label_checked(label);
    // Looked up before anything is stored, so label->font does not take a value that has no LVGL
    // font.
    const lv_font_t* lv_font = gui_font_to_lvgl(font); // halts on an unknown font
    label->font = font;
    lv_obj_set_style_text_font(label->label, lv_font, LV_PART_MAIN);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    label_checked(label);
    // Set on the widget, not on the inner label, which picks it up because LVGL text properties
    // are inherited. The alignment below works the same way.
    lv_obj_set_style_text_line_space(&label->base.obj, spacing, LV_PART_MAIN);
}

void label_set_text_align(Label* label, uint32_t align) {
    label_checked(label);
    mivo_check(align <= LV_TEXT_ALIGN_RIGHT);
    lv_obj_set_style_text_align(&label->base.obj, static_cast<lv_text_align_t>(align),
                                LV_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration_ms) {
    label_checked(label);
    // The unsigned cast turns a negative mode into a huge number, so one comparison rejects both
    // ends of the range. The cast to LVGL's type below relies on both enumerations using the same
    // numbers.
    mivo_check(static_cast<uint32_t>(mode) <= LabelLongContentModeClip);
    lv_obj_set_style_anim_duration(label->label, duration_ms, LV_PART_MAIN);
    lv_label_set_long_mode(label->label, static_cast<lv_label_long_mode_t>(mode));
}

// Returns a duration without applying it; the caller passes it to label_set_long_content_mode. The
// text counts as one line plus three spaces: 100 pixels of text and 4-pixel spaces give 112, and
// at a rate of 1200 that is 112 * 60000 / 1200 = 5600 ms.
uint32_t label_calculate_scroll_duration(Label* label, uint32_t rate) {
    label_checked(label);
    mivo_check(rate != 0);
    lv_obj_update_layout(&label->base.obj);
    // Measured with the font the text is shown in, whichever setter chose it.
    const lv_font_t* font = lv_obj_get_style_text_font(label->label, LV_PART_MAIN);
    mivo_check(font);
    int32_t letter_space = lv_obj_get_style_text_letter_space(&label->base.obj, LV_PART_MAIN);
    const char* text = mivo_string_get_cstr(label->text);
    int32_t width = lv_text_get_width(text, static_cast<uint32_t>(mivo_string_size(label->text)),
                                      font, letter_space) +
                    3 * lv_font_get_glyph_width(font, ' ', 0);
    // Negative letter spacing can push the sum below zero, which the unsigned cast would turn into
    // an enormous duration.
    if(width < 0)
        width = 0;
    // 60000 is the number of milliseconds in a minute. The product is taken in 64 bits because it
    // would overflow 32 bits from a width of 71583 pixels.
    return static_cast<uint32_t>(static_cast<uint64_t>(width) * 60000U / rate);
}

} // extern "C"
