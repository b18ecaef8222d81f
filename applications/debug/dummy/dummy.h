/**
 * @file dummy.h
 * The dummy application: "Hello There", or the argument text, on both
 * displays; Start plays a test sound.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DUMMY_SOUND_PATH "/ext/audio/test.snd"

/** Application entry. With argument text Back is ignored and only the exit
 *  signal ends it. */
int32_t dummy_app(void* context);

#ifdef __cplusplus
}
#endif
