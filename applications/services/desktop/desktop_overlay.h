/**
 * @file desktop_overlay.h
 * The transition on the front display: a fade to black when a change
 * begins and a mask wipe once the new application has started.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "gui/gui.h"
#include "gui_modules/anim_image.h"
#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

/** Fade from transparent to black. */
#define DESKTOP_OVERLAY_FADE_MS 100U
/** The mask plays ten frames of its twenty: Down 0..9, Up 10..19. */
#define DESKTOP_OVERLAY_MASK_FRAMES 10U
#define DESKTOP_OVERLAY_MASK_PATH                                                                  \
    "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"

typedef struct {
    Gui* gui;
    lv_obj_t* fade_out_widget;  /**< black, on the front System layer */
    AnimImage* mask_anim_image; /**< multiplied onto the display, hides itself when done */
    bool show_requested;        /**< a transition began and has not ended */
} DesktopOverlay;

DesktopOverlay* desktop_overlay_alloc(Gui* gui);
void desktop_overlay_free(DesktopOverlay* overlay);
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
bool desktop_overlay_show_requested(DesktopOverlay* overlay);

/** The fade's animation callback (exposed so that its state can be inspected). */
void desktop_overlay_fade_exec(void* var, int32_t value);

#ifdef __cplusplus
}
#endif
