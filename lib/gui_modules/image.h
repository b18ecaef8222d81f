/**
 * @file image.h
 * Image widget: an LVGL image that shows the load-error placeholder when
 * its source cannot be used.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* image;
} Image;

extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
/** A path or an lv_image_dsc_t. False (placeholder shown) when LVGL does
 *  not take it. */
bool image_set_source(Image* image, const void* source);

#ifdef __cplusplus
}
#endif
