/**
 * @file sound_test.h
 * Sound test: one selector per key (Start, Back, Ok) over the ".snd" files
 * of /ext/sound/<KEY>; pressing the key plays the chosen file. Long Back
 * leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Entry shown for a folder without sound files. */
#define SOUND_TEST_NO_DATA "No data"

int32_t sound_app(void* context);

#ifdef __cplusplus
}
#endif
