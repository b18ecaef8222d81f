/**
 * @file input.h
 * Keys, the mode switch and the encoder: reports from the co-processor
 * (intercom channel 0) become InputEvents with press, short, long, repeat
 * and release semantics on the hub of record "input_events". The service
 * also keeps the absolute state of the buttons and the switch and takes
 * key injection from other parts. Clients open the record "input".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
/** The record holds the MivoPubSub of InputEvent itself. */
#define RECORD_INPUT_EVENTS "input_events"

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    /* Mode switch positions. */
    InputKeyVorn = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint32_t sequence_source; /**< always 0 */
    uint32_t sequence_number; /**< same for every event of one press */
} InputEvent;

/* Channel-0 payload from the co-processor (4 bytes, little-endian). */
typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1, /**< any non-zero value */
} InputAction;

typedef enum {
    InputSwitchPositionVorn = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
} InputSwitchPosition;

#define INPUT_COMMON_EVENT_SIZE 4U

typedef struct __attribute__((packed)) {
    uint8_t device; /**< InputDevice */
    uint8_t reserved;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint8_t button; /**< InputButton */
            uint8_t action; /**< InputAction */
        };
        uint8_t switch_position; /**< InputSwitchPosition */
        int16_t encoder_delta;
    };
} InputCommonEvent;

typedef enum {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
} InputButtonMask;

typedef struct {
    uint8_t buttons;                     /**< InputButtonMask bits of the buttons held */
    InputSwitchPosition switch_position; /**< of the last switch report */
} InputAbsoluteState;

typedef struct Input Input;

/** Service entry ("InputSrv"); never returns. */
int32_t input_srv(void* context);

/* Key requests: any thread, return at once; the events are built and
 * published on the service's thread, in the order the requests were made.
 * Up to 32 wait while the service is busy; one more is lost, and the loss
 * is logged and ends every hold. */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
/** A press and a release in one step; each call is given on its own. */
void input_key_toggle(Input* input, InputKey key);

/** Blocks until the service thread has answered. */
InputAbsoluteState input_get_absolute_state(Input* input);

/** "InputKeyOk" and so on; halts on a value outside the enumeration. */
const char* input_get_key_name(InputKey key);
/** "InputTypePress" and so on; halts on a value outside the enumeration. */
const char* input_get_type_name(InputType type);

/** Receive callback of intercom channel 0 (context: the Input). */
void input_intercom_rx_callback(const uint8_t* data, size_t size, void* context);

/** The command line's "input". */
typedef struct PipeSide PipeSide;
typedef struct MivoString MivoString;
void input_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The records with their types, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Input> input{RECORD_INPUT};
inline constexpr mivo::Record<MivoPubSub> input_events{RECORD_INPUT_EVENTS};
} // namespace records
#endif
