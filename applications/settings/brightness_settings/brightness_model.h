/**
 * @file brightness_model.h
 * One user level (0 to 100 in steps of 5, or automatic) mapped onto the
 * brightness settings of the back display, the front display and the
 * status lights, each of which stores its own value (255: automatic).
 */
#pragma once

#include <stdint.h>

#include "back_display/back_display.h"
#include "core/mivo_string.h"
#include "front_display/front_display.h"
#include "status_lights/status_lights.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRIGHTNESS_AUTO 255U
#define BRIGHTNESS_BACK_MIN 5U
#define BRIGHTNESS_FRONT_MIN 25U
#define BRIGHTNESS_LIGHTS_MIN 1U

typedef enum {
    BrightnessModeManual = 0,
    BrightnessModeAuto = 1,
    BrightnessModesCount = 2,
} BrightnessMode;

typedef struct {
    FrontDisplaySrv* front;
    BackDisplaySrv* back;
    StatusLights* lights;
} BrightnessModel;

/** A level (at most 100) on a device range [min, 100]. */
uint8_t brightness_to_model(uint8_t level, uint8_t min);
/** A device value back to a level, rounded up to a multiple of 5. */
uint8_t brightness_from_model(uint8_t value, uint8_t min);

BrightnessModel* brightness_model_alloc(void);
void brightness_model_free(BrightnessModel* model);
BrightnessMode brightness_model_get_mode(BrightnessModel* model);
void brightness_model_set_auto_mode(BrightnessModel* model);
/** level at most 100, else halt. */
void brightness_model_set(BrightnessModel* model, uint8_t level);
uint8_t brightness_model_get(BrightnessModel* model);
/** "Auto", or the level followed by a percent sign. */
void brightness_model_format(BrightnessModel* model, MivoString* text);

#ifdef __cplusplus
}
#endif
