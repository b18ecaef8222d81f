/**
 * @file animation_player.h
 * Animation player: plays the ".anim" file named by the argument (or the
 * default) on the front display; the back display says whether it loaded.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIMATION_PLAYER_DEFAULT_PATH "/ext/animations/test.anim"

int32_t animation_player_app(void* context);

#ifdef __cplusplus
}
#endif
