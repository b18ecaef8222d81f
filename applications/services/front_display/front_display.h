/**
 * @file front_display.h
 * The front display service: the 72 x 16 RGB LED matrix. It keeps the
 * latest frame from the GUI, has at most one transfer to the LED drivers
 * in flight, sets the brightness (fixed, or following the light level)
 * and follows the matrix's power-enable line.
 */
#pragma once

#include <stdint.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

/** Brightness setting that follows the light level. */
#define FRONT_DISPLAY_BRIGHTNESS_AUTO 255U

typedef struct FrontDisplaySrv FrontDisplaySrv;

/** Service entry ("FrontDisplaySrv"): builds the service and runs its loop. */
int32_t front_display_srv(void* context);

/** From the GUI's flush: returns once the service has copied the 72 x 16
 *  frame (3456 bytes, blue, green, red a pixel), so the buffer may be
 *  reused at once. Null arguments halt. */
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);

/** 0..100 percent, or FRONT_DISPLAY_BRIGHTNESS_AUTO; applied and saved by
 *  the service, returns at once. Any other value is refused (logged,
 *  nothing changes). */
void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness);

/** The stored setting (255 = automatic). */
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* display);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<FrontDisplaySrv> front_display{RECORD_FRONT_DISPLAY};
} // namespace records
#endif
