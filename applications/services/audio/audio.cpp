/**
 * @file audio.cpp
 * The audio service's public calls: each becomes one message to "AudioSrv".
 */
#include "audio_i.h"

#include "core/api_call.h"
#include "core/check.h"

extern "C" {

void audio_send_message(Audio* audio, const AudioMessage* message) {
    mivo_check(audio != nullptr);
    mivo_check(message != nullptr);
    // A message without a lock returns to its caller while the service may still have it queued,
    // so it may carry only values and no pointer into the caller's stack.
    mivo::api_post(audio->message_queue, *message, message->lock);
}

bool audio_play_file(Audio* audio, const char* file_name) {
    mivo_check(audio != nullptr);
    mivo_check(file_name != nullptr);
    bool result = false;
    AudioMessage message = {};
    message.type = AudioMessageTypePlayFile;
    // The service writes through result and reads file_name in its own thread. The lock is
    // released only after the result is stored, so both pointers must stay valid until the post
    // returns.
    message.lock = api_lock_alloc_locked();
    message.result = &result;
    message.file_name = file_name;
    audio_send_message(audio, &message);
    return result;
}

void audio_stop(Audio* audio) {
    mivo_check(audio != nullptr);
    AudioMessage message = {};
    message.type = AudioMessageTypeStop;
    audio_send_message(audio, &message);
}

void audio_set_volume(Audio* audio, float volume) {
    mivo_check(audio != nullptr);
    // Also refuses NaN.
    mivo_check(volume >= 0.0f && volume <= 1.0f);
    AudioMessage message = {};
    message.type = AudioMessageTypeSetVolume;
    // The volume travels by value in the union shared with file_name and get_volume, so type must
    // name the member that was filled. No lock is needed.
    message.set_volume = volume;
    audio_send_message(audio, &message);
}

float audio_get_volume(Audio* audio) {
    mivo_check(audio != nullptr);
    float volume = 0.0f;
    AudioMessage message = {};
    message.type = AudioMessageTypeGetVolume;
    message.lock = api_lock_alloc_locked();
    message.get_volume = &volume;
    audio_send_message(audio, &message);
    return volume;
}

MivoPubSub* audio_get_pubsub(Audio* audio) {
    mivo_check(audio != nullptr);
    // No message is needed: audio_alloc sets this pointer before it creates the record, and it
    // stays the same until audio_free.
    return audio->event_pubsub;
}

} // extern "C"
