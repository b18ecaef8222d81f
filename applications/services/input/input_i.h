/**
 * @file input_i.h
 * Inside the input service: the object behind the record, the per-key
 * state and the request of the absolute state.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Period of the press timer of a held key. */
#define INPUT_PRESS_TICKS 150U
/** Timer periods after which a hold counts as long. */
#define INPUT_LONG_PRESS_COUNTS 2U
/** Custom event bit asking for a release of a key: the press bit + this. */
#define INPUT_RELEASE_BIT_OFFSET 12U
/** Custom event bit: whole strokes are waiting in the per-key counts. */
#define INPUT_STROKE_BIT (1U << (2U * INPUT_RELEASE_BIT_OFFSET))

/** Event bits of the service's loop that ask for a press or a release of key. */
static inline uint32_t input_press_bit(InputKey key) {
    return 1U << (uint32_t)key;
}
static inline uint32_t input_release_bit(InputKey key) {
    return 1U << ((uint32_t)key + INPUT_RELEASE_BIT_OFFSET);
}

#define INPUT_REQUEST_QUEUE_SIZE 4U

typedef struct {
    MivoEventLoopTimer* press_timer;
    uint32_t sequence; /**< number of the current or last press */
    InputKey key;
    uint8_t press_counter; /**< timer periods while held, at most 2 */
    Input* input;
    bool held; /**< between a press and its release */
} InputPinState;

struct Input {
    MivoPubSub* event_pubsub;
    MivoEventLoop* event_loop;
    MivoMessageQueue* request_queue; /**< InputRequest pointers */
    InputPinState pin_states[InputKeyMAX];
    /** Strokes asked for per key and not yet given, atomic: two encoder
     *  steps that arrive before the loop runs are two strokes, which the
     *  loop's event bits alone would merge into one. */
    uint32_t pending_strokes[InputKeyMAX];
    uint32_t sequence; /**< presses since start */
    InputAbsoluteState absolute_state;
};

typedef enum {
    InputRequestTypeGetAbsState = 0,
} InputRequestType;

typedef struct {
    InputRequestType type;
    MivoApiLock lock;
    union {
        InputAbsoluteState abs_state;
    };
} InputRequest;

/** Builds the service on the calling thread (it owns the loop), without the
 *  records and the intercom hook-up. */
Input* input_alloc(void);
/** The loop must have stopped. */
void input_free(Input* input);
/** Creates the records "input_events" and "input". */
void input_publish_records(Input* input);
/** Hooks the service to channel 0 of the record "intercom". */
void input_attach_intercom(Input* input);

/** Handles pending press and release bits (the loop's custom callback). */
void input_custom_event_callback(uint32_t events, void* context);
/** Every 150 ms while a key is held (context: its InputPinState). */
void input_press_timer_callback(void* context);
/** Press and Release only; any other type halts. */
void input_update_absolute_state(Input* input, const InputEvent* event);
/** One request from request_queue (subscribed for In). */
void input_request_handler(void* object, void* context);

#ifdef __cplusplus
}
#endif
