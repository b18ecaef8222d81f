/**
 * @file display_mirror.h
 * Display mirror widget: the front display's frame shown at twice its size
 * (144 x 32), centred, refreshed as the front display refreshes.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_display_t* display; /**< the front LVGL display */
    lv_obj_t* mirror_image;
    lv_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
} DisplayMirror;

extern const lv_obj_class_t display_mirror_lvgl_class;

/** Holds the "gui" record for its life. */
DisplayMirror* display_mirror_alloc(Widget* parent);
void display_mirror_free(DisplayMirror* mirror);
Widget* display_mirror_get_base(DisplayMirror* mirror);

#ifdef __cplusplus
}
#endif
