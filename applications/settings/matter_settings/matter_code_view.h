/**
 * @file matter_code_view.h
 * The Matter pairing codes on a white card: logo and wordmark at the top,
 * the manual code at the bottom left, the QR code at the right.
 */
#pragma once

#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* logo;
    lv_obj_t* wordmark;
    lv_obj_t* man_title;
    lv_obj_t* man_code;
    lv_obj_t* qr_code;
} MatterCodeView;

extern const lv_obj_class_t matter_code_view_lvgl_class;

MatterCodeView* matter_code_view_alloc(Widget* parent);
void matter_code_view_free(MatterCodeView* view);
/** A null path halts. */
void matter_code_view_set_logo_path(MatterCodeView* view, const char* path);
/** The QR code encodes the whole qr_text; null texts halt. */
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text, const char* manual_code);

#ifdef __cplusplus
}
#endif
