/**
 * @file vorn_event_ring.h
 * Carries engine events from the engine thread to the application thread
 * without ever making the engine wait: the application may itself be
 * waiting on an engine request. Consecutive ticks merge into the newest;
 * mode, state and interval-end reports are kept in order.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vorn_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_EVENT_RING_SIZE 16

typedef struct VornEventRing VornEventRing;

VornEventRing* vorn_event_ring_alloc(void);
void vorn_event_ring_free(VornEventRing* ring);

/**
 * Queues a copy of the event without waiting. Returns true when the ring
 * was empty, so the reader needs a wake-up.
 */
bool vorn_event_ring_push(VornEventRing* ring, const VornTimerEvent* event);

/** Takes the oldest event; false when there is none. */
bool vorn_event_ring_pop(VornEventRing* ring, VornTimerEvent* event);

/** Number of queued events. */
uint32_t vorn_event_ring_count(VornEventRing* ring);

/** Drops every queued event. */
void vorn_event_ring_clear(VornEventRing* ring);

#ifdef __cplusplus
}
#endif
