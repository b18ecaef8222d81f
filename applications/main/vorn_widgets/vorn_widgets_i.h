// Pieces the focus-timer widgets share.
#pragma once

#include "lvgl.h"
#include "toolbox/color.h"

inline constexpr Color vorn_widgets_white = {255, 255, 255, 255};
inline constexpr Color vorn_widgets_black = {0, 0, 0, 255};

/** An lv_color from red, green and blue. */
inline lv_color_t vorn_widgets_rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return lv_color_make(red, green, blue);
}

/** Animation step: the whole object's opacity. */
inline void vorn_widgets_anim_set_opa(void* obj, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(obj), static_cast<lv_opa_t>(value), LV_PART_MAIN);
}
