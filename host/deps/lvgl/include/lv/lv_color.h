/* ------------------------------------------------------------------------
 * Colours
 * ---------------------------------------------------------------------- */
#ifndef LV_COLOR_H
#define LV_COLOR_H

#include "lv/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_hex(uint32_t c);
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
uint32_t lv_color_to_u32(lv_color_t c);
/* mix 255 gives c1, mix 0 gives c2; each channel rounded to nearest. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
/* Grey level used for L8 targets: (77 R + 151 G + 28 B) >> 8; greys map to
 * themselves. */
uint8_t lv_color_luminance(lv_color_t c);
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
uint8_t lv_color_format_get_size(lv_color_format_t cf);
bool lv_color_format_has_alpha(lv_color_format_t cf);

#ifdef __cplusplus
}
#endif

#endif /* LV_COLOR_H */
