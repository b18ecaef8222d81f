/**
 * @file audio_service.cpp
 * The "AudioSrv" thread: reads the file in halves of the output's circular
 * buffer, scales the samples by the volume, keeps the volume in its file.
 */
#include "audio_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "toolbox/json_config.h"

#include <cmath>
#include <cstring>

#define TAG "Audio"

namespace {

void audio_adjust_volume(const Audio* audio, int16_t* samples, size_t count) {
    if(!(audio->volume < 1.0f))
        return;
    for(size_t i = 0; i < count; i++) {
        // |sample| * volume never exceeds the sample's range.
        samples[i] =
            static_cast<int16_t>(std::lround(static_cast<float>(samples[i]) * audio->volume));
    }
}

bool audio_load_file_data(Audio* audio, AudioBufferIndex index) {
    int16_t* region = nullptr;
    size_t region_samples = 0;
    switch(index) {
        case AudioBufferIndexBoth:
            region = audio->buffer;
            region_samples = AUDIO_BUFFER_SAMPLES;
            break;
        case AudioBufferIndexPing:
            region = audio->buffer;
            region_samples = AUDIO_HALF_SAMPLES;
            break;
        case AudioBufferIndexPong:
            region = audio->buffer + AUDIO_HALF_SAMPLES;
            region_samples = AUDIO_HALF_SAMPLES;
            break;
        default:
            mivo_crash("Invalid fill type");
    }
    const size_t read = storage_file_read(audio->file, region, region_samples * sizeof(int16_t));
    // An odd last byte is no sample.
    const size_t samples = read / sizeof(int16_t);
    audio_adjust_volume(audio, region, samples);
    // Also on failure: the output may play this region once more before it
    // stops, and it must be silence rather than sound played before.
    std::memset(region + samples, 0, (region_samples - samples) * sizeof(int16_t));
    return samples > 0;
}

void audio_output_stop(Audio* audio) {
    mivo_hal_sai_stop();
    // The output is off: whatever it reported until now belongs to the
    // playback that ended.
    audio->pending_halves.store(0);
    audio->playing = false;
}

void audio_close_file(Audio* audio) {
    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file))
        MIVO_LOG_E(TAG, "Failed to close file");
}

bool audio_handle_play_file(Audio* audio, const char* file_name) {
    mivo_check(file_name != nullptr);
    audio_output_stop(audio);
    audio->should_stop = false;

    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file)) {
        MIVO_LOG_E(TAG, "Failed to close file");
        return false;
    }
    if(!storage_file_open(audio->file, file_name, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(audio->file);
        MIVO_LOG_E(TAG, "Failed to open file: %s", file_name);
        return false;
    }
    if(!audio_load_file_data(audio, AudioBufferIndexBoth)) {
        // Nobody else could open the file while this handle kept it.
        audio_close_file(audio);
        MIVO_LOG_E(TAG, "Failed to load file data: %s", file_name);
        return false;
    }
    audio->playing = true;
    mivo_hal_sai_start();
    return true;
}

void audio_handle_set_volume(Audio* audio, float volume) {
    audio->volume = volume;
    if(json_config_write_single_number(AUDIO_SETTINGS_PATH, AUDIO_SETTINGS_VOLUME_KEY, volume) !=
       JsonConfigStatusOk)
        MIVO_LOG_E(TAG, "Failed to save volume");
    AudioEvent event = {.type = AudioEventVolumeUpdate};
    mivo_pubsub_publish(audio->event_pubsub, &event);
}

void audio_message_queue_callback(void* object, void* context) {
    Audio* audio = static_cast<Audio*>(context);
    AudioMessage message;
    mivo_check(mivo_message_queue_get(audio->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
    bool result = false;
    switch(message.type) {
        case AudioMessageTypePlayFile:
            result = audio_handle_play_file(audio, message.file_name);
            break;
        case AudioMessageTypeStop:
            audio->should_stop = true;
            break;
        case AudioMessageTypeSetVolume:
            audio_handle_set_volume(audio, message.set_volume);
            break;
        case AudioMessageTypeGetVolume:
            mivo_check(message.get_volume != nullptr);
            *message.get_volume = audio->volume;
            break;
        default:
            mivo_crash("Unknown audio message");
    }
    if(message.result != nullptr)
        *message.result = result;
    api_lock_unlock(message.lock);
}

void audio_custom_event_callback(uint32_t events, void* context) {
    (void)events; // the bits only wake the loop; pending_halves tells what played
    Audio* audio = static_cast<Audio*>(context);
    const uint32_t played = audio->pending_halves.exchange(0) & AudioBufferIndexBoth;
    if(played == 0 || !audio->playing)
        return;

    if(audio->should_stop) {
        audio_output_stop(audio);
        audio_close_file(audio);
        return;
    }
    if(played == AudioBufferIndexBoth) {
        // Both halves went by before this thread could refill one: the output
        // is somewhere in old data and no half is safe to write. End rather
        // than loop stale sound.
        MIVO_LOG_W(TAG, "Buffer refill too late, playback stopped");
        audio_output_stop(audio);
        audio_close_file(audio);
        return;
    }
    if(!audio_load_file_data(audio, static_cast<AudioBufferIndex>(played)))
        audio->should_stop = true;
}

float audio_read_volume() {
    float volume = AUDIO_VOLUME_DEFAULT;
    const float default_volume = AUDIO_VOLUME_DEFAULT;
    json_config_read_single_number(AUDIO_SETTINGS_PATH, AUDIO_SETTINGS_VOLUME_KEY, &volume,
                                   &default_volume);
    // A hand-edited file must not make the output louder than its samples
    // or hand an illegal value to the volume's users.
    if(std::isnan(volume)) {
        MIVO_LOG_W(TAG, "Stored volume is not a number, using %.1f",
                   static_cast<double>(AUDIO_VOLUME_DEFAULT));
        return AUDIO_VOLUME_DEFAULT;
    }
    if(!(volume >= 0.0f && volume <= 1.0f)) {
        MIVO_LOG_W(TAG, "Stored volume %.2f out of range, clamped", static_cast<double>(volume));
        volume = volume < 0.0f ? 0.0f : 1.0f;
    }
    return volume;
}

} // namespace

extern "C" {

void audio_sai_callback(MivoHalSaiEvent event, void* context) {
    mivo_check(context != nullptr);
    Audio* audio = static_cast<Audio*>(context);
    const uint32_t half =
        event == MivoHalSaiEventHalfTransfer ? AudioBufferIndexPing : AudioBufferIndexPong;
    audio->pending_halves.fetch_or(half);
    mivo_event_loop_set_custom_event(audio->event_loop, half);
}

Audio* audio_alloc(void) {
    Audio* audio = mivo_new<Audio>();
    audio->event_loop = mivo_event_loop_alloc();
    audio->message_queue = mivo_message_queue_alloc(AUDIO_MESSAGE_QUEUE_SIZE, sizeof(AudioMessage));
    audio->storage = mivo::record_open(records::storage);
    audio->file = storage_file_alloc(audio->storage);
    audio->volume = audio_read_volume();
    audio->should_stop = false;
    audio->playing = false;
    audio->pending_halves.store(0);
    mivo_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue,
                                            MivoEventLoopEventIn, audio_message_queue_callback,
                                            audio);
    mivo_event_loop_set_custom_event_callback(audio->event_loop, audio_custom_event_callback,
                                              audio);
    mivo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    mivo_hal_sai_set_callback(audio_sai_callback, audio);
    audio->event_pubsub = mivo_pubsub_alloc();
    mivo_record_create(RECORD_AUDIO, audio);
    return audio;
}

void audio_free(Audio* audio) {
    mivo_check(audio != nullptr);
    mivo_check(mivo_record_destroy(RECORD_AUDIO));
    audio_output_stop(audio);
    mivo_hal_sai_set_callback(nullptr, nullptr);
    audio_close_file(audio);
    storage_file_free(audio->file);
    mivo_record_close(RECORD_STORAGE);
    mivo_pubsub_free(audio->event_pubsub);
    mivo_event_loop_unsubscribe(audio->event_loop, audio->message_queue);
    mivo_message_queue_free(audio->message_queue);
    mivo_event_loop_free(audio->event_loop);
    mivo_delete(audio);
}

int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = audio_alloc();
    mivo_event_loop_run(audio->event_loop);
    return 0;
}

} // extern "C"
