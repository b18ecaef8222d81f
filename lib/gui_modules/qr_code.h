/**
 * @file qr_code.h
 * QR code widget: a card holding an LVGL QR code.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* qr_code;
} QRCode;

extern const lv_obj_class_t qr_code_card_lvgl_class;
extern const lv_obj_class_t qr_code_qr_lvgl_class;

QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);
/** Side in pixels; clears the code. */
void qr_code_set_size(QRCode* qr_code, int32_t size);
/** Encodes the text. False, with a blank code, when the text does not fit
 *  a code of this size. */
bool qr_code_set_data(QRCode* qr_code, const char* text);

#ifdef __cplusplus
}
#endif
