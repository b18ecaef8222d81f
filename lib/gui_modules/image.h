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
/** Largest decoded image a source may give, in bytes (pixels and palette):
 *  images arrive from outside, and a decode that exhausted the heap would
 *  halt the device. A full back-display ARGB8888 picture fits. */
#define IMAGE_SOURCE_BYTE_BUDGET (64U * 1024U)

/** A path or an lv_image_dsc_t. False (placeholder shown) when LVGL does
 *  not take it or it decodes to more than IMAGE_SOURCE_BYTE_BUDGET. */
bool image_set_source(Image* image, const void* source);
/** True when the source's header can be read and its decoded size is
 *  within IMAGE_SOURCE_BYTE_BUDGET. */
bool image_source_within_budget(const void* source);

#ifdef __cplusplus
}
#endif
