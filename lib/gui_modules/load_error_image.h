/**
 * @file load_error_image.h
 * The placeholder shown where an image or animation source cannot be used:
 * 9 x 9, magenta border and cross on transparent.
 */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_image_dsc_t load_error_image;

#ifdef __cplusplus
}
#endif
