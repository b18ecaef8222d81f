/**
 * @file volume_model.h
 * The audio volume (a fraction 0 to 1 kept by the audio service) as a
 * level 0 to 100 in steps of 5.
 */
#pragma once

#include <stdint.h>

#include "audio/audio.h"
#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Audio* audio;
} VolumeModel;

/** A stored fraction as a level: clamped to 0..1 first (NaN reads as 0),
 *  then rounded up to a multiple of 5. */
uint8_t volume_level_from_fraction(float volume);

VolumeModel* volume_model_alloc(void);
void volume_model_free(VolumeModel* model);
/** level at most 100, else halt. */
void volume_model_set(VolumeModel* model, uint8_t level);
uint8_t volume_model_get(VolumeModel* model);
/** The level followed by a percent sign. */
void volume_model_format(VolumeModel* model, MivoString* text);

#ifdef __cplusplus
}
#endif
