/**
 * @file status_lights.h
 * The status LEDs: the co-processor draws them, this service tells it which
 * preset to show and how bright. The brightness is a stored setting, either
 * a fixed percentage or automatic (it then follows the light level).
 * Clients open the record "status_lights".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "toolbox/color.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

/** The brightness setting that follows the light level. */
#define STATUS_LIGHTS_BRIGHTNESS_AUTO 255U

typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
} StatusLightsPresetValue;

typedef uint8_t StatusLightsPreset;

typedef struct StatusLights StatusLights;

/** Service entry ("StatusLightsSrv"); never returns. */
int32_t status_lights_srv(void* context);

/** Shows a preset; returns at once. A preset above 4 halts. */
void status_lights_run_preset(StatusLights* status_lights, StatusLightsPreset preset, Color color);

/** Sets and stores the brightness: 0..100 percent, or 255 for automatic;
 *  returns at once. 101..254 halt. */
void status_lights_set_brightness(StatusLights* status_lights, uint8_t brightness);

/** The brightness setting (0..100 or 255); waits for the service. */
uint8_t status_lights_get_brightness(StatusLights* status_lights);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<StatusLights> status_lights{RECORD_STATUS_LIGHTS};
} // namespace records
#endif
