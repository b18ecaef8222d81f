/* ------------------------------------------------------------------------
 * Draw buffers and layers
 * ---------------------------------------------------------------------- */
#ifndef LV_DRAW_BUF_H
#define LV_DRAW_BUF_H

#include "lv/lv_image_dsc.h"
#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows are packed: stride = (w * bpp + 7) / 8 bytes. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t color_format);
lv_result_t lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void* data, uint32_t data_size);
/* stride 0 means the packed stride; allocated with lv_malloc, zero-filled. */
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
/* Zeroes the area (all of it when a is NULL). */
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a);
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);

/* A drawing target. Layers handed to draw events belong to the renderer;
 * a canvas layer is opened with lv_canvas_init_layer and must be closed with
 * lv_canvas_finish_layer, which writes the drawing into the canvas buffer. */
struct _lv_layer_t {
    lv_draw_buf_t* draw_buf;
    lv_area_t buf_area;
    lv_color_format_t color_format;
    lv_area_t _clip_area;
    void* user_data;
    void* impl; /* host: the renderer's pixels while the layer is open */
};

#ifdef __cplusplus
}
#endif

#endif /* LV_DRAW_BUF_H */
