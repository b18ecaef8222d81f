/**
 * @file back_display.h
 * The back display service: the 160 x 80 grey OLED facing the user. Frames
 * come from the GUI as 8-bit grey, are packed to 4 bits a pixel in the
 * caller's thread and reach the panel at its next frame signal. The panel
 * contrast follows the user's brightness, or the light level when the
 * brightness is automatic; the panel sleeps while anyone asks it to.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

/** Panel size in pixels. */
#define BACK_DISPLAY_WIDTH 160U
#define BACK_DISPLAY_HEIGHT 80U
/** Brightness setting that follows the light level. */
#define BACK_DISPLAY_BRIGHTNESS_AUTO 255U

typedef struct BackDisplaySrv BackDisplaySrv;

/** Service entry ("BackDisplaySrv"): builds the service and runs its loop. */
int32_t back_display_srv(void* context);

/** From the GUI's flush: converts the 160 x 80 L8 frame (12,800 bytes) and
 *  returns without waiting for the panel. Null arguments halt. */
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame);

/** 0..100 percent, or BACK_DISPLAY_BRIGHTNESS_AUTO; applied and saved by
 *  the service. Any other value is refused (logged, nothing changes). */
void back_display_set_brightness(BackDisplaySrv* display, uint8_t brightness);
/** The stored setting (255 = automatic). */
uint8_t back_display_get_brightness(BackDisplaySrv* display);

/** true adds a holder of the panel's sleep, false drops one; the panel
 *  sleeps while any holder remains. A drop without a holder is logged and
 *  ignored. */
void back_display_sleep_mode(BackDisplaySrv* display, bool sleep);

/** 160 and 80. */
uint32_t back_display_get_width(BackDisplaySrv* display);
uint32_t back_display_get_height(BackDisplaySrv* display);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<BackDisplaySrv> back_display{RECORD_BACK_DISPLAY};
} // namespace records
#endif
