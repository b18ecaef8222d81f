/**
 * @file vorn_engine_bridge.h
 * The engine callback's side of the focus timer: events go into a ring and
 * one wake-up value into the application's event queue, both without
 * waiting, so the engine thread never blocks on the application while the
 * application waits on an engine request.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/message_queue.h"
#include "vorn_event_ring.h"
#include "vorn_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Event-queue value that says engine events wait in the ring. */
#define VORN_ENGINE_BRIDGE_WAKE 199U

typedef struct {
    VornEventRing* ring;
    MivoMessageQueue* event_queue; /**< of 32-bit values */
} VornEngineBridge;

/** A VornTimerCallback; context is a VornEngineBridge. */
void vorn_engine_bridge_callback(const VornTimerEvent* event, void* context);

#ifdef __cplusplus
}
#endif
