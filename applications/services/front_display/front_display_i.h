/**
 * @file front_display_i.h
 * Inside of the front display service: its object, its messages, the
 * brightness rules and the steps of its entry, so that tests can run the
 * service in a thread they end.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "front_display.h"
#include "front_display_driver.h"
#include "power/power.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_SETTINGS_PATH "/data/config.json"
#define FRONT_DISPLAY_MESSAGE_QUEUE_SIZE 8U
/** Highest light level the automatic rule tells apart. */
#define FRONT_DISPLAY_LIGHT_LEVEL_MAX 10U
#define FRONT_DISPLAY_POWER_RESET_MS 50U
#define FRONT_DISPLAY_START_SETTLE_MS 5U

typedef enum {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeLightSensor = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

typedef struct {
    MivoApiLock api_lock; /**< or NULL: nobody waits */
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
        uint32_t light_level;
    };
} FrontDisplayMessage;

/** Interrupt-side events, kept as bits so that a full queue loses none:
 *  the message an interrupt posts is only a wake-up. */
typedef enum {
    FrontDisplayIrqDrawEnd = 1U << 0,
    FrontDisplayIrqOn = 1U << 1,
    FrontDisplayIrqOff = 1U << 2,
} FrontDisplayIrq;

struct FrontDisplaySrv {
    uint32_t sensor_level;
    int32_t brightness_override; /**< 0..100, or 255 for automatic */
    Power* power;
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoPubSub* light_sensor_pubsub;
    MivoPubSubSubscription* light_sensor_subscription;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    uint32_t irq_events;  /**< FrontDisplayIrq bits, atomic */
    uint32_t frames_sent; /**< transfers begun (tests) */
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
};

/** floor(l * l * 75 / 100) + 25 with l = min(level, 10). */
uint8_t front_display_light_sensor_level_to_brightness(uint32_t light_level);
/** The override unless it is automatic, else the automatic value. */
uint8_t front_display_get_brightness(int32_t brightness_override, uint32_t sensor_level);

/** Queues a message for the loop, waiting for room. */
void front_display_post(FrontDisplaySrv* display, const FrontDisplayMessage* message);

/** Takes and handles one message (the loop calls it while the queue holds
 *  any); the after-message step sends the newest frame when due. */
void front_display_message_queue_callback(void* object, void* context);

/** In the thread that will run the loop, up to and including the record;
 *  waits for "power" and "light_sensor_events". */
FrontDisplaySrv* front_display_alloc(void);
/** Destroys the record, stops the display and frees everything; the loop
 *  must have stopped. */
void front_display_free(FrontDisplaySrv* display);

#ifdef __cplusplus
}
#endif
