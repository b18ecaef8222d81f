/**
 * @file progress_bar.h
 * Progress bar widget: a fill object whose width is the value in percent.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* bar; /**< the fill */
} ProgressBar;

extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* bar);
Widget* progress_bar_get_base(ProgressBar* bar);
/** Fill width in percent of the bar; above 100 shows a full bar. */
void progress_bar_set_value(ProgressBar* bar, uint32_t percent);

#ifdef __cplusplus
}
#endif
