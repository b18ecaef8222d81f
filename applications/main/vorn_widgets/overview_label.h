/**
 * @file overview_label.h
 * Work and rest minutes shown before an interval sequence starts; the two
 * columns light up one after the other.
 */
#pragma once

#include "gui_modules/label.h"
#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    OverviewLabelColumnIdxWork = 0,
    OverviewLabelColumnIdxRest = 1,
    OverviewLabelColumnIdxMax = 2,
} OverviewLabelColumnIdx;

typedef struct {
    Label* top_label;
    Label* bottom_label;
} OverviewLabelColumn;

typedef struct {
    Widget base;
    OverviewLabelColumn columns[OverviewLabelColumnIdxMax];
} OverviewLabel;

extern const lv_obj_class_t overview_label_lvgl_class;

OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);

/** Shows the work and rest minutes ("25m", "2h", "1:30"). */
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn);

#ifdef __cplusplus
}
#endif
