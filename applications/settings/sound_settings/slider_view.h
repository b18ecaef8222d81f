/**
 * @file slider_view.h
 * A horizontal slider: a bar, "<" value ">" and an image per level range,
 * moved by Up and Down in steps.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*SliderViewCallback)(int32_t value, void* context);

typedef struct {
    int32_t level;
    lv_obj_t* image;
} LevelImage;

typedef struct {
    Widget base;
    lv_obj_t* bar;
    lv_obj_t* left_arrow_label;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;
    lv_obj_t* active_image;
    LevelImage* level_images;
    size_t level_image_count;
    char* suffix;
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    int32_t value;
    SliderViewCallback callback;
    void* context;
} SliderView;

extern const lv_obj_class_t slider_view_lvgl_class;
extern const lv_obj_class_t slider_view_bar_lvgl_class;
extern const lv_obj_class_t slider_view_text_container_lvgl_class;
extern const lv_obj_class_t slider_view_arrow_label_lvgl_class;
extern const lv_obj_class_t slider_view_image_lvgl_class;

SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* slider);
/** max below min halts; the value is pulled into the range. */
void slider_view_set_range(SliderView* slider, int32_t min, int32_t max);
/** A step of 0 or less halts. */
void slider_view_set_step(SliderView* slider, int32_t step);
/** Clamped into [min, max]. */
void slider_view_set_value(SliderView* slider, int32_t value);
int32_t slider_view_get_value(SliderView* slider);
/** Copied; null removes it. */
void slider_view_set_suffix(SliderView* slider, const char* suffix);
/** Colours as 0xRRGGBB. */
void slider_view_set_bar_gradient(SliderView* slider, uint32_t start, uint32_t end);
/** Shown while the value is at least level and no earlier-added image
 *  qualifies; a null path halts. */
void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path);
void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context);

#ifdef __cplusplus
}
#endif
