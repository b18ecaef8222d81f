/**
 * @file widget.h
 * Widget: the base of every GUI module. A widget is an LVGL object of its
 * own class that carries an input handler; widgets form trees inside
 * LVGL's object tree and widget_input carries an event down such a tree.
 *
 * Use only with the GUI lock held.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "toolbox/color.h"
#include "input/input.h"
#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;

/** Returns true when the handler consumed the event. */
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

/** The LVGL object comes first: a Widget* is an lv_obj_t*. */
struct Widget {
    lv_obj_t obj;
    WidgetInputFeedCallback input_feed_callback;
};

/** LVGL object class of widgets (base: lv_obj_class, name "widget"). */
extern const lv_obj_class_t widget_lvgl_class;

typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

/** Creates a widget as the last child of parent (any LVGL object). */
Widget* widget_alloc(lv_obj_t* parent);
/** Deletes the widget and everything below it. */
void widget_free(Widget* widget);

void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
/** Takes the widget out of its parent's flex layout, or back into it. */
void widget_set_ignore_layout(Widget* widget, bool ignore);

void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
int32_t widget_get_width(Widget* widget);
int32_t widget_get_height(Widget* widget);
void widget_set_width_content(Widget* widget);
void widget_set_height_content(Widget* widget);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
/** A value above AlignCenter halts. */
void widget_set_align(Widget* widget, Align align);
/** A value above Auto halts. A mode other than Off turns on key scrolling. */
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
/** Background colour and opacity (alpha byte) of the main part. */
void widget_set_background_color(Widget* widget, Color color);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
/** A value above Difference halts. */
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);
/** Installs or replaces the input handler; NULL removes it. */
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

/** The edge bits of an alignment; a value above AlignCenter halts. */
uint32_t widget_align_to_bitmask(Align align);

/** True when the object's class is widget_lvgl_class or derived from it. */
bool widget_is_widget(const lv_obj_t* obj);

/** Offers the event to the widget and its subtree, depth first; true when
 *  consumed. */
bool widget_input(Widget* widget, const InputEvent* event);
/** Default handling: key scrolling of a widget whose scrollbar is not Off. */
bool widget_input_feed_default(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
