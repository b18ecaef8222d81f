/**
 * @file input_i.h
 * Inside the input service: the object behind the record, the per-key
 * state, the key queue and the request of the absolute state.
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
/** Key requests the service's queue holds while its loop is busy. */
#define INPUT_KEY_QUEUE_SIZE 32U
/** Custom event bit of the service's loop: key requests were lost. */
#define INPUT_LOST_BIT 1U

/** What a key request asks for. */
typedef enum {
    InputKeyActionPress = 0,
    InputKeyActionRelease = 1,
    InputKeyActionToggle = 2, /**< a press and a release */
} InputKeyAction;

/** One entry of the key queue. */
typedef struct {
    uint8_t key;    /**< InputKey */
    uint8_t action; /**< InputKeyAction */
} InputKeyRequest;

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
    uint32_t sequence; /**< presses since start */
    InputAbsoluteState absolute_state;
    /** Key requests in the order they came, each one given: the loop's
     *  event bits alone would merge two encoder steps into one and give
     *  keys in key order rather than in the order they were reported. */
    MivoMessageQueue* key_queue; /**< InputKeyRequest */
    /** Requests refused because key_queue was full, atomic, since start. */
    uint32_t lost_requests;
    /** Of those, the ones the loop has dealt with (loop thread only). */
    uint32_t lost_handled;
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

/** Gives every waiting key request, in order (subscribed for In). */
void input_key_queue_callback(void* object, void* context);
/** Handles INPUT_LOST_BIT (the loop's custom callback): logs the loss and
 *  releases every held key, whose release may be among the lost. */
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
