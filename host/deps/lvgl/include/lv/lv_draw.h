/* ------------------------------------------------------------------------
 * Drawing on a layer (software)
 * ---------------------------------------------------------------------- */
#ifndef LV_DRAW_H
#define LV_DRAW_H

#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares software drawing of rectangles and text on a layer. The caller fills a descriptor with
   the style, then passes it with the target layer and the area to cover. */
typedef struct {
    int32_t radius;
    lv_opa_t bg_opa;
    lv_color_t bg_color;
    lv_grad_dir_t bg_grad_dir;
    lv_color_t bg_grad_color;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

typedef struct {
    /* Only a pointer, so the string must stay valid at least until lv_draw_label returns. */
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t line_space;
    int32_t letter_space;
    int32_t ofs_x;
    int32_t ofs_y;
    lv_text_align_t align;
    lv_text_flag_t flag;
    lv_blend_mode_t blend_mode;
} lv_draw_label_dsc_t;

/* Call this before setting fields, so that those left alone hold defaults rather than stack
   contents. */
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);

#ifdef __cplusplus
}
#endif

#endif /* LV_DRAW_H */
