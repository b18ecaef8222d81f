/**
 * @file canvas.h
 * Canvas widget: an RGB888 drawing surface with pixels, lines and
 * rectangles, drawn between canvas_draw_begin and canvas_draw_end.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* canvas;
    lv_draw_buf_t* draw_buf; /**< RGB888 */
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;
    uint32_t draw_nested;
} Canvas;

extern const lv_obj_class_t canvas_lvgl_class;

/** width and height above 0, else halt. */
Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);

/** Drawing brackets; they nest. The outermost end shows what was drawn.
 *  An end without a begin halts. */
void canvas_draw_begin(Canvas* canvas);
void canvas_draw_end(Canvas* canvas);

/** All pixels black. */
void canvas_clear(Canvas* canvas);
/** Colour from the colour bytes, opacity from the alpha byte. */
Canvas* canvas_set_fill_color(Canvas* canvas, Color color);
Canvas* canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
/** The whole canvas in the fill colour and opacity. */
void canvas_fill(Canvas* canvas);
/** Outside the canvas: ignored. */
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
/** Both ends included, in the line colour. */
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/** Border of line width in the line colour, filled in the fill colour when
 *  fill is set. Only inside a bracket, else halt. */
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                      bool fill);

#ifdef __cplusplus
}
#endif
