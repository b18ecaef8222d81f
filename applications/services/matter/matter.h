/**
 * @file matter.h
 * The device as a Matter on/off switch: the switch state, its start-up
 * mode, commissioning and fabrics, carried by the radio co-processor on
 * channel 8. Clients open the record "matter".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

/** Seconds a commissioning window stays open once the co-processor gave codes. */
#define MATTER_COMMISSIONING_WINDOW_S 900U

typedef enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
    MatterSwitchStartupModeMAX = 4,
} MatterSwitchStartupModeValue;

typedef uint8_t MatterSwitchStartupMode;

typedef enum {
    MatterCommissioningStatusStarted = 0,
    MatterCommissioningStatusComplete = 1,
    MatterCommissioningStatusFailed = 2,
} MatterCommissioningStatusValue;

typedef uint8_t MatterCommissioningStatus;

typedef enum {
    MatterEventTypeSwitchState = 0,
    MatterEventTypeCommissioning = 1,
} MatterEventTypeValue;

typedef uint8_t MatterEventType;

typedef struct {
    bool value;
} MatterSwitchStateEvent;

typedef struct {
    MatterCommissioningStatus status;
} MatterCommissioningEvent;

/** Published on the hub: a switch change made by a Matter controller, or
 *  commissioning progress. */
typedef struct {
    MatterEventType type;
    union {
        MatterSwitchStateEvent switch_state;
        MatterCommissioningEvent commissioning;
    };
} MatterEvent;

typedef struct MatterSrv MatterSrv;

/** Service entry ("MatterSrv"); never returns. */
int32_t matter_srv(void* context);

/** The cached switch state; waits for the service. */
bool matter_get_switch_state(MatterSrv* matter);

/** Caches the state and tells the co-processor; publishes no event. */
void matter_set_switch_state(MatterSrv* matter, bool state);

/** The state the switch takes when the co-processor starts; a mode above 3 halts. */
void matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode);

/** Asks the co-processor to forget its Matter fabrics and settings. */
void matter_factory_reset(MatterSrv* matter);

/** Opens commissioning. Returns the window in seconds (900) with both codes
 *  set when the co-processor answered within 1000 ms, else 0 with both empty. */
size_t matter_enable_commissioning(MatterSrv* matter, MivoString* qr_code, MivoString* manual_code);

/** True once the co-processor reported one fabric or more. */
bool matter_is_commissioned(MatterSrv* matter);

/** Hub of MatterEvent; subscribers run on the Matter thread. */
MivoPubSub* matter_get_pubsub(MatterSrv* matter);

/** The command line's "matter". */
typedef struct PipeSide PipeSide;
void matter_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<MatterSrv> matter{RECORD_MATTER};
} // namespace records
#endif
