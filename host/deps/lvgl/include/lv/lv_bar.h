/* ------------------------------------------------------------------------
 * Bar
 * ---------------------------------------------------------------------- */
#ifndef LV_BAR_H
#define LV_BAR_H

#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a bar widget that shows a value within a range. lv_bar_t begins with its lv_obj_t, so
   the generic object pointer taken by the functions is also the address of the bar's own state. */
typedef enum {
    LV_BAR_MODE_NORMAL,
    LV_BAR_MODE_SYMMETRICAL,
    LV_BAR_MODE_RANGE,
} lv_bar_mode_t;

typedef enum {
    LV_BAR_ORIENTATION_AUTO,
    LV_BAR_ORIENTATION_HORIZONTAL,
    LV_BAR_ORIENTATION_VERTICAL,
} lv_bar_orientation_t;

typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    int32_t start_value;
    lv_area_t indic_area;
    /* Three bits hold the values 0 to 2 whether the compiler treats the enum as signed or
       unsigned. */
    lv_bar_mode_t mode : 3;
    lv_bar_orientation_t orientation : 3;
} lv_bar_t;

extern const lv_obj_class_t lv_bar_class;

lv_obj_t* lv_bar_create(lv_obj_t* parent);
/* Values are clamped to the range; animation is not drawn (set at once). */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif

#endif /* LV_BAR_H */
