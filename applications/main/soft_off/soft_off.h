/**
 * @file soft_off.h
 * The application of the mode switch's Off position: the back display
 * sleeps and the front display plays the turn-off animation until the
 * switch leaves Off. The device itself stays on.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The front display's animation, played once. */
#define SOFT_OFF_ANIMATION_PATH "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"

/** Application entry; the argument is ignored. Returns when the loader
 *  sends the exit signal. */
int32_t soft_off_app(void* context);

#ifdef __cplusplus
}
#endif
