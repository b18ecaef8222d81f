/**
 * @file front_display.cpp
 * The front display's public calls: each becomes a message to the
 * service's loop; a frame waits until the loop has copied it.
 */
#include "front_display_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "toolbox/brightness_setting.h"

// Checks the arguments of display calls and passes them to the service's loop through one message
// queue, while the brightness setting is read directly.
#define TAG "FrontDisplaySrv"

extern "C" {

// Waits for room when the queue is full, so it must not be called from the loop that empties it.
void front_display_post(FrontDisplaySrv* display, const FrontDisplayMessage* message) {
    mivo_check(mivo_message_queue_put(display->message_queue, message, MivoWaitForever) ==
               MivoStatusOk);
}

void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {
    mivo_check(display != nullptr);
    mivo_check(frame != nullptr);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    message.frame_buffer = frame;
    // Only the frame's pointer travels in the message; waiting here keeps the caller's buffer
    // valid until it is copied.
    mivo::api_call(message.api_lock, [&] { front_display_post(display, &message); });
}

void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness) {
    mivo_check(display != nullptr);
    if(!brightness_setting_is_valid(brightness)) {
        MIVO_LOG_E(TAG, "Brightness %u refused", static_cast<unsigned>(brightness));
        return;
    }
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBrightness;
    message.brightness = brightness;
    // Returns without waiting for the loop to apply the value.
    front_display_post(display, &message);
}

uint8_t front_display_get_brightness_setting(FrontDisplaySrv* display) {
    mivo_check(display != nullptr);
    // Reads past the queue, so the result is not ordered against brightness messages still waiting
    // there.
    return static_cast<uint8_t>(__atomic_load_n(&display->brightness_override, __ATOMIC_RELAXED));
}

} // extern "C"
