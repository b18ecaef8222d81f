/* The records a widget implementation needs (lv_obj_t, lv_obj_class_t, ...)
 * are already complete in lvgl.h; this header exists for code written
 * against LVGL's private-header layout. */
#ifndef LVGL_PRIVATE_H
#define LVGL_PRIVATE_H
#include "lvgl.h"
#endif
