/* ------------------------------------------------------------------------
 * Areas and maths
 * ---------------------------------------------------------------------- */
#ifndef LV_AREA_H
#define LV_AREA_H

#include "lv/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t lv_area_get_width(const lv_area_t* area_p);
int32_t lv_area_get_height(const lv_area_t* area_p);
bool lv_area_intersect(lv_area_t* res_p, const lv_area_t* a1_p, const lv_area_t* a2_p);
bool lv_area_is_point_on(const lv_area_t* a_p, const lv_point_t* p_p, int32_t radius);
int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out);
/* Cubic Bezier from (0,0) to (1024,1024) with the control points
 * (x1,y1) and (x2,y2), evaluated at x (all on the 1024 scale); y may leave
 * 0..1024 when a control value does. */
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

#ifdef __cplusplus
}
#endif

#endif /* LV_AREA_H */
