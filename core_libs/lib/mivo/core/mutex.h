/**
 * @file mutex.h
 * Normal and recursive mutexes.
 */
#pragma once

#include "core/base.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoMutexTypeNormal = 0,
    MivoMutexTypeRecursive = 1,
} MivoMutexType;

typedef struct MivoMutex MivoMutex;

/** Halts in an interrupt and for an unknown type. */
MivoMutex* mivo_mutex_alloc(MivoMutexType type);
void mivo_mutex_free(MivoMutex* mutex);
/** ErrorISR in an interrupt; a recursive mutex may be taken again by its owner. */
MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout);
/** ErrorResource when the caller does not hold the mutex. */
MivoStatus mivo_mutex_release(MivoMutex* mutex);
/** Holder, or NULL; also from an interrupt. */
MivoThreadId mivo_mutex_get_owner(MivoMutex* mutex);

#ifdef __cplusplus
}
#endif
