/**
 * @file audio_i.h
 * Inside of the audio service: its object, its messages and the steps the
 * service thread takes.
 */
#pragma once

#include "audio.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "mivo_hal_sai.h"
#include "storage/storage.h"

#include <atomic>

extern "C" {

/** Samples of the circular buffer the output plays. */
#define AUDIO_BUFFER_SAMPLES 4096U
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2U)
#define AUDIO_MESSAGE_QUEUE_SIZE 8U
/** The service's settings file (its application folder). */
#define AUDIO_SETTINGS_PATH "/data/audio.json"
#define AUDIO_SETTINGS_VOLUME_KEY "volume"
#define AUDIO_VOLUME_DEFAULT 1.0f

/** Halves of the buffer, also the custom event bits of the output's events. */
typedef enum {
    AudioBufferIndexPing = 1, /**< first half: half-transfer */
    AudioBufferIndexPong = 2, /**< second half: transfer-complete */
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

typedef enum : uint8_t {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
} AudioMessageType;

typedef struct {
    AudioMessageType type;
    MivoApiLock lock; /**< or NULL: nobody waits */
    bool* result;     /**< or NULL */
    union {
        const char* file_name;
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

struct Audio {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    Storage* storage;
    File* file; /**< reused for every playback */
    MivoPubSub* event_pubsub;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
    float volume;
    bool should_stop;
    bool playing; /**< the output runs */
    /** Halves played since the output started, set in the interrupt and
     *  taken by the thread; cleared whenever the output stops, so an event
     *  of an earlier playback never refills the buffer of the next one. */
    std::atomic<uint32_t> pending_halves;
};

/** In the thread that will run the loop; creates the record "audio". */
Audio* audio_alloc(void);
/** The loop must have stopped and nobody hold the record. */
void audio_free(Audio* audio);
void audio_send_message(Audio* audio, const AudioMessage* message);
/** The output's interrupt callback. */
void audio_sai_callback(MivoHalSaiEvent event, void* context);

} // extern "C"
