/**
 * @file desktop_i.h
 * Inside the desktop: the object behind the record and its callbacks.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/semaphore.h"
#include "desktop.h"
#include "desktop_overlay.h"
#include "input/input.h"
#include "loader/loader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DESKTOP_INPUT_QUEUE_SIZE 8U
#define DESKTOP_START_QUEUE_SIZE 3U
#define DESKTOP_SWITCH_DEBOUNCE_MS 100U
#define DESKTOP_START_DELAY_MS 100U
#define DESKTOP_STOP_RETRY_MS 100U
#define DESKTOP_STOP_ATTEMPTS 2U
/** How long after its start an application that has not yet installed its
 *  signal handler is waited for before it counts as refusing the exit. */
#define DESKTOP_START_GRACE_MS 3000U
#define DESKTOP_POWER_ON_APP "power_on"
#define DESKTOP_MESSAGE_APP "message"
#define DESKTOP_SWITCH_POSITIONS 5U

typedef struct {
    const char* name;
    const char* args;
} DesktopDefaultApp;

extern const DesktopDefaultApp desktop_default_apps[DESKTOP_SWITCH_POSITIONS];

typedef struct {
    MivoString* name; /**< display name or application id */
    MivoString* args; /**< empty: no arguments */
} DesktopStartRequest;

typedef enum {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,
} DesktopSwitchDirection;

struct Desktop {
    MivoEventLoop* event_loop;
    MivoSemaphore* exit_semaphore;
    MivoMessageQueue* input_queue; /**< InputSwitchPosition */
    MivoMessageQueue* start_queue; /**< DesktopStartRequest* */
    MivoEventLoopTimer* switch_timer;
    MivoEventLoopTimer* start_timer;
    MivoString* error_message;
    Loader* loader;
    DesktopOverlay* overlay;
    DesktopStartRequest* current_request;
    InputSwitchPosition switch_pos;
    DesktopSwitchDirection switch_direction;
    bool pin_current_app;
    /* Subscriptions, kept to end them in desktop_free. */
    MivoPubSub* input_events;
    MivoPubSubSubscription* input_subscription;
    MivoPubSubSubscription* loader_subscription;
};

/** Builds the desktop on the calling thread (it owns the loop) and starts
 *  the power-on application; no record. */
Desktop* desktop_alloc(void);
/** The loop must have stopped. */
void desktop_free(Desktop* desktop);

DesktopStartRequest* desktop_start_request_alloc(const char* name, const char* args);
void desktop_start_request_free(DesktopStartRequest* request);
/** Queues a start request without waiting; false when the queue is full
 *  (the request is dropped). */
bool desktop_queue_request(Desktop* desktop, const char* name, const char* args);

void desktop_input_pubsub_callback(void* message, void* context);
void desktop_loader_pubsub_callback(void* message, void* context);
void desktop_input_queue_callback(void* object, void* context);
void desktop_app_queue_callback(void* object, void* context);
void desktop_exit_semaphore_callback(void* object, void* context);
void desktop_switch_timer_callback(void* context);
void desktop_start_timer_callback(void* context);

#ifdef __cplusplus
}
#endif
