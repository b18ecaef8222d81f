/* ------------------------------------------------------------------------
 * QR code (libqrencode underneath: byte mode, error correction M, the
 * smallest version that fits)
 * ---------------------------------------------------------------------- */
#ifndef LV_QRCODE_H
#define LV_QRCODE_H

#include "lv/lv_canvas.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_canvas_t canvas;
    lv_color_t dark_color;
    lv_color_t light_color;
} lv_qrcode_t;

extern const lv_obj_class_t lv_qrcode_class;

lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
/* Side in pixels; reallocates the buffer and clears the code. */
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
/* Draws the code of data_len bytes scaled by size / modules (no quiet zone),
 * centred. LV_RESULT_INVALID when it cannot be encoded or the modules do not
 * fit the size; the canvas then keeps the light colour only. */
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

#ifdef __cplusplus
}
#endif

#endif /* LV_QRCODE_H */
