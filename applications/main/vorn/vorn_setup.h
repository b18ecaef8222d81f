/**
 * @file vorn_setup.h
 * Hands an edited timer configuration to the engine when the timer setup is
 * left.
 */
#pragma once

#include <stdbool.h>

#include "vorn_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Gives the engine the edited configuration. A sequence that still waits or
 * is paused (for instance after Back from the progress screen) cannot go on
 * under another mode or a lower cycle count, so when either changed while
 * the engine is not Idle it is stopped first and the next Start begins a
 * fresh sequence. Returns whether it was stopped.
 */
bool vorn_setup_apply_config(VornTimer* timer, const VornTimerConfig* config);

#ifdef __cplusplus
}
#endif
