/**
 * @file state.h
 * MivoState: one fixed-size value under a lock, with subscribers called on
 * every change (oldest first) and once at subscription. Subscribers run
 * under the cell's lock and must not lock the same cell.
 *
 * Every lock waits at most MIVO_STATE_LOCK_TIMEOUT_MS; a cell that cannot be
 * locked in that time halts the system.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_STATE_LOCK_TIMEOUT_MS 5000U

typedef struct MivoState MivoState;
typedef struct MivoStateSub MivoStateSub;

typedef void (*MivoStateCallback)(const void* value, void* context);

/** A cell of size bytes (not 0), all zero. */
MivoState* mivo_state_alloc(size_t size);
/** The cell must have no subscribers left. */
void mivo_state_free(MivoState* state);

/** Copies the value in, then calls every subscriber. */
void mivo_state_set(MivoState* state, const void* value);
/** Copies the value out. */
void mivo_state_get(MivoState* state, void* value);

/** Locks the cell and returns its value for changing in place. */
void* mivo_state_acquire(MivoState* state);
/** Calls every subscriber, then unlocks. Halts unless the cell is locked. */
void mivo_state_release(MivoState* state);

/** Appends a subscriber and calls it at once with the current value. */
MivoStateSub* mivo_state_subscribe(MivoState* state, MivoStateCallback callback, void* context);
void mivo_state_unsubscribe(MivoStateSub* subscription);

#ifdef __cplusplus
}
#endif
