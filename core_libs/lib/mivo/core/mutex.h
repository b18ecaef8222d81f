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

#include "core/check.h"

/** Holds a mutex for a scope; a mutex not had within the time-out halts. */
class MivoMutexLock {
  public:
    explicit MivoMutexLock(MivoMutex* mutex, uint32_t timeout = MivoWaitForever) : mutex_(mutex) {
        mivo_check(mivo_mutex_acquire(mutex_, timeout) == MivoStatusOk);
    }
    MivoMutexLock(const MivoMutexLock&) = delete;
    MivoMutexLock& operator=(const MivoMutexLock&) = delete;
    ~MivoMutexLock() {
        mivo_check(mivo_mutex_release(mutex_) == MivoStatusOk);
    }

  private:
    MivoMutex* mutex_;
};
#endif
