/**
 * @file pause_overlay.h
 * Covers the paused timer with a blurred, dimmed picture of it, a blinking
 * pause icon and the word "PAUSED".
 */
#pragma once

#include "gui_modules/anim_image.h"
#include "gui_modules/image.h"
#include "gui_modules/snap_image.h"
#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    Widget* layout;
    Image* pause_img;
} PauseOverlay;

extern const lv_obj_class_t pause_overlay_lvgl_class;

PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
/** Shows the overlay over a fresh capture, or fades it out. */
void pause_overlay_show(PauseOverlay* overlay, bool shown);

#ifdef __cplusplus
}
#endif
