/**
 * @file lv_themes.h
 * Themes of the two displays: the grey back OLED and the colour front matrix.
 */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Theme of the back display; set it with lv_display_set_theme. Lives for
 *  the life of the system. */
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);
/** Theme of the front display. */
lv_theme_t* lv_theme_front_alloc(lv_display_t* display);

#ifdef __cplusplus
}
#endif
