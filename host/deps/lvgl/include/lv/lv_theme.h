/* ------------------------------------------------------------------------
 * Themes
 * ---------------------------------------------------------------------- */
#ifndef LV_THEME_H
#define LV_THEME_H

#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the theme record and the calls that style an object from its display's theme. A theme
   is a callback with its colours and fonts, and themes can be layered through a parent pointer. */
typedef void (*lv_theme_apply_cb_t)(lv_theme_t*, lv_obj_t*);

struct _lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    /* Its callback runs before this theme's own, so this theme styles the object last; null ends
       the chain. */
    lv_theme_t* parent;
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
void lv_theme_apply(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

#ifdef __cplusplus
}
#endif

#endif /* LV_THEME_H */
