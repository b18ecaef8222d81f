/**
 * @file event_loop_internal.h
 * The event loop's own structures, shared by its sources only.
 */
#pragma once

#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_list.h"
#include "core/thread.h"

#include "core/memmgr_allocator.h"

#include <deque>
#include <map>

/** Result of processing one waiting item. */
typedef enum {
    MivoEventLoopProcessStatusComplete = 0,
    MivoEventLoopProcessStatusIncomplete = 1, /**< level still holds: queue again */
    MivoEventLoopProcessStatusFreeLater = 2,  /**< unsubscribed during its callback */
} MivoEventLoopProcessStatus;

typedef enum {
    MivoEventLoopTimerRequestNone = 0,
    MivoEventLoopTimerRequestStart = 1,
    MivoEventLoopTimerRequestStop = 2,
    MivoEventLoopTimerRequestFree = 3,
} MivoEventLoopTimerRequest;

/** One subscription. */
struct MivoEventLoopItem {
    MivoEventLoop* owner;     /**< null once the loop is to free it after its callback */
    MivoEventLoopEvent event; /**< as given at subscription, flags included */
    void* object;
    const MivoEventLoopContract* contract;
    MivoEventLoopEventCallback callback;
    void* callback_context;
    mivo::ListLink<MivoEventLoopItem> waiting_link; /**< linked exactly while waiting */
};

struct MivoEventLoopTimer {
    MivoEventLoop* owner;
    MivoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;      /**< ticks in force */
    uint32_t start_time;    /**< tick at which the current period began */
    uint32_t next_interval; /**< applied at the next start */
    mivo::ListLink<MivoEventLoopTimer> timer_link;
    mivo::ListLink<MivoEventLoopTimer> queue_link;
    MivoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

typedef struct {
    MivoEventLoopPendingCallback callback;
    void* context;
} MivoEventLoopPendingQueueItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    MivoEventLoopTickCallback callback;
    void* callback_context;
} MivoEventLoopTick;

typedef struct {
    uint32_t events;
    MivoEventLoopCustomCallback callback;
    void* context;
} MivoEventLoopCustom;

namespace mivo {
using WaitingList = IntrusiveList<MivoEventLoopItem, &MivoEventLoopItem::waiting_link>;
using TimerList = IntrusiveList<MivoEventLoopTimer, &MivoEventLoopTimer::timer_link>;
using TimerQueue = IntrusiveList<MivoEventLoopTimer, &MivoEventLoopTimer::queue_link>;
} // namespace mivo

struct MivoEventLoop {
    MivoThreadId thread_id;
    volatile MivoEventLoopState state;
    MivoEventLoopItem* volatile current_item;
    std::map<void*, MivoEventLoopItem*, std::less<void*>,
             MivoHeapAllocator<std::pair<void* const, MivoEventLoopItem*>>>
        tree;
    mivo::WaitingList waiting_list; /**< touched only in critical sections */
    mivo::TimerList timer_list;     /**< ordered by remaining time */
    mivo::TimerQueue timer_queue;
    std::deque<MivoEventLoopPendingQueueItem, MivoHeapAllocator<MivoEventLoopPendingQueueItem>>
        pending_queue;
    MivoEventLoopTick tick;
    MivoEventLoopCustom custom; /**< events touched only in critical sections */
    size_t timer_count;         /**< timers allocated and not yet released */
    bool signal_callback_installed;
};

namespace mivo {

/** Loop objects and their containers live on the system heap. */
template <typename T> T* event_loop_object_new() {
    return mivo_new<T>();
}

template <typename T> void event_loop_object_delete(T* object) {
    mivo_delete(object);
}

/** Sets bits in the owner's notification word, from any context. */
void event_loop_notify(MivoEventLoop* loop, uint32_t bits);

/** Applies every queued timer request, first in first out. */
void event_loop_timer_queue_process(MivoEventLoop* loop);
/** Fires the first timer when it is due; true when one fired. */
bool event_loop_timer_expired_process(MivoEventLoop* loop);
/** Ticks until the first active timer is due; MivoWaitForever without one. */
uint32_t event_loop_timer_time_left(const MivoEventLoop* loop, uint32_t now);

} // namespace mivo
