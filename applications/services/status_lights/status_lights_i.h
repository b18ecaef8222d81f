/**
 * @file status_lights_i.h
 * Inside of the status lights service: its object, its messages and the
 * wire format of channel 3.
 */
#pragma once

#include "status_lights.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "intercom/intercom.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

#define STATUS_LIGHTS_MESSAGE_QUEUE_SIZE 8U
#define STATUS_LIGHTS_SETTINGS_PATH "/data/config.json"
#define STATUS_LIGHTS_COMMAND_SIZE 12U
/** Automatic brightness range, percent. */
#define STATUS_LIGHTS_AUTO_MIN 5U
#define STATUS_LIGHTS_AUTO_MAX 90U

typedef enum : uint8_t {
    StatusLightsMessageTypeSetBrightness = 0,
    StatusLightsMessageTypeGetBrightness = 1,
    StatusLightsMessageTypeSetRunPreset = 2,
    StatusLightsMessageTypeLightSensorUpdate = 3,
    StatusLightsMessageTypeCount = 4,
} StatusLightsMessageType;

typedef struct {
    MivoApiLock api_lock; /**< or NULL: nobody waits */
    StatusLightsMessageType type;
    union {
        struct {
            uint8_t brightness;
            bool do_save;
        } as_set_brightness;
        struct {
            uint8_t* brightness;
        } as_get_brightness;
        struct {
            StatusLightsPreset preset;
            Color color;
        } as_run_preset;
        struct {
            uint8_t light_level;
        } as_light_sensor_update;
    };
} StatusLightsMessage;

typedef enum : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

/** The 12 bytes of one channel-3 message, little-endian, reserved bytes zero. */
typedef struct {
    uint8_t bytes[STATUS_LIGHTS_COMMAND_SIZE];
} StatusLightsCommand;

/** Custom event: a level change the queue had no room for. */
#define STATUS_LIGHTS_EVENT_LIGHT_LEVEL (1U << 0)

struct StatusLights {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    Intercom* intercom;
    MivoPubSub* light_sensor_events;
    MivoPubSubSubscription* light_sensor_subscription;
    uint8_t light_level; /**< 0..10, the last one received */
    uint8_t brightness;  /**< 0..100 or 255 (automatic) */
    /** The light sensor's latest level, written in its thread; the
     *  service always applies this one, so an update that waited behind
     *  others never brings back an older level. */
    std::atomic<uint8_t> latest_light_level;
    /** An update is on its way (message or custom event): no need for another. */
    std::atomic<bool> light_update_pending;
};

/** In the thread that will run the loop; creates the record "status_lights".
 *  Needs "intercom" and "light_sensor_events". */
StatusLights* status_lights_alloc(void);

/** Percent for a light level 0..10: 5 + 85 * level / 10, within 5..90. */
uint8_t status_lights_light_sensor_level_to_brightness(uint8_t light_level);

StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color);
/** percent 0..100, sent as a fraction. */
StatusLightsCommand status_lights_command_set_brightness(uint8_t percent);

/** Posts a message (a full queue waits); with an API lock, waits until handled. */
void status_lights_send_message(StatusLights* status_lights, const StatusLightsMessage* message);

/** The hub callback (light sensor thread): posts the level, never waits. */
void status_lights_light_sensor_event(void* message, void* context);

} // extern "C"
