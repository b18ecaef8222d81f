/**
 * @file power_on.h
 * The first power-on flow, run by the desktop at every boot: once the link
 * to the co-processor is in sync it ends at once when the flow was
 * completed before, and otherwise plays the welcome animations until Start
 * (completed) or a long Back or 15 minutes (switch off). The exit signal
 * ends it unanswered, to show again at the next boot.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Written when the flow is completed (in the application's data folder). */
#define POWER_ON_DONE_PATH "/data/done.txt"
#define POWER_ON_FRONT_ANIMATION "/assets/animations/front_power_on_72x16.anim"
#define POWER_ON_BACK_ANIMATION "/assets/animations/back_power_on_160x80.anim"
/** Frames looped after the first full pass. */
#define POWER_ON_LOOP_FIRST_FRAME 90U
#define POWER_ON_LOOP_LAST_FRAME 329U
/** Without an answer the device switches off after this long. */
#define POWER_ON_TIMEOUT_MS 900000U

/** Application entry; the argument is ignored. */
int32_t power_on_app(void* context);

#ifdef __cplusplus
}
#endif
