/**
 * @file event_loop.h
 * MivoEventLoop: the main loop of one thread.
 *
 * A loop waits on message queues, stream buffers, semaphores and event
 * flags, on its own timers, a periodic tick, callbacks deferred by its own
 * thread, custom event bits and a stop request, all through notification
 * index 2 of the owner thread. Every callback runs in the owner thread.
 *
 * Operations marked (owner) halt when called from another thread.
 * Allocating a loop installs a signal callback that stops the loop on
 * MivoSignalExit (when the thread has none yet); freeing the loop removes it.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"
#include "core/event_flag.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoEventLoop MivoEventLoop;
typedef struct MivoEventLoopTimer MivoEventLoopTimer;

typedef enum {
    MivoEventLoopStateStopped = 0,
    MivoEventLoopStateRunning = 1,
} MivoEventLoopState;

typedef enum {
    MivoEventLoopTimerTypeOnce = 0,
    MivoEventLoopTimerTypePeriodic = 1,
} MivoEventLoopTimerType;

/** Bits of the owner's notification word (index 2). */
typedef enum {
    MivoEventLoopFlagEvent = (1U << 0), /**< items are waiting */
    MivoEventLoopFlagStop = (1U << 1),
    MivoEventLoopFlagTimer = (1U << 2),   /**< timer requests queued */
    MivoEventLoopFlagPending = (1U << 3), /**< deferred callbacks queued */
    MivoEventLoopFlagCustom = (1U << 4),
    MivoEventLoopFlagAll = 0x1FU,
} MivoEventLoopFlag;

/** Notification index the loop owns. */
#define MIVO_EVENT_LOOP_NOTIFICATION_INDEX 2
/** Notification index an object's free waits on while operations drain. */
#define MIVO_EVENT_LOOP_DRAIN_NOTIFICATION_INDEX 0

typedef void (*MivoEventLoopEventCallback)(void* object, void* context);
typedef void (*MivoEventLoopTimerCallback)(void* context);
typedef void (*MivoEventLoopTickCallback)(void* context);
typedef void (*MivoEventLoopPendingCallback)(void* context);
typedef void (*MivoEventLoopCustomCallback)(uint32_t events, void* context);

/** Loop of the calling MivoThread (halts in any other task). */
MivoEventLoop* mivo_event_loop_alloc(void);
/** (owner) The loop must be stopped, every object unsubscribed and every
 *  timer freed. */
void mivo_event_loop_free(MivoEventLoop* loop);
/** (owner) Runs until stopped. */
void mivo_event_loop_run(MivoEventLoop* loop);
/** Any thread or interrupt. */
void mivo_event_loop_stop(MivoEventLoop* loop);

/* (owner) Level subscriptions call back while the object is ready for the
 * direction; with MivoEventLoopEventFlagEdge once per notification; with
 * MivoEventLoopEventFlagOnce (together with Edge) only the first time. */
void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue,
                                             MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* stream_buffer,
                                             MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore,
                                         MivoEventLoopEvent event,
                                         MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_event_flag(MivoEventLoop* loop, MivoEventFlag* event_flag,
                                          MivoEventLoopEvent event,
                                          MivoEventLoopEventCallback callback, void* context);
/** (owner) Allowed from inside the object's own callback. */
void mivo_event_loop_unsubscribe(MivoEventLoop* loop, void* object);
/** (owner) */
bool mivo_event_loop_is_subscribed(MivoEventLoop* loop, void* object);

/** (owner) Runs callback in a later pass; first in, first out. */
void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback,
                                   void* context);

/** (owner) Delivers accumulated custom events to callback. */
void mivo_event_loop_set_custom_event_callback(MivoEventLoop* loop,
                                               MivoEventLoopCustomCallback callback, void* context);
/** Any thread or interrupt: ORs events into the accumulated set. */
void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events);

/** (owner) Calls callback every interval ticks, catching up when late; a null
 *  callback switches the tick off. The phase restarts now. */
void mivo_event_loop_tick_set(MivoEventLoop* loop, uint32_t interval,
                              MivoEventLoopTickCallback callback, void* context);

/** (owner) The timer starts inactive. */
MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* loop,
                                                MivoEventLoopTimerCallback callback,
                                                MivoEventLoopTimerType type, void* context);
/** (owner) Queued; released when the loop applies its timer requests. */
void mivo_event_loop_timer_free(MivoEventLoopTimer* timer);
/** (owner) Queued; takes effect when the loop applies it, normally right
 *  after the running callback returns. */
void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval);
/** (owner) Starts again with the interval in force. */
void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer);
/** (owner) */
void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer);
/** Ticks left in the current period (0 when due). */
uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer);
uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer);
/** Started and neither stopped nor, if once, fired since; a start or stop
 *  still queued counts already. */
bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
