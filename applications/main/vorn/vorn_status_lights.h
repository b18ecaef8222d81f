/**
 * @file vorn_status_lights.h
 * What the focus timer shows on the status LEDs and the Matter switch for an
 * engine state. The timer scene applies these; the engine knows nothing of
 * them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vorn_timer.h"

#include "toolbox/color.h"

// The preset enumeration belongs to the status lights service. Until that
// module exists its values are declared here under the same names, so the
// table keeps its final shape.
#if __has_include("status_lights/status_lights.h")
#include "status_lights/status_lights.h"
#else
typedef enum __attribute__((packed)) {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
} StatusLightsPreset;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __attribute__((packed)) {
    VornStatusLightsTypeOff = 0,
    VornStatusLightsTypeWork = 1,
    VornStatusLightsTypeRest = 2,
    VornStatusLightsTypeMax = 3,
} VornStatusLightsType;

typedef struct {
    StatusLightsPreset preset;
    Color color;
} VornStatusLightsPreset;

/** One preset per VornStatusLightsType. */
extern const VornStatusLightsPreset vorn_status_lights[VornStatusLightsTypeMax];

/**
 * Lights for a running timer: Work or Rest by state while not paused, Off
 * while paused. Returns false for Idle, which leaves the lights as they are.
 */
bool vorn_status_lights_get_type(VornTimerState state, bool is_paused, VornStatusLightsType* type);

/** The Matter on/off switch: on exactly while a work interval runs unpaused. */
bool vorn_status_lights_get_matter_switch(VornTimerState state, bool is_paused);

#ifdef __cplusplus
}
#endif
