/**
 * @file event_loop.cpp
 * The per-thread event loop: subscriptions, waiting list, pending callbacks,
 * custom events, the tick and the signal callback. Timers live in
 * event_loop_timer.cpp.
 */
#include "core/event_loop.h"

#include "core/check.h"
#include "core/event_loop_internal.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cinttypes>
#include <cstdlib>
#include <new>

#define TAG "MivoEventLoop"

namespace {

constexpr UBaseType_t kNotificationIndex = MIVO_EVENT_LOOP_NOTIFICATION_INDEX;
// A slot of its own, so that a thread draining a link neither consumes nor disturbs the event bits
// of a loop it also runs.
constexpr UBaseType_t kDrainNotificationIndex = MIVO_EVENT_LOOP_DRAIN_NOTIFICATION_INDEX;

bool event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    MIVO_UNUSED(arg);
    mivo_check(context);
    MivoEventLoop* loop = static_cast<MivoEventLoop*>(context);
    if(signal == MivoSignalExit) {
        mivo_event_loop_stop(loop);
        return true;
    }
    return false;
}

MivoEventLoopItem* item_alloc(MivoEventLoop* loop, MivoEventLoopEvent event, void* object,
                              const MivoEventLoopContract* contract,
                              MivoEventLoopEventCallback callback, void* context) {
    MivoEventLoopItem* item = mivo::event_loop_object_new<MivoEventLoopItem>();
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    return item;
}

// An item still on the waiting list would leave the list pointing at freed memory.
void item_free(MivoEventLoopItem* item) {
    mivo_assert(!mivo::WaitingList::contains(item));
    mivo::event_loop_object_delete(item);
}

MivoEventLoopEvent event_direction(MivoEventLoopEvent event) {
    return static_cast<MivoEventLoopEvent>(event & MivoEventLoopEventMask);
}

// Runs one callback and reports what to do with the item: drop it from this round, queue it again
// because its level still holds, or free it because it was unsubscribed meanwhile.
MivoEventLoopProcessStatus item_process(MivoEventLoop* loop, MivoEventLoopItem* item) {
    // Marked current first, so that the Once unsubscribe below (or one made
    // by the callback) only marks the item instead of freeing it under us.
    loop->current_item = item;
    // Unsubscribing before the callback frees the object's place in the tree and link, so the
    // callback may subscribe to the same object again.
    if(item->event & MivoEventLoopEventFlagOnce) {
        mivo_event_loop_unsubscribe(loop, item->object);
    }

    MivoEventLoopProcessStatus status = MivoEventLoopProcessStatusComplete;
    // Edge items run for the notification itself; the level is not consulted, so the callback may
    // find the object already emptied by someone else.
    if(item->event & MivoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else {
        // A level query only accepts a bare direction: Once needs Edge.
        if(item->event & MivoEventLoopEventFlagOnce) {
            mivo_crash(nullptr);
        }
        // Asked again at dispatch, because another thread may have used up the object's content
        // since the notification. The second query keeps level items going: with three messages
        // queued and a callback that takes one, the item runs three times.
        if(item->contract->get_level(item->object, item->event)) {
            item->callback(item->object, item->callback_context);
            // An item unsubscribed by its callback may refer to an object
            // that is already gone: ask the level only while subscribed.
            if(item->owner && item->contract->get_level(item->object, item->event)) {
                status = MivoEventLoopProcessStatusIncomplete;
            }
        }
    }
    loop->current_item = nullptr;

    // A null owner is the mark left by unsubscribe when it met the current item. Only now, after
    // the last read of the item, may it be freed.
    if(item->owner == nullptr) {
        status = MivoEventLoopProcessStatusFreeLater;
    }
    return status;
}

// Handles a single item per call, so that the run loop gets back to stop requests, timers and
// other work between callbacks. The lock covers only the list operations; the callback runs
// outside it.
void waiting_list_process(MivoEventLoop* loop) {
    MivoEventLoopItem* item;
    {
        mivo::CriticalSection critical;
        item = loop->waiting_list.pop_front();
    }
    // Possible although the event bit was raised: unsubscribing takes a queued item off the list
    // but leaves the bit.
    if(item == nullptr) {
        return;
    }

    switch(item_process(loop, item)) {
        case MivoEventLoopProcessStatusComplete:
            break;
        case MivoEventLoopProcessStatusIncomplete: {
            mivo::CriticalSection critical;
            // A notification during the callback may have queued it already.
            if(!mivo::WaitingList::contains(item)) {
                // Goes to the back, so an object whose level stays up cannot keep the other queued
                // items waiting.
                loop->waiting_list.push_back(item);
            }
            break;
        }
        case MivoEventLoopProcessStatusFreeLater:
            // Unsubscribe has already cleared the link slot and removed the item from the list, so
            // no notifier can reach it any more.
            item_free(item);
            break;
        default:
            mivo_crash(nullptr);
    }

    bool more;
    {
        mivo::CriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    // Notification bits merge: two items queued before the loop wakes raise one bit, and that bit
    // is already consumed. Without raising it again the second item would wait for an unrelated
    // event.
    if(more) {
        mivo::event_loop_notify(loop, MivoEventLoopFlagEvent);
    }
}

void pending_queue_process(MivoEventLoop* loop) {
    // Callbacks pended by a running pending callback run in this same round.
    while(!loop->pending_queue.empty()) {
        // Copied and removed before the call, because the callback may append to the same queue.
        // No lock is needed, as pending is limited to the loop's own thread.
        MivoEventLoopPendingQueueItem entry = loop->pending_queue.front();
        loop->pending_queue.pop_front();
        entry.callback(entry.context);
    }
}

void custom_process(MivoEventLoop* loop) {
    if(loop->custom.callback == nullptr) {
        return; // the bits stay accumulated until a callback is set
    }
    uint32_t events;
    {
        // Reading and zeroing form one step; a bit set by another thread in between would
        // otherwise be lost.
        mivo::CriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

/** Ticks until the next tick callback is due; MivoWaitForever without tick. */
uint32_t tick_time_left(const MivoEventLoop* loop, uint32_t now) {
    if(loop->tick.callback == nullptr) {
        return MivoWaitForever;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFB to 5 gives 10.
    // With an interval of 100, 90 ticks are left.
    uint32_t elapsed = now - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

void tick_process(MivoEventLoop* loop, uint32_t now) {
    if(loop->tick.callback == nullptr) {
        return;
    }
    // With interval 10, prev_time 100 and now 135, three passes move prev_time to 110, 120 and
    // 130; the next tick is due at 140. While one is overdue tick_time_left returns 0, so the run
    // loop does not sleep.
    if(now - loop->tick.prev_time >= loop->tick.interval) {
        // One interval at a time: a late tick runs once per pass until it
        // has caught up, and keeps its phase.
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

// Registers the item in two places: the loop's tree, for lookup by object, and the object's link,
// through which notifications arrive. The tree is keyed by object alone, so one loop cannot
// subscribe to the same object for both In and Out.
void event_loop_object_subscribe(MivoEventLoop* loop, const MivoEventLoopContract* contract,
                                 void* object, MivoEventLoopEvent event,
                                 MivoEventLoopEventCallback callback, void* context) {
    mivo_check(loop);
    mivo_check(object);
    mivo_check(callback);
    mivo_check(contract);
    mivo_check(loop->thread_id == mivo_thread_get_current_id());
    mivo_check(loop->tree.find(object) == loop->tree.end());

    MivoEventLoopEvent direction = event_direction(event);
    // Neither direction, or both together, is rejected, since each item occupies exactly one slot
    // of the link.
    if(direction != MivoEventLoopEventIn && direction != MivoEventLoopEventOut) {
        mivo_crash(nullptr);
    }

    MivoEventLoopItem* item = item_alloc(loop, event, object, contract, callback, context);
    loop->tree.emplace(object, item);

    MivoEventLoopLink* link = contract->get_link(object);
    mivo_check(link);
    {
        mivo::CriticalSection critical;
        MivoEventLoopItem** slot =
            direction == MivoEventLoopEventIn ? &link->item_in : &link->item_out;
        // An object serves at most one loop per direction.
        mivo_check(*slot == nullptr);
        *slot = item;
    }

    // Level subscriptions must not miss what the object already holds.
    if(!(event & MivoEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        // Goes through the normal notification path, so the callback runs later from the run loop
        // and not inside the subscribe call. If the object has notified in the meantime, the item
        // is still queued only once.
        mivo_event_loop_link_notify(link, direction);
    }
}

void check_owner(const MivoEventLoop* loop) {
    mivo_check(loop);
    mivo_check(loop->thread_id == mivo_thread_get_current_id());
}

} // namespace

namespace mivo {

// Sets bits in the loop thread's notification word and wakes it. Bits are combined, never
// overwritten, so different causes survive together while repeats of one cause collapse; the
// details therefore have to be in the queues or lists before this call.
void event_loop_notify(MivoEventLoop* loop, uint32_t bits) {
    TaskHandle_t task = static_cast<TaskHandle_t>(loop->thread_id);
    if(xPortIsInsideInterrupt()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, kNotificationIndex, bits, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, kNotificationIndex, bits, eSetBits);
    }
}

} // namespace mivo

extern "C" {

// Binds the loop to the calling thread, whose notification word it uses from now on. Functions
// that check the owner halt when called from another thread.
MivoEventLoop* mivo_event_loop_alloc(void) {
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread);

    MivoEventLoop* loop = mivo::event_loop_object_new<MivoEventLoop>();
    loop->thread_id = mivo_thread_get_current_id();
    loop->state = MivoEventLoopStateStopped;

    // Whatever an earlier owner of this thread left in the word is not ours.
    xTaskNotifyStateClearIndexed(nullptr, kNotificationIndex);
    ulTaskNotifyValueClearIndexed(nullptr, kNotificationIndex, 0xFFFFFFFFU);

    // A callback installed by someone else stays in place; the exit signal then stops the loop
    // only if that callback does so.
    if(mivo_thread_get_signal_callback(thread) == nullptr) {
        mivo_thread_set_signal_callback(thread, event_loop_signal_callback, loop);
        loop->signal_callback_installed = true;
    }
    return loop;
}

// Must run on the loop's own thread with the loop stopped and its subscriptions and timers already
// released; leftovers halt. Pended callbacks are the exception: they are dropped without being
// called, so whatever their contexts own is not released here.
void mivo_event_loop_free(MivoEventLoop* loop) {
    check_owner(loop);
    mivo_check(loop->state == MivoEventLoopStateStopped);

    MivoThread* thread = mivo_thread_get_current();
    // Both conditions matter: the callback may have been replaced since alloc, and a foreign one
    // must not be removed.
    if(loop->signal_callback_installed &&
       mivo_thread_get_signal_callback(thread) == event_loop_signal_callback) {
        mivo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    loop->signal_callback_installed = false;

    // Queued timer work is processed first, so that the checks below see its outcome.
    mivo::event_loop_timer_queue_process(loop);
    mivo_check(loop->timer_list.empty());
    // Timers never started are on no list; they must be freed all the same.
    mivo_check(loop->timer_count == 0);
    {
        mivo::CriticalSection critical;
        mivo_check(loop->waiting_list.empty());
    }
    // A subscription left behind would be notified by its object after the
    // loop is gone.
    mivo_check(loop->tree.empty());
    loop->pending_queue.clear();

    uint32_t pending = 0;
    // A zero timeout only collects bits that are already there, so this cannot block.
    if(xTaskNotifyWaitIndexed(kNotificationIndex, 0, 0xFFFFFFFFU, &pending, 0) == pdTRUE &&
       pending != 0) {
        MIVO_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)pending);
    }

    mivo::event_loop_object_delete(loop);
}

// Blocks the owning thread until a stop arrives, alternating between sleeping and dispatching. A
// stop requested before this call remains in the notification word and makes the first wait return
// at once.
void mivo_event_loop_run(MivoEventLoop* loop) {
    check_owner(loop);

    if(loop->tick.callback) {
        // Restarts the tick phase, so the time spent stopped does not come back as a burst of late
        // ticks.
        loop->tick.prev_time = mivo_get_tick();
    }
    loop->state = MivoEventLoopStateRunning;

    // A stop drops the other bits taken with it; when the loop runs again,
    // raise them for whatever is still queued so nothing stalls.
    uint32_t carried = 0;
    {
        mivo::CriticalSection critical;
        if(!loop->waiting_list.empty())
            carried |= MivoEventLoopFlagEvent;
        if(loop->custom.events != 0)
            carried |= MivoEventLoopFlagCustom;
    }
    if(!loop->timer_queue.empty())
        carried |= MivoEventLoopFlagTimer;
    if(!loop->pending_queue.empty())
        carried |= MivoEventLoopFlagPending;
    if(carried) {
        mivo::event_loop_notify(loop, carried);
    }

    while(true) {
        uint32_t now = mivo_get_tick();
        uint32_t timeout = mivo::event_loop_timer_time_left(loop, now);
        uint32_t tick_left = tick_time_left(loop, now);
        // Sleeps until the nearer deadline: with a timer due in 40 ticks and the tick callback in
        // 15, the wait lasts at most 15.
        if(tick_left < timeout) {
            timeout = tick_left;
        }

        uint32_t flags = 0;
        // Nothing is cleared on entry, so bits raised while the loop was dispatching end the wait
        // immediately. On a timeout the flags are skipped and only timers and the tick are looked
        // at.
        if(xTaskNotifyWaitIndexed(kNotificationIndex, 0, MivoEventLoopFlagAll, &flags, timeout) ==
           pdTRUE) {
            // Stop comes before any other work taken in the same wait; the queued items stay where
            // they are for a later run or for free to deal with.
            if(flags & MivoEventLoopFlagStop) {
                loop->state = MivoEventLoopStateStopped;
                return;
            }
            if(flags & MivoEventLoopFlagEvent)
                waiting_list_process(loop);
            if(flags & MivoEventLoopFlagTimer)
                mivo::event_loop_timer_queue_process(loop);
            if(flags & MivoEventLoopFlagPending)
                pending_queue_process(loop);
            if(flags & MivoEventLoopFlagCustom)
                custom_process(loop);
        }

        // The tick callback gets its turn only in a pass where the timer call returns false. The
        // time is read again because the handlers above may have taken a while.
        if(!mivo::event_loop_timer_expired_process(loop)) {
            tick_process(loop, mivo_get_tick());
        }
    }
}

// May be called from another thread, as it only raises a bit. It returns before the loop has
// stopped; a callback in progress finishes first.
void mivo_event_loop_stop(MivoEventLoop* loop) {
    mivo_check(loop);
    mivo::event_loop_notify(loop, MivoEventLoopFlagStop);
}

// The subscribe functions differ only in the contract they pass, which tells the generic code how
// to find the link and the level behind an untyped object pointer.
void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue,
                                             MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context) {
    event_loop_object_subscribe(loop, &mivo_message_queue_event_loop_contract, queue, event,
                                callback, context);
}

void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* stream_buffer,
                                             MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context) {
    event_loop_object_subscribe(loop, &mivo_stream_buffer_event_loop_contract, stream_buffer, event,
                                callback, context);
}

void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore,
                                         MivoEventLoopEvent event,
                                         MivoEventLoopEventCallback callback, void* context) {
    event_loop_object_subscribe(loop, &mivo_semaphore_event_loop_contract, semaphore, event,
                                callback, context);
}

void mivo_event_loop_subscribe_event_flag(MivoEventLoop* loop, MivoEventFlag* event_flag,
                                          MivoEventLoopEvent event,
                                          MivoEventLoopEventCallback callback, void* context) {
    event_loop_object_subscribe(loop, &mivo_event_flag_event_loop_contract, event_flag, event,
                                callback, context);
}

// Undoes both registrations. The object must still exist, because its link is reached through the
// contract; unsubscribe first, then free the object.
void mivo_event_loop_unsubscribe(MivoEventLoop* loop, void* object) {
    check_owner(loop);
    mivo_check(object);

    auto found = loop->tree.find(object);
    mivo_check(found != loop->tree.end());
    MivoEventLoopItem* item = found->second;
    mivo_check(item->owner == loop);
    loop->tree.erase(found);

    MivoEventLoopLink* link = item->contract->get_link(object);
    mivo_check(link);
    {
        // Clearing the slot and leaving the waiting list happen under one lock, so a notifier
        // cannot queue the item between the two and leave a freed item on the list.
        mivo::CriticalSection critical;
        MivoEventLoopEvent direction = event_direction(item->event);
        MivoEventLoopItem** slot = nullptr;
        if(direction == MivoEventLoopEventIn) {
            slot = &link->item_in;
        } else if(direction == MivoEventLoopEventOut) {
            slot = &link->item_out;
        } else {
            mivo_crash(nullptr);
        }
        mivo_check(*slot == item);
        *slot = nullptr;
        if(mivo::WaitingList::contains(item)) {
            loop->waiting_list.remove(item);
        }
    }

    // True while this item's own callback is running, or just before it for a Once item.
    // item_process still reads the item afterwards, so it is only marked.
    if(item == loop->current_item) {
        item->owner = nullptr; // the run loop frees it after its callback
    } else {
        item_free(item);
    }
}

bool mivo_event_loop_is_subscribed(MivoEventLoop* loop, void* object) {
    check_owner(loop);
    return loop->tree.find(object) != loop->tree.end();
}

// Queues a callback for the run loop, in first-in, first-out order. Owner thread only, which is
// why the queue has no lock.
void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback,
                                   void* context) {
    check_owner(loop);
    mivo_check(callback);
    loop->pending_queue.push_back(MivoEventLoopPendingQueueItem{callback, context});
    mivo::event_loop_notify(loop, MivoEventLoopFlagPending);
}

// A null callback is refused, so one can be replaced but not removed.
void mivo_event_loop_set_custom_event_callback(MivoEventLoop* loop,
                                               MivoEventLoopCustomCallback callback,
                                               void* context) {
    check_owner(loop);
    mivo_check(callback);
    bool accumulated;
    {
        mivo::CriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        // Bits set before there was a callback have already used up their notification, so it is
        // raised again for them.
        accumulated = loop->custom.events != 0;
    }
    if(accumulated) {
        mivo::event_loop_notify(loop, MivoEventLoopFlagCustom);
    }
}

void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events) {
    mivo_check(loop);
    {
        mivo::CriticalSection critical;
        // Stored before the notification, so the woken loop finds them. Calls made before it runs
        // are merged: 0x1 and then 0x4 reach the callback once, as 0x5.
        loop->custom.events |= events;
    }
    mivo::event_loop_notify(loop, MivoEventLoopFlagCustom);
}

void mivo_event_loop_tick_set(MivoEventLoop* loop, uint32_t interval,
                              MivoEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    if(callback) {
        // An interval of 0 would always count as elapsed and keep the loop from ever sleeping.
        // With a null callback the interval is ignored and the tick is off.
        mivo_check(interval >= 1);
    }
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // The first call comes a full interval from now, also when an active tick is changed.
    loop->tick.prev_time = mivo_get_tick();
}

// Called by an object when its state changes. The lock is held from reading the slot to the
// wake-up, so unsubscribe on the loop's thread cannot free the item in between.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    mivo_check(link);
    mivo::CriticalSection critical;
    MivoEventLoopItem* item = nullptr;
    if(event & MivoEventLoopEventIn) {
        item = link->item_in;
    } else if(event & MivoEventLoopEventOut) {
        item = link->item_out;
    } else {
        mivo_crash(nullptr);
    }
    if(item == nullptr || item->owner == nullptr) {
        return;
    }
    MivoEventLoop* loop = item->owner;
    // A burst of changes queues the item once: ten notifications before the loop runs cause one
    // dispatch, and level items repeat as long as their level holds.
    if(!mivo::WaitingList::contains(item)) {
        loop->waiting_list.push_back(item);
    }
    mivo::event_loop_notify(loop, MivoEventLoopFlagEvent);
}

// Counts a thread into an operation on the object. Each enter needs exactly one leave, and the
// object must not be freed until drain has seen the count at 0.
void mivo_event_loop_link_enter(MivoEventLoopLink* link) {
    mivo_check(link);
    mivo::CriticalSection critical;
    link->in_flight++;
}

void mivo_event_loop_link_leave(MivoEventLoopLink* link, bool done, MivoEventLoopEvent event) {
    mivo_check(link);
    mivo::CriticalSection critical;
    if(done) {
        // Sent while this operation is still counted, so the object and its link cannot be freed
        // before the notification is done.
        mivo_event_loop_link_notify(link, event);
    }
    mivo_check(link->in_flight > 0);
    link->in_flight--;
    // Last access to the object: a drainer may free it once it runs.
    if(link->in_flight == 0 && link->drainer != nullptr) {
        xTaskNotifyGiveIndexed(static_cast<TaskHandle_t>(link->drainer), kDrainNotificationIndex);
    }
}

// Waits until no operation is in flight, so that the caller can then free the object. The link
// remembers a single drainer, so only one thread may drain it at a time.
void mivo_event_loop_link_drain(MivoEventLoopLink* link) {
    mivo_check(link);
    for(;;) {
        {
            mivo::CriticalSection critical;
            if(link->in_flight == 0) {
                link->drainer = nullptr;
                return;
            }
            // Recorded under the same lock as the test, so the last leave either is seen as a
            // count of 0 or finds the drainer to wake.
            link->drainer = xTaskGetCurrentTaskHandle();
        }
        // A wake-up given before this line is kept by the kernel, so the take returns at once. The
        // loop then tests the count again instead of trusting the wake-up, which may be left from
        // something else.
        ulTaskNotifyTakeIndexed(kDrainNotificationIndex, pdTRUE, portMAX_DELAY);
    }
}

} // extern "C"
