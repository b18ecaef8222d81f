/**
 * @file lottie_player.h
 * Lottie player: plays the Lottie file named by the argument (or the
 * default) on the front display; Up and Down move its "wave_offset" slot
 * by 0.2.
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOTTIE_PLAYER_DEFAULT_PATH "/ext/apps_assets/lottie_player/wave.json"

int32_t lottie_player_app(void* context);

/** The slot override text for an offset. */
void lottie_player_format_slot(MivoString* text, float offset);

#ifdef __cplusplus
}
#endif
