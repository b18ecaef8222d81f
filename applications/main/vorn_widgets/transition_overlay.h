/**
 * @file transition_overlay.h
 * The frame between two scenes: it freezes the current front picture, lets
 * the next scene be built underneath, then reveals it through a colour
 * fade or a mask animation, optionally with a short press dip.
 */
#pragma once

#include "gui_modules/anim_image.h"
#include "gui_modules/snap_image.h"
#include "gui_modules/widget.h"
#include "toolbox/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TransitionOverlayTypeColor = 0,
    TransitionOverlayTypeMask = 1,
} TransitionOverlayType;

typedef enum {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;

typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;

typedef enum {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1,
} TransitionOverlayEffect;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    union {
        Color color;           /**< Color kind */
        const char* file_path; /**< Mask kind: the mask animation */
    };
} TransitionOverlayPreset;

typedef struct {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    lv_obj_t* color;
    Widget* press_widget;
    TransitionOverlayPreset preset;
} TransitionOverlay;

extern const lv_obj_class_t transition_overlay_lvgl_class;

TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
/** Copies the preset; a Mask preset loads its animation, which is let go
 *  when its transition ends (mask is NULL in between). */
void transition_overlay_set_preset(TransitionOverlay* overlay,
                                   const TransitionOverlayPreset* preset);
/** The widget that dips with the Press effect. */
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
/** Freezes the current picture on top. */
void transition_overlay_show(TransitionOverlay* overlay);
/** Reveals what lies underneath and hides itself; nothing when not shown. */
void transition_overlay_start(TransitionOverlay* overlay);

#ifdef __cplusplus
}
#endif
