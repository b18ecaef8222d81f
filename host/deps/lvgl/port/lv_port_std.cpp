// Default host port of the layer's OS and memory interface, over the C++
// standard library. The firmware links the LVGL port on the core runtime
// instead (its allocations go to the system heap, its threads and mutexes to
// the core runtime); tests and tools link this one.
#include "lvgl.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
};

// A normal (non-recursive) mutex with a timed lock, built on a condition
// variable so that thread checkers follow it.
struct TimedMutex {
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    void lock() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return !locked; });
        locked = true;
    }
    bool lock_for(uint32_t ms) {
        std::unique_lock<std::mutex> l(m);
        if(!cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return !locked; }))
            return false;
        locked = true;
        return true;
    }
    void unlock() {
        std::lock_guard<std::mutex> l(m);
        locked = false;
        cv.notify_one();
    }
};

} // namespace

extern "C" {

void lv_mem_init(void) {}
void lv_mem_deinit(void) {}
void* lv_malloc_core(size_t size) {
    return std::malloc(size);
}
void* lv_realloc_core(void* p, size_t n) {
    return std::realloc(p, n);
}
void lv_free_core(void* p) {
    std::free(p);
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* const, lv_thread_prio_t,
                           void (*callback)(void*), size_t, void* user_data) {
    if(!thread || !callback)
        std::abort();
    thread->callback = callback;
    thread->user_data = user_data;
    // Threads of the layer run for the life of the process (deleting one is
    // not supported), so the host thread is detached.
    std::thread([callback, user_data] { callback(user_data); }).detach();
    thread->impl = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t*) {
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->impl = new TimedMutex();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    static_cast<TimedMutex*>(mutex->impl)->lock();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    return lv_mutex_lock(mutex);
}
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    return static_cast<TimedMutex*>(mutex->impl)->lock_for(timeout_ms) ? LV_RESULT_OK
                                                                       : LV_RESULT_INVALID;
}
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    static_cast<TimedMutex*>(mutex->impl)->unlock();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    delete static_cast<TimedMutex*>(mutex->impl);
    mutex->impl = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->impl = new Sync();
    sync->waiter = nullptr;
    sync->pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    auto* s = static_cast<Sync*>(sync->impl);
    std::unique_lock<std::mutex> l(s->m);
    s->cv.wait(l, [s] { return s->pending; });
    s->pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    auto* s = static_cast<Sync*>(sync->impl);
    // Notified under the lock: the woken waiter may delete the object.
    std::lock_guard<std::mutex> l(s->m);
    s->pending = true;
    s->cv.notify_one();
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    delete static_cast<Sync*>(sync->impl);
    sync->impl = nullptr;
    return LV_RESULT_OK;
}

} // extern "C"
