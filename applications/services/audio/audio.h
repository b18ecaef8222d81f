/**
 * @file audio.h
 * The audio service: plays sound files (raw signed 16-bit little-endian
 * mono PCM, ".snd") through the audio output at a software volume that is
 * kept in the service's settings file. Calls go to the "AudioSrv" thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

/** Published on the volume hub after every volume change. */
typedef struct {
    AudioEventType type;
} AudioEvent;

/** Service entry ("AudioSrv"). */
int32_t audio_srv(void* context);

/** Stops what plays and starts the file; true when playback started (false
 *  for a file that cannot be opened or holds no sample). Waits for the
 *  service. Halts on a null argument. */
bool audio_play_file(Audio* audio, const char* file_name);
/** Playback ends at the output's next buffer event; returns at once. */
void audio_stop(Audio* audio);
/** 0.0 .. 1.0 (anything else halts); saved and published; returns at once. */
void audio_set_volume(Audio* audio, float volume);
/** Waits for the service. */
float audio_get_volume(Audio* audio);
/** The volume hub (AudioEvent). */
MivoPubSub* audio_get_pubsub(Audio* audio);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Audio> audio{RECORD_AUDIO};
} // namespace records
#endif
