/**
 * @file flex_layout.h
 * Flex layout widget: a row or column container whose new children fill
 * its cross direction.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

typedef struct {
    Widget base;
} FlexLayout;

extern const lv_obj_class_t flex_layout_lvgl_class;

/** flow: LV_FLEX_FLOW_ROW (0) or LV_FLEX_FLOW_COLUMN (1); above 1 halts. */
FlexLayout* flex_layout_alloc(Widget* parent, uint32_t flow);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
/** Gap between children along the flow. */
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
/** Flex grow of a direct child; a widget elsewhere is left alone. */
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
