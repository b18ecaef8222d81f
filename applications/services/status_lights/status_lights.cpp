/**
 * @file status_lights.cpp
 * The status lights' public calls and the channel-3 command encoding.
 */
#include "status_lights_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "toolbox/brightness_setting.h"

#include <cstring>

#define TAG "StatusLights"

extern "C" {

uint8_t status_lights_light_sensor_level_to_brightness(uint8_t light_level) {
    // Multiplies before dividing to keep precision: level 3 gives 255 / 10 = 25, plus 5 is 30,
    // whereas 85 / 10 first would give 29. Level 0 gives 5 and level 10 gives 90, the two ends of
    // the automatic range.
    const uint8_t unclamped = static_cast<uint8_t>((light_level * 85U) / 10U + 5U);
    uint8_t clamped = unclamped;
    if(clamped < STATUS_LIGHTS_AUTO_MIN)
        clamped = STATUS_LIGHTS_AUTO_MIN;
    if(clamped > STATUS_LIGHTS_AUTO_MAX)
        clamped = STATUS_LIGHTS_AUTO_MAX;
    MIVO_LOG_D(TAG, "Light level: %d (clamped %d), brightness: %u", static_cast<int>(light_level),
               static_cast<int>(clamped), static_cast<unsigned>(unclamped));
    return clamped;
}

// Bytes 0 to 4 hold the preset and the colour in the order blue, green, red, alpha; byte 8 holds
// the command id. The zero initialisation covers the reserved bytes 5 to 7 and 9 to 11.
StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color) {
    StatusLightsCommand command = {};
    command.bytes[0] = preset;
    command.bytes[1] = color.b;
    command.bytes[2] = color.g;
    command.bytes[3] = color.r;
    command.bytes[4] = color.a;
    command.bytes[8] = StatusLightsCommandIdRunPreset;
    return command;
}

// Expects a real percentage; the automatic setting 255 has to be turned into one first. For 50 the
// fraction is 0.5, whose bits are 0x3F000000, so bytes 0 to 3 become 00 00 00 3F.
StatusLightsCommand status_lights_command_set_brightness(uint8_t percent) {
    StatusLightsCommand command = {};
    const float fraction = static_cast<float>(percent) * 0.01f;
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(fraction));
    // Copies the float's bit pattern; a pointer cast would break the aliasing rules, and a plain
    // conversion would drop the fraction.
    std::memcpy(&bits, &fraction, sizeof(bits));
    // Little-endian whatever the host.
    for(size_t i = 0; i < 4; i++)
        command.bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    command.bytes[8] = StatusLightsCommandIdSetBrightness;
    return command;
}

void status_lights_send_message(StatusLights* status_lights, const StatusLightsMessage* message) {
    mivo_check(status_lights != nullptr);
    mivo_check(message != nullptr);
    mivo::api_post(status_lights->message_queue, *message, message->api_lock);
}

void status_lights_run_preset(StatusLights* status_lights, StatusLightsPreset preset, Color color) {
    mivo_check(status_lights != nullptr);
    mivo_check(preset < StatusLightsPresetsCount);
    // Zeroing leaves api_lock null, which is why this call does not wait for the service.
    StatusLightsMessage message = {};
    message.type = StatusLightsMessageTypeSetRunPreset;
    message.as_run_preset.preset = preset;
    message.as_run_preset.color = color;
    status_lights_send_message(status_lights, &message);
}

void status_lights_set_brightness(StatusLights* status_lights, uint8_t brightness) {
    mivo_check(status_lights != nullptr);
    mivo_check(brightness_setting_is_valid(brightness));
    StatusLightsMessage message = {};
    message.type = StatusLightsMessageTypeSetBrightness;
    message.as_set_brightness.brightness = brightness;
    // Marks the change as one to be stored, as opposed to one that is only applied.
    message.as_set_brightness.do_save = true;
    status_lights_send_message(status_lights, &message);
}

uint8_t status_lights_get_brightness(StatusLights* status_lights) {
    mivo_check(status_lights != nullptr);
    uint8_t brightness = 0;
    StatusLightsMessage message = {};
    message.type = StatusLightsMessageTypeGetBrightness;
    // The lock makes the send below wait until the message is handled. That is essential, since
    // the message points at a local variable that must still exist when the service writes to it.
    // Calling this from the service's own thread would wait forever.
    message.api_lock = api_lock_alloc_locked();
    message.as_get_brightness.brightness = &brightness;
    status_lights_send_message(status_lights, &message);
    return brightness;
}

} // extern "C"
