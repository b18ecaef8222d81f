/**
 * @file api_lock.h
 * The lock a caller of a service's public call waits on: a fresh event flag
 * in the caller's message, unlocked by the service once the answer is written.
 */
#pragma once

#include "core/event_flag.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MivoEventFlag* MivoApiLock;

/** The one bit the service sets. */
#define API_LOCK_EVENT (1U << 0)

/** A new lock, held until the service unlocks it. */
MivoApiLock api_lock_alloc_locked(void);
/** Frees a lock nobody will unlock (its message was never posted). */
void api_lock_free(MivoApiLock lock);
/** Waits until the service unlocked, then frees the lock; a failed wait halts. */
void api_lock_wait_unlock_and_free(MivoApiLock lock);
/** Wakes the caller; NULL (a message nobody waits for) is skipped. */
void api_lock_unlock(MivoApiLock lock);

#ifdef __cplusplus
}
#endif
