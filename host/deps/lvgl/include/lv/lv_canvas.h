/* ------------------------------------------------------------------------
 * Canvas
 * ---------------------------------------------------------------------- */
#ifndef LV_CANVAS_H
#define LV_CANVAS_H

#include "lv/lv_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares an image widget whose pixels the program can write, read and draw on. It begins with an
   lv_image_t, so image and object pointers share its address, and it keeps the pixel buffer beside
   the image descriptor. */
typedef struct {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t static_buf;
    lv_image_dsc_t dsc;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* No size is passed, so buf must be large enough for w by h pixels in format cf. */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj);
/* Writes one pixel and invalidates the canvas. */
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer);

#ifdef __cplusplus
}
#endif

#endif /* LV_CANVAS_H */
