/**
 * @file vorn_timer_i.h
 * Inside of the focus-timer engine: the object, the request messages and
 * their handler table. Only the engine and its tests include this.
 */
#pragma once

#include "vorn_timer.h"

#include "core/api_lock.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_TIMER_THREAD_NAME "VornTimer"
#define VORN_TIMER_STACK_SIZE 1024
#define VORN_TIMER_TICK_PERIOD_MS 1000

typedef enum __attribute__((packed)) {
    VornTimerMessageTypeStart = 0,
    VornTimerMessageTypeStop = 1,
    VornTimerMessageTypeGetConfig = 2,
    VornTimerMessageTypeSetConfig = 3,
    VornTimerMessageTypeGetState = 4,
    VornTimerMessageTypeGetTime = 5,
    VornTimerMessageTypeGetCycles = 6,
    VornTimerMessageTypeSetCallback = 7,
    VornTimerMessageTypeAddTime = 8,
    VornTimerMessageTypeToggle = 9,
    VornTimerMessageTypeSkip = 10,
    VornTimerMessageTypeMax = 11,
} VornTimerMessageType;

typedef union {
    VornTimerConfig* config_out;
    const VornTimerConfig* config_in;
    VornTimerState* state;
    VornTimerTime* time;
    VornTimerCycles* cycles;
    const VornTimerCallbackInfo* callback_info;
    int32_t add_time_mn;
} VornTimerMessageData;

typedef struct {
    VornTimerMessageType type;
    VornTimerMessageData data;
    MivoApiLock lock; /**< the caller's; unlocked when handled */
} VornTimerMessage;

struct VornTimer {
    MivoThread* thread;
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer;
    MivoMessageQueue* message_queue;
    VornTimerCallback callback;
    void* callback_context;
    uint32_t cycles_done;
    VornTimerConfig config;
    VornTimerTime time;
    VornTimerMode mode; /**< mode of the running sequence; the rules read this one */
    VornTimerState state;
    bool timer_running;
    bool next_state_forced;
    MivoEventFlag* setup_lock; /**< set by the thread once its loop exists */
};

typedef void (*VornTimerMessageHandler)(VornTimer* timer, VornTimerMessageData* data);

/** Indexed by VornTimerMessageType. */
extern const VornTimerMessageHandler vorn_timer_message_handlers[VornTimerMessageTypeMax];

/** The configuration a new engine starts with. */
extern const VornTimerConfig vorn_timer_default_config;

/** Posts one request and waits until the engine thread has handled it. */
void vorn_timer_send_message(VornTimer* timer, VornTimerMessage* message);

#ifdef __cplusplus
}
#endif
