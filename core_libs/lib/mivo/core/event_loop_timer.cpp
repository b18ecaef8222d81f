/**
 * @file event_loop_timer.cpp
 * Event-loop timers. Callers only queue requests; the loop applies them in
 * its own thread, so a timer started from a callback takes effect right
 * after that callback returns. The active timers form one list ordered by
 * remaining time, and at most one timer fires per pass.
 */
#include "core/event_loop_internal.h"
#include "core/kernel.h"

namespace {

/** Remaining time of a period, safe across the 32-bit tick wrap. */
uint32_t timer_remaining(const MivoEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

/** Behind every timer whose remaining time is less or equal, so equal
 *  remaining times fire in order of insertion. */
void timer_list_insert(MivoEventLoop* loop, MivoEventLoopTimer* timer, uint32_t now) {
    uint32_t remaining = timer_remaining(timer, now);
    MivoEventLoopTimer* position = loop->timer_list.front();
    while(position && timer_remaining(position, now) <= remaining) {
        position = mivo::TimerList::next(position);
    }
    loop->timer_list.insert_before(position, timer);
}

void timer_request(MivoEventLoopTimer* timer, MivoEventLoopTimerRequest request) {
    mivo_check(timer);
    MivoEventLoop* loop = timer->owner;
    mivo_check(loop);
    mivo_check(loop->thread_id == mivo_thread_get_current_id());
    // A freed timer is gone as soon as the queue is applied.
    mivo_check(timer->request != MivoEventLoopTimerRequestFree);

    timer->request = request;
    if(!mivo::TimerQueue::contains(timer)) {
        loop->timer_queue.push_back(timer);
    }
    mivo::event_loop_notify(loop, MivoEventLoopFlagTimer);
}

} // namespace

namespace mivo {

void event_loop_timer_queue_process(MivoEventLoop* loop) {
    uint32_t now = mivo_get_tick();
    while(MivoEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        if(timer->active) {
            loop->timer_list.remove(timer);
        }
        switch(timer->request) {
            case MivoEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                timer->start_time = now;
                timer->request = MivoEventLoopTimerRequestNone;
                timer_list_insert(loop, timer, now);
                break;
            case MivoEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = MivoEventLoopTimerRequestNone;
                break;
            case MivoEventLoopTimerRequestFree:
                mivo_assert(loop->timer_count > 0);
                loop->timer_count--;
                event_loop_object_delete(timer);
                break;
            default:
                mivo_crash(nullptr);
        }
    }
}

bool event_loop_timer_expired_process(MivoEventLoop* loop) {
    MivoEventLoopTimer* timer = loop->timer_list.front();
    if(timer == nullptr) {
        return false;
    }
    uint32_t now = mivo_get_tick();
    if(timer_remaining(timer, now) != 0) {
        return false;
    }
    if(timer->request == MivoEventLoopTimerRequestStop ||
       timer->request == MivoEventLoopTimerRequestFree) {
        return false;
    }

    loop->timer_list.remove(timer);
    if(timer->periodic) {
        // Missed periods are skipped; the phase is kept.
        uint32_t elapsed = now - timer->start_time;
        if(timer->interval == 0) {
            timer->start_time = now;
        } else {
            timer->start_time += (elapsed / timer->interval) * timer->interval;
        }
        timer_list_insert(loop, timer, now);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

uint32_t event_loop_timer_time_left(const MivoEventLoop* loop, uint32_t now) {
    const MivoEventLoopTimer* timer = loop->timer_list.front();
    return timer ? timer_remaining(timer, now) : MivoWaitForever;
}

} // namespace mivo

extern "C" {

MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* loop,
                                                MivoEventLoopTimerCallback callback,
                                                MivoEventLoopTimerType type, void* context) {
    mivo_check(loop);
    mivo_check(loop->thread_id == mivo_thread_get_current_id());
    mivo_check(callback);
    mivo_check(type == MivoEventLoopTimerTypeOnce || type == MivoEventLoopTimerTypePeriodic);

    MivoEventLoopTimer* timer = mivo::event_loop_object_new<MivoEventLoopTimer>();
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MivoEventLoopTimerTypePeriodic;
    loop->timer_count++;
    return timer;
}

void mivo_event_loop_timer_free(MivoEventLoopTimer* timer) {
    timer_request(timer, MivoEventLoopTimerRequestFree);
}

void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval) {
    mivo_check(timer);
    mivo_check(timer->request != MivoEventLoopTimerRequestFree);
    timer->next_interval = interval;
    timer_request(timer, MivoEventLoopTimerRequestStart);
}

void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_check(timer->request != MivoEventLoopTimerRequestFree);
    timer->next_interval = timer->interval;
    timer_request(timer, MivoEventLoopTimerRequestStart);
}

void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer) {
    timer_request(timer, MivoEventLoopTimerRequestStop);
}

uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    return timer_remaining(timer, mivo_get_tick());
}

uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    return timer->interval;
}

bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    // A queued request counts at once: a start made in this pass is stopped
    // by a stop made later in the same pass, even before the loop applied it.
    switch(timer->request) {
        case MivoEventLoopTimerRequestStart:
            return true;
        case MivoEventLoopTimerRequestStop:
        case MivoEventLoopTimerRequestFree:
            return false;
        default:
            return timer->active;
    }
}

} // extern "C"
