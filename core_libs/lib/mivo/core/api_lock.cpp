#include "core/api_lock.h"

#include "core/base.h"
#include "core/check.h"

extern "C" {

MivoApiLock api_lock_alloc_locked(void) {
    return mivo_event_flag_alloc();
}

void api_lock_free(MivoApiLock lock) {
    mivo_check(lock != nullptr);
    mivo_event_flag_free(lock);
}

void api_lock_wait_unlock_and_free(MivoApiLock lock) {
    mivo_check(lock != nullptr);
    // Only the service sets the flag, and only this bit: anything else is an error code.
    mivo_check(mivo_event_flag_wait(lock, API_LOCK_EVENT, MivoFlagWaitAny, MivoWaitForever) ==
               API_LOCK_EVENT);
    mivo_event_flag_free(lock);
}

void api_lock_unlock(MivoApiLock lock) {
    if(lock != nullptr)
        mivo_event_flag_set(lock, API_LOCK_EVENT);
}

} // extern "C"
