// LVGL's memory and OS layer on the core runtime: allocations go to the
// system heap, threads are MivoThreads, mutexes are normal core mutexes.
#include "lvgl.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "core/thread.h"

namespace {

// Every sync object uses this same thread flag. A waiting thread wakes on the bit alone, so other
// code must not set it on a thread that waits here.
constexpr uint32_t lv_sync_thread_flag = 1U;

MivoThreadPriority lv_prio_map(lv_thread_prio_t prio) {
    switch(prio) {
        case LV_THREAD_PRIO_LOWEST:
            return MivoThreadPriorityLowest;
        case LV_THREAD_PRIO_LOW:
            return MivoThreadPriorityLow;
        case LV_THREAD_PRIO_MID:
            return MivoThreadPriorityNormal;
        case LV_THREAD_PRIO_HIGH:
            return MivoThreadPriorityHigh;
        case LV_THREAD_PRIO_HIGHEST:
            return MivoThreadPriorityHighest;
    }
    return MivoThreadPriorityNormal;
}

// The context is the lv_thread_t itself, not a copy, so it has to stay valid until the new thread
// has read its callback and user data from it.
int32_t lv_thread_entry(void* context) {
    auto* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

MivoMutex* lv_mutex_of(lv_mutex_t* mutex) {
    mivo_assert(mutex);
    auto* m = static_cast<MivoMutex*>(mutex->impl);
    mivo_assert(m);
    return m;
}

} // namespace

extern "C" {

// There is no LVGL pool to set up or tear down, as the functions below call the system heap
// directly.
void lv_mem_init(void) {}
void lv_mem_deinit(void) {}

// The heap halts on a zero-size request; LVGL may ask for one.
void* lv_malloc_core(size_t size) {
    return memmgr_malloc(size ? size : 1);
}

void* lv_realloc_core(void* p, size_t new_size) {
    // Size 0 means free and returns null, unlike lv_malloc_core, which turns a zero request into
    // one byte.
    if(new_size == 0) {
        if(p)
            memmgr_free(p);
        return nullptr;
    }
    return memmgr_realloc(p, new_size);
}

void lv_free_core(void* p) {
    if(p)
        memmgr_free(p);
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* const name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    mivo_assert(thread);
    mivo_assert(callback);
    thread->callback = callback;
    thread->user_data = user_data;
    MivoThread* t =
        mivo_thread_alloc_ex(name, static_cast<uint32_t>(stack_size), lv_thread_entry, thread);
    mivo_thread_set_priority(t, lv_prio_map(prio));
    // The handle, like the callback and user data above, is stored before the start, because the
    // new thread may run at once and read the struct.
    thread->impl = t;
    mivo_thread_start(t);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    // Deletion is not supported: any call crashes here, whatever the thread's state.
    mivo_crash("MivoOsal: Cannot delete threads");
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mivo_assert(mutex);
    mutex->impl = mivo_mutex_alloc(MivoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return mivo_mutex_acquire(lv_mutex_of(mutex), MivoWaitForever) == MivoStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

// An interrupt handler cannot block, so the timeout is 0 and a mutex that is already held gives
// LV_RESULT_INVALID at once.
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    return mivo_mutex_acquire(lv_mutex_of(mutex), 0) == MivoStatusOk ? LV_RESULT_OK
                                                                     : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    return mivo_mutex_acquire(lv_mutex_of(mutex), mivo_ms_to_ticks(timeout_ms)) == MivoStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return mivo_mutex_release(lv_mutex_of(mutex)) == MivoStatusOk ? LV_RESULT_OK
                                                                  : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    mivo_mutex_free(lv_mutex_of(mutex));
    // With impl cleared, a later lock or unlock trips the assertion in lv_mutex_of instead of
    // reaching the freed mutex.
    mutex->impl = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    mivo_assert(sync);
    sync->waiter = nullptr;
    sync->pending = false;
    sync->impl = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    mivo_assert(sync);
    bool was_pending;
    {
        // Testing pending and registering as waiter must be one atomic step; otherwise a signal
        // between the two would see no waiter, set pending, and leave this thread blocked. Only
        // one waiter is stored, so a sync object serves one waiting thread at a time.
        mivo::CriticalSection section;
        was_pending = sync->pending;
        sync->pending = false;
        if(!was_pending)
            sync->waiter = mivo_thread_get_current_id();
    }
    if(!was_pending) {
        // A signal that arrives after the critical section but before this wait already finds the
        // waiter and goes through the thread flag, not through pending.
        mivo_thread_flags_wait(lv_sync_thread_flag, MivoFlagWaitAny, MivoWaitForever);
    }
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    mivo_assert(sync);
    void* waiter;
    {
        // The waiter is taken and cleared in one step, so one wait is answered by one signal.
        // Without a waiter the signal is remembered as a bool: two early signals let only one
        // later wait pass.
        mivo::CriticalSection section;
        waiter = sync->waiter;
        sync->waiter = nullptr;
        if(!waiter)
            sync->pending = true;
    }
    if(waiter)
        mivo_thread_flags_set(static_cast<MivoThreadId>(waiter), lv_sync_thread_flag);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    mivo_assert(sync);
    // Init allocates nothing and leaves impl null, so there is nothing to release.
    return LV_RESULT_OK;
}

} // extern "C"
