/**
 * @file lv_fonts.h
 * The system's 1-bit bitmap fonts (generated at build time).
 */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each macro expands to an extern declaration of a const lv_font_t and brings its own semicolon,
   so none is written here. The names have C linkage, which their definitions must match. */
LV_FONT_DECLARE(lv_font_ark_numerals_condensed_10)
LV_FONT_DECLARE(lv_font_ark_numerals_regular_10)
LV_FONT_DECLARE(lv_font_ark_numerals_small_10)
LV_FONT_DECLARE(lv_font_ark_regular_10)
LV_FONT_DECLARE(lv_font_ark_regular_12)
LV_FONT_DECLARE(lv_font_ark_regular_20)
LV_FONT_DECLARE(lv_font_bf_4x5)
LV_FONT_DECLARE(lv_font_bf_5x7)
LV_FONT_DECLARE(lv_font_bf_5x7_condensed_numerals)
LV_FONT_DECLARE(lv_font_bf_7x10)
LV_FONT_DECLARE(lv_font_cubic_12)
LV_FONT_DECLARE(lv_font_somybmp_7)
LV_FONT_DECLARE(lv_font_tiny_6)
LV_FONT_DECLARE(lv_font_tiny5_8)

#ifdef __cplusplus
}
#endif
