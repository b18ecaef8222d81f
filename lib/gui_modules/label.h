/**
 * @file label.h
 * Label widget: an LVGL label showing the widget's own copy of its text.
 */
#pragma once

#include "core/mivo_string.h"
#include "gui/gui.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
} LabelLongContentMode;

typedef struct {
    Widget base;
    lv_obj_t* label;
    MivoString* text;
    GuiFont font; /**< GuiFontMax until label_set_font */
} Label;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);

void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void label_set_text_color(Label* label, Color color);
/** The theme's small, normal or large font; a value above Large halts. */
void label_set_text_font_size(Label* label, LabelFontSize size);
void label_set_font(Label* label, GuiFont font);
void label_set_line_spacing(Label* label, int32_t spacing);
/** 0 auto, 1 left, 2 centre, 3 right; above 3 halts. */
void label_set_text_align(Label* label, uint32_t align);
/** Long mode and its animation duration; a mode above Clip halts. */
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration_ms);
/** Scroll duration in ms that moves the text at rate pixels per minute. */
uint32_t label_calculate_scroll_duration(Label* label, uint32_t rate);

#ifdef __cplusplus
}
#endif
