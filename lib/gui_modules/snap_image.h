/**
 * @file snap_image.h
 * Snap image widget: a still copy of its display's current frame, blurred
 * and dimmed on request (a backdrop for dialogs).
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
} SnapImageEffect;

typedef struct {
    Widget base;
    lv_obj_t* canvas;
    lv_draw_buf_t* canvas_buf;  /**< one frame of the display */
    uint8_t effect_strength[2]; /**< indexed by SnapImageEffect */
} SnapImage;

extern const lv_obj_class_t snap_image_lvgl_class;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap_image);
Widget* snap_image_get_base(SnapImage* snap_image);
/** An effect above Dim halts. Blur: strength / 127 passes; dim: darken by
 *  the strength. 0 turns the effect off. */
void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength);
/** Copies the display's current frame, then blurs and dims it. */
void snap_image_capture_display(SnapImage* snap_image);

#ifdef __cplusplus
}
#endif
