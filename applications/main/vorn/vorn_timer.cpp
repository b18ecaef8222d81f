/*
 * Runs the focus-timer countdown on a thread of its own, built around an event loop. The public
 * functions pack their arguments into a message and block until that thread has run the matching
 * handler from the table, so timing fields are changed on one thread and need no mutex. Start,
 * Skip and an expired countdown lead to vorn_timer_next_state, which picks the next state, loads
 * its time and reports through the callback. The state tells which interval is current and
 * timer_running whether it is active; a state other than Idle with timer_running false is paused
 * or waiting.
 */
#include "vorn_timer_i.h"

#include <cstring>

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"

#define TAG "VornTimer"

namespace {

// Bounds for the remaining time after an add-time request: 300 s to 86400 s.
constexpr uint32_t kAddTimeMinS = 5 * 60;
constexpr uint32_t kAddTimeMaxS = 24 * 60 * 60;
// An Infinite interval has no countdown to extend, so adding time gives it this fixed 300 s,
// however many minutes were asked for.
constexpr uint32_t kInfiniteOverrideS = 5 * 60;

constexpr const char* kModeNames[VornTimerModeMax] = {"Off", "Simple", "Interval"};
constexpr const char* kStateNames[VornTimerStateMax] = {"Idle", "Work", "Rest"};

const char* vorn_timer_get_mode_name(VornTimerMode mode) {
    mivo_check(mode < VornTimerModeMax);
    return kModeNames[mode];
}

// Minutes come from a settings file that nobody range-checks: saturate
// instead of letting 60 x minutes wrap into a short interval.
uint32_t vorn_timer_minutes_to_s(uint32_t minutes) {
    // 71582788 minutes give 4294967280 s and still fit; one minute more gives 4294967340, which 32
    // bits would wrap to 44 s.
    const uint64_t seconds = uint64_t{minutes} * 60U;
    return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

// Without a callback the event is dropped, not kept for one registered later.
void vorn_timer_report(VornTimer* timer, const VornTimerEvent* event) {
    if(timer->callback) {
        timer->callback(event, timer->callback_context);
    }
}

void vorn_timer_report_tick(VornTimer* timer) {
    VornTimerEvent event;
    std::memset(&event, 0, sizeof(event));
    event.type = VornTimerEventTypeTick;
    event.time = timer->time;
    vorn_timer_report(timer, &event);
}

void vorn_timer_report_mode_changed(VornTimer* timer) {
    MIVO_LOG_D(TAG, "Mode changed: %s", vorn_timer_get_mode_name(timer->mode));
    VornTimerEvent event;
    std::memset(&event, 0, sizeof(event));
    event.type = VornTimerEventTypeModeChanged;
    event.mode = timer->mode;
    vorn_timer_report(timer, &event);
}

void vorn_timer_report_state_changed(VornTimer* timer) {
    MIVO_LOG_D(TAG, "State changed: %s", vorn_timer_get_state_name(timer->state));
    VornTimerEvent event;
    std::memset(&event, 0, sizeof(event));
    event.type = VornTimerEventTypeStateChanged;
    event.state = timer->state;
    vorn_timer_report(timer, &event);
}

// Runs after the state has moved on, so the log line names the state being entered, not the
// interval that ended.
void vorn_timer_report_interval_ended(VornTimer* timer) {
    MIVO_LOG_D(TAG, "Interval ended: %s", vorn_timer_get_state_name(timer->state));
    VornTimerEvent event;
    std::memset(&event, 0, sizeof(event));
    event.type = VornTimerEventTypeIntervalEnded;
    event.is_force_ended = timer->next_state_forced;
    vorn_timer_report(timer, &event);
}

// Starting the loop timer re-arms its period from now, so the first tick
// after a start, resume or time change comes one full second later.
void vorn_timer_start_timer(VornTimer* timer) {
    if(timer->mode != VornTimerModeInfinite) {
        mivo_event_loop_timer_start(timer->timer, VORN_TIMER_TICK_PERIOD_MS);
    } else {
        // An Infinite interval has no countdown, also when it follows a
        // Simple one whose timer was still armed.
        mivo_event_loop_timer_stop(timer->timer);
    }
    // Also true for Infinite, where no loop timer is armed: the interval still counts as running,
    // so Toggle can pause it and Skip can end it.
    timer->timer_running = true;
}

// State, time and cycle count stay untouched, which is what lets a pause be resumed later.
void vorn_timer_stop_timer(VornTimer* timer) {
    mivo_event_loop_timer_stop(timer->timer);
    timer->timer_running = false;
}

bool vorn_timer_state_fits_mode(VornTimerState state, VornTimerMode mode) {
    return state != VornTimerStateRest || mode == VornTimerModeInterval;
}

// Leaves the current state and sets up its successor. With a cycle_count of 3 the sequence is
// Work, Rest, Work, Rest, Work, Idle: cycles_done becomes 1, 2 and 3 as work intervals end, and 3
// < 3 fails, so no rest follows the last one. Start and Skip pass forced as true, which makes the
// next interval run at once even without autostart.
void vorn_timer_next_state(VornTimer* timer, bool forced) {
    MIVO_LOG_I(TAG, "Current state: %s", vorn_timer_get_state_name(timer->state));

    // The count must be updated before the switch below compares it. It is cleared when a sequence
    // begins, not when it ends, so a finished Interval sequence can still be read as 3 of 3.
    if(timer->state == VornTimerStateIdle || timer->mode != VornTimerModeInterval) {
        timer->cycles_done = 0;
    } else if(timer->state == VornTimerStateWork) {
        timer->cycles_done++;
    }

    VornTimerState next;
    switch(timer->state) {
        case VornTimerStateIdle:
            next = VornTimerStateWork;
            break;
        case VornTimerStateWork:
            // A cycle_count of 0 or 1 gives a single work interval, since the count is already 1
            // here.
            next = (timer->mode == VornTimerModeInterval &&
                    timer->cycles_done < timer->config.cycle_count)
                       ? VornTimerStateRest
                       : VornTimerStateIdle;
            break;
        case VornTimerStateRest:
            next = VornTimerStateWork;
            break;
        default:
            mivo_crash(nullptr);
    }

    // Both fields are set before any report, because the report functions read them from the
    // timer.
    timer->state = next;
    timer->next_state_forced = forced;

    // The sequence is over. The callback gets an interval-ended event but no state change to Idle,
    // and the time keeps its last values: 0 remaining after a countdown, whatever was left after a
    // Skip.
    if(next == VornTimerStateIdle) {
        vorn_timer_stop_timer(timer);
        vorn_timer_report_interval_ended(timer);
        return;
    }

    timer->time.elapsed_s = 0;
    if(next == VornTimerStateRest) {
        timer->time.remain_s = vorn_timer_minutes_to_s(timer->config.rest_time_mn);
    } else if(timer->mode == VornTimerModeInterval) {
        timer->time.remain_s = vorn_timer_minutes_to_s(timer->config.work_time_mn);
    } else {
        timer->time.remain_s = vorn_timer_minutes_to_s(timer->config.time_mn);
    }

    // The closing tick report carries the full time, so a display need not wait a second for its
    // first value.
    if(timer->config.enable_autostart || forced) {
        vorn_timer_start_timer(timer);
        vorn_timer_report_state_changed(timer);
        vorn_timer_report_tick(timer);
    } else {
        // The new interval waits with its full time until a Start.
        vorn_timer_stop_timer(timer);
        vorn_timer_report_interval_ended(timer);
    }
}

// Zero is tested before subtracting, so the tick that reaches 0 is reported and the state changes
// one period later: an interval of 1200 s moves on at its 1201st tick.
void vorn_timer_tick(void* context) {
    mivo_check(context);
    VornTimer* timer = static_cast<VornTimer*>(context);

    const uint32_t remain = timer->time.remain_s;
    if(remain == 0) {
        vorn_timer_next_state(timer, false);
        return;
    }

    // Demo mode takes large steps that shrink towards the end: 300 s runs 240, 180, 120, 60, 30,
    // 15, 10, 5 and then down by single seconds, 13 ticks in all. No step exceeds the remaining
    // time, so the unsigned subtraction cannot wrap.
    uint32_t step = 1;
    if(timer->config.enable_demo_mode) {
        if(remain > 60) {
            step = 60;
        } else if(remain > 30) {
            step = 30;
        } else if(remain > 15) {
            step = 15;
        } else if(remain > 5) {
            step = 5;
        }
    }
    timer->time.remain_s -= step;
    timer->time.elapsed_s += step;
    vorn_timer_report_tick(timer);
}

void vorn_timer_handle_start(VornTimer* timer, VornTimerMessageData* data) {
    MIVO_UNUSED(data);
    MIVO_LOG_I(TAG, "Starting");

    const VornTimerMode previous = timer->mode;
    // A configured mode takes effect here, not when it is stored. The previous one is kept to
    // detect a sequence begun under another mode.
    timer->mode = timer->config.mode;
    vorn_timer_report_mode_changed(timer);

    // A sequence waiting (paused, or after an interval ended) in one mode is
    // not continued in another: the new mode begins from its first work
    // interval. A running interval keeps its time unless it is a Rest,
    // which only exists in Interval mode.
    if(timer->state != VornTimerStateIdle && timer->mode != previous &&
       (!timer->timer_running || !vorn_timer_state_fits_mode(timer->state, timer->mode))) {
        MIVO_LOG_I(TAG, "Mode differs from the waiting sequence, starting over");
        vorn_timer_stop_timer(timer);
        // Idle sends the code below into vorn_timer_next_state, which clears the cycle count and
        // loads a full work interval.
        timer->state = VornTimerStateIdle;
    }

    // An interval that is already running comes this way too: its remaining time is kept, but the
    // current second begins again.
    if(timer->state != VornTimerStateIdle) {
        vorn_timer_start_timer(timer);
        vorn_timer_report_state_changed(timer);
        vorn_timer_report_tick(timer);
        MIVO_LOG_I(TAG, "Resumed");
    } else {
        vorn_timer_next_state(timer, true);
        MIVO_LOG_I(TAG, "Started");
    }
}

// Sends no event, and leaves the time and cycle count at their last values until the next Start
// resets them.
void vorn_timer_handle_stop(VornTimer* timer, VornTimerMessageData* data) {
    MIVO_UNUSED(data);
    vorn_timer_stop_timer(timer);
    timer->state = VornTimerStateIdle;
    MIVO_LOG_I(TAG, "Stopped");
}

// In the get requests the data pointers refer to the waiting caller's memory, which stays valid
// until its lock is released.
void vorn_timer_handle_get_config(VornTimer* timer, VornTimerMessageData* data) {
    *data->config_out = timer->config;
}

// Interval lengths, cycle count and autostart are read at the next transition and the demo flag at
// the next tick, so edits to them reach a sequence already under way.
void vorn_timer_handle_set_config(VornTimer* timer, VornTimerMessageData* data) {
    timer->config = *data->config_in;
}

void vorn_timer_handle_get_state(VornTimer* timer, VornTimerMessageData* data) {
    *data->state = timer->state;
}

void vorn_timer_handle_get_time(VornTimer* timer, VornTimerMessageData* data) {
    *data->time = timer->time;
}

void vorn_timer_handle_get_cycles(VornTimer* timer, VornTimerMessageData* data) {
    data->cycles->done_count = timer->cycles_done;
    // Read from the configuration, so an edited cycle count shows at once, even in mid-sequence.
    data->cycles->total_count = timer->config.cycle_count;
}

void vorn_timer_handle_set_callback(VornTimer* timer, VornTimerMessageData* data) {
    // The info struct lives on the requester's stack, so its members are copied rather than its
    // address.
    timer->callback = data->callback_info->callback;
    timer->callback_context = data->callback_info->context;
}

// Moves the remaining time to a multiple of the step instead of plainly adding. With 1190 s left,
// plus 5 minutes gives 1200 and minus 5 gives 900; from exactly 1200 s the results are 1500 and
// 900.
void vorn_timer_handle_add_time(VornTimer* timer, VornTimerMessageData* data) {
    const int32_t minutes = data->add_time_mn;
    // A paused or waiting interval keeps its time; no step is no change
    // (and would divide by zero below).
    if(!timer->timer_running || minutes == 0) {
        return;
    }

    if(timer->mode == VornTimerModeInfinite) {
        if(minutes < 0) {
            return;
        }
        // Must precede vorn_timer_start_timer, which arms the countdown by this mode. config.mode
        // is not changed, so the next Start goes back to the configured one.
        timer->mode = VornTimerModeSimple;
        timer->time.remain_s = kInfiniteOverrideS;
        timer->time.elapsed_s = 0;
        vorn_timer_start_timer(timer);
        vorn_timer_report_mode_changed(timer);
        vorn_timer_report_state_changed(timer);
        vorn_timer_report_tick(timer);
        MIVO_LOG_I(TAG, "Interval override");
        return;
    }

    // 64-bit so that any minute count is safe; the result is clamped anyway.
    const int64_t step = int64_t{minutes} * 60;
    const int64_t remain = timer->time.remain_s;
    // Below 300 s a removal must do nothing: the lower clamp would otherwise lengthen the
    // interval, turning 200 s into 300.
    if(step < 0 && remain < kAddTimeMinS) {
        return;
    }
    const int64_t magnitude = step < 0 ? -step : step;
    const int64_t rest = remain % magnitude;
    int64_t updated;
    if(rest == 0) {
        updated = remain + step;
    } else if(step > 0) {
        updated = remain - rest + step;
    } else {
        // Dropping the remainder is already the step down: 400 s minus 5 minutes becomes 300.
        updated = remain - rest;
    }
    if(updated < kAddTimeMinS) {
        updated = kAddTimeMinS;
    } else if(updated > kAddTimeMaxS) {
        updated = kAddTimeMaxS;
    }
    // The clamp makes the cast lossless. elapsed_s keeps its count, so the two no longer add up to
    // the configured length.
    timer->time.remain_s = static_cast<uint32_t>(updated);

    vorn_timer_start_timer(timer);
    vorn_timer_report_tick(timer);
    MIVO_LOG_I(TAG, "Interval override");
}

// Neither pausing nor resuming sends an event. Unlike Start, resuming here keeps the sequence's
// mode even if the configuration now names another.
void vorn_timer_handle_toggle(VornTimer* timer, VornTimerMessageData* data) {
    MIVO_UNUSED(data);
    if(timer->timer_running) {
        vorn_timer_stop_timer(timer);
        MIVO_LOG_I(TAG, "Paused");
    } else if(timer->state == VornTimerStateIdle) {
        // Nothing to resume; counting here would end in an unasked Start.
        MIVO_LOG_D(TAG, "Nothing to resume");
    } else {
        vorn_timer_start_timer(timer);
        MIVO_LOG_I(TAG, "Resumed");
    }
}

void vorn_timer_handle_skip(VornTimer* timer, VornTimerMessageData* data) {
    MIVO_UNUSED(data);
    if(timer->timer_running) {
        // A skipped work interval counts as a finished cycle, just like one that ran out.
        vorn_timer_next_state(timer, true);
    }
}

// Once the lock opens, the caller may return and its locals vanish, so the request's data pointers
// must not be used after this.
void vorn_timer_release_lock(void* context) {
    mivo_check(context);
    api_lock_unlock(static_cast<MivoApiLock>(context));
}

void vorn_timer_queue_callback(void* object, void* context) {
    mivo_check(context);
    VornTimer* timer = static_cast<VornTimer*>(context);
    mivo_check(object == timer->message_queue);

    VornTimerMessage message;
    // The zero timeout empties the queue without blocking the loop, which also has to serve the
    // countdown.
    while(mivo_message_queue_get(timer->message_queue, &message, 0) == MivoStatusOk) {
        // The type indexes the handler table directly, so it has to be in range first.
        mivo_check(message.type < VornTimerMessageTypeMax);
        vorn_timer_message_handlers[message.type](timer, &message.data);
        // The loop applies timer starts and stops before it runs pending
        // callbacks, so the caller is released only once the countdown is
        // armed (or stopped) as of the request, not a tick later.
        mivo_event_loop_pend_callback(timer->event_loop, vorn_timer_release_lock, message.lock);
    }
}

int32_t vorn_timer_thread(void* context) {
    mivo_check(context);
    VornTimer* timer = static_cast<VornTimer*>(context);

    timer->event_loop = mivo_event_loop_alloc();
    timer->timer = mivo_event_loop_timer_alloc(timer->event_loop, vorn_timer_tick,
                                               MivoEventLoopTimerTypePeriodic, timer);
    // The defaults are in place before the loop runs, so even the first request sees a complete
    // configuration.
    timer->config = vorn_timer_default_config;
    mivo_event_loop_subscribe_message_queue(timer->event_loop, timer->message_queue,
                                            MivoEventLoopEventIn, vorn_timer_queue_callback, timer);

    // From here on a stop request finds the loop: let alloc return.
    mivo_event_flag_set(timer->setup_lock, 1U);

    // Blocks for the engine's whole life, until vorn_timer_free stops the loop.
    mivo_event_loop_run(timer->event_loop);

    // The subscription and the timer depend on the loop, so they go before it; the queue is left
    // for vorn_timer_free.
    mivo_event_loop_unsubscribe(timer->event_loop, timer->message_queue);
    mivo_event_loop_timer_free(timer->timer);
    timer->timer = nullptr;
    mivo_event_loop_free(timer->event_loop);
    timer->event_loop = nullptr;
    return 0;
}

// Returns after the handler has run, which is why callers may place pointers to their own locals
// in data.
void vorn_timer_request(VornTimer* timer, VornTimerMessageType type, VornTimerMessageData data) {
    VornTimerMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = type;
    message.data = data;
    vorn_timer_send_message(timer, &message);
}

} // namespace

// Three work intervals of 20 minutes with two rests of 5 make 70 minutes of counting. With
// autostart off, each interval after the first waits to be started.
const VornTimerConfig vorn_timer_default_config = {
    .mode = VornTimerModeInterval,
    .time_mn = 20,
    .work_time_mn = 20,
    .rest_time_mn = 5,
    .cycle_count = 3,
    .enable_intervals = true,
    .enable_autostart = false,
    .enable_demo_mode = false,
};

// Entries are positional and must keep the order of VornTimerMessageType; a new type needs its
// handler at the same index.
const VornTimerMessageHandler vorn_timer_message_handlers[VornTimerMessageTypeMax] = {
    vorn_timer_handle_start,      vorn_timer_handle_stop,         vorn_timer_handle_get_config,
    vorn_timer_handle_set_config, vorn_timer_handle_get_state,    vorn_timer_handle_get_time,
    vorn_timer_handle_get_cycles, vorn_timer_handle_set_callback, vorn_timer_handle_add_time,
    vorn_timer_handle_toggle,     vorn_timer_handle_skip,
};

const char* vorn_timer_get_state_name(VornTimerState state) {
    mivo_check(state < VornTimerStateMax);
    return kStateNames[state];
}

// Returns the static table itself: the caller frees nothing, and there is no null entry at the
// end, so the length is VornTimerModeMax.
const char* const* vorn_timer_get_mode_names(void) {
    return kModeNames;
}

void vorn_timer_send_message(VornTimer* timer, VornTimerMessage* message) {
    mivo_check(timer);
    mivo_check(message);
    mivo::api_call(timer->message_queue, *message, message->lock);
}

VornTimer* vorn_timer_alloc(void) {
    // Zero-filled by the heap: Idle, mode Infinite, no time, no callback.
    VornTimer* timer = static_cast<VornTimer*>(memmgr_malloc(sizeof(VornTimer)));

    // The queue exists before the thread runs, so a request posted right
    // after alloc waits in it instead of finding nothing.
    timer->message_queue = mivo_message_queue_alloc(1, sizeof(VornTimerMessage));
    timer->setup_lock = mivo_event_flag_alloc();

    timer->thread = mivo_thread_alloc_ex(VORN_TIMER_THREAD_NAME, VORN_TIMER_STACK_SIZE,
                                         vorn_timer_thread, timer);
    mivo_thread_start(timer->thread);

    // vorn_timer_free needs event_loop to stop the thread, so the engine is not handed out before
    // the thread has stored it.
    mivo_check(mivo_event_flag_wait(timer->setup_lock, 1U, MivoFlagWaitAny, MivoWaitForever) == 1U);
    // The thread does not touch the flag after setting it, so it can be freed here.
    mivo_event_flag_free(timer->setup_lock);
    timer->setup_lock = nullptr;
    return timer;
}

// The order matters: stopping the loop lets the thread leave it and release loop and timer, and
// only after the join is the queue unused. No other thread may still be making requests.
void vorn_timer_free(VornTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_stop(timer->event_loop);
    mivo_thread_join(timer->thread);
    mivo_thread_free(timer->thread);
    mivo_message_queue_free(timer->message_queue);
    memmgr_free(timer);
}

// The mode, state and tick reports have already been delivered to a registered callback when this
// returns.
void vorn_timer_start(VornTimer* timer) {
    mivo_check(timer);
    vorn_timer_request(timer, VornTimerMessageTypeStart, VornTimerMessageData{});
}

void vorn_timer_stop(VornTimer* timer) {
    mivo_check(timer);
    vorn_timer_request(timer, VornTimerMessageTypeStop, VornTimerMessageData{});
}

void vorn_timer_toggle(VornTimer* timer) {
    mivo_check(timer);
    vorn_timer_request(timer, VornTimerMessageTypeToggle, VornTimerMessageData{});
}

void vorn_timer_skip(VornTimer* timer) {
    mivo_check(timer);
    vorn_timer_request(timer, VornTimerMessageTypeSkip, VornTimerMessageData{});
}

void vorn_timer_add_time(VornTimer* timer, int32_t add_time_mn) {
    mivo_check(timer);
    VornTimerMessageData data{};
    data.add_time_mn = add_time_mn;
    vorn_timer_request(timer, VornTimerMessageTypeAddTime, data);
}

// The result is a snapshot; the engine may move on right after the request is handled.
VornTimerState vorn_timer_get_state(VornTimer* timer) {
    mivo_check(timer);
    VornTimerState state = VornTimerStateIdle;
    VornTimerMessageData data{};
    data.state = &state;
    vorn_timer_request(timer, VornTimerMessageTypeGetState, data);
    return state;
}

void vorn_timer_get_time(VornTimer* timer, VornTimerTime* time) {
    mivo_check(timer);
    mivo_check(time);
    VornTimerMessageData data{};
    data.time = time;
    vorn_timer_request(timer, VornTimerMessageTypeGetTime, data);
}

void vorn_timer_get_cycles(VornTimer* timer, VornTimerCycles* cycles) {
    mivo_check(timer);
    mivo_check(cycles);
    VornTimerMessageData data{};
    data.cycles = cycles;
    vorn_timer_request(timer, VornTimerMessageTypeGetCycles, data);
}

void vorn_timer_get_config(VornTimer* timer, VornTimerConfig* config) {
    mivo_check(timer);
    mivo_check(config);
    VornTimerMessageData data{};
    data.config_out = config;
    vorn_timer_request(timer, VornTimerMessageTypeGetConfig, data);
}

void vorn_timer_set_config(VornTimer* timer, const VornTimerConfig* config) {
    mivo_check(timer);
    mivo_check(config);
    // The mode later indexes the name table, so a bad value halts here in the caller instead of in
    // the engine thread at the next Start.
    mivo_check(config->mode < VornTimerModeMax);
    VornTimerMessageData data{};
    data.config_in = config;
    vorn_timer_request(timer, VornTimerMessageTypeSetConfig, data);
}

// Reports come from the thread that handles this request, so once it returns the former callback
// is no longer called and its context may be released.
void vorn_timer_set_callback(VornTimer* timer, VornTimerCallback callback, void* context) {
    mivo_check(timer);
    const VornTimerCallbackInfo info = {callback, context};
    VornTimerMessageData data{};
    data.callback_info = &info;
    vorn_timer_request(timer, VornTimerMessageTypeSetCallback, data);
}
