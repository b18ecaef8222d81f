/**
 * @file progress_view.h
 * "DONE n/m" over a row that grows to the finished share of a sequence and
 * marks the next work interval with a blinking bar.
 */
#pragma once

#include "gui_modules/label.h"
#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    Label* progress_label;
    lv_obj_t* done_bar;
    lv_obj_t* next_bar;
    lv_obj_t* slider;
    int32_t grow_start; /**< of the running grow animation */
    int32_t grow_end;
} ProgressView;

extern const lv_obj_class_t progress_view_lvgl_class;

ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);

/** Shows done of total and animates the row; done above total, or total 0, halts. */
void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total);

#ifdef __cplusplus
}
#endif
