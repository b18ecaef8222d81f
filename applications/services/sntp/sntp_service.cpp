/**
 * @file sntp_service.cpp
 * "SntpSrv": the schedule (boot delay, background and retry intervals) and
 * the worker "SntpTimeUpdate" that asks the server and sets the RTC.
 */
#include "sntp_i.h"

#include "network.h"
#include "wifi/wifi.h"

#include "datetime/datetime.h"
#include "mivo_hal_rtc.h"
#include "mongoose.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "core/thread.h"

#include <cinttypes>
#include <cstdio>

#define TAG "SntpSvc"
#define WORKER_TAG "SntpTimeUpdate"

namespace {

constexpr uint32_t kWorkerStack = 2048;
// Compared directly with a difference of ticks, so it counts on one tick per millisecond.
constexpr uint32_t kDeadlineMs = 30000;

typedef enum {
    SntpTimeUpdateStatusNone = 0,
    SntpTimeUpdateStatusOk = 1,
    SntpTimeUpdateStatusError = 2,
    SntpTimeUpdateStatusTimeout = 3,
} SntpTimeUpdateStatus;

// Lives on the worker's stack and is reached by the handler through fn_data. The handler runs
// inside mg_mgr_poll on that same thread, so the fields need no lock.
struct SntpTimeUpdateContext {
    int32_t timezone_offset;
    SntpTimeUpdateStatus update_status;
    bool is_update_in_progress;
};

struct WorkerArgs {
    Sntp* sntp;
};

// Records the outcome in the context and leaves the end of the wait to the close event. An answer
// only marks the connection as closing; Mongoose then delivers MG_EV_CLOSE from a later step of
// its polling.
void sntp_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* ctx = static_cast<SntpTimeUpdateContext*>(c->fn_data);
    if(ev == MG_EV_SNTP_TIME) {
        // A time the RTC refuses set nothing: a failure, retried as one.
        ctx->update_status = sntp_adjust_rtc(*static_cast<int64_t*>(ev_data), ctx->timezone_offset)
                                 ? SntpTimeUpdateStatusOk
                                 : SntpTimeUpdateStatusError;
        c->is_closing = 1;
    } else if(ev == MG_EV_ERROR) {
        MIVO_LOG_E(WORKER_TAG, "SNTP error: %s", static_cast<const char*>(ev_data));
        ctx->update_status = SntpTimeUpdateStatusError;
    } else if(ev == MG_EV_CLOSE) {
        // The only event that ends the worker's loop. A close with neither answer nor error before
        // it leaves the status at None, which the worker reports as a failure.
        ctx->is_update_in_progress = false;
    }
}

// Runs one update from start to finish on its own thread, so the blocking polls don't hold up the
// service's loop. Each outcome leads to the same cleanup and to exactly one custom event.
int32_t sntp_time_update_worker(void* context) {
    Sntp* sntp = static_cast<WorkerArgs*>(context)->sntp;
    SntpSettings settings{};
    // Goes through the service's message queue like any client, which works because this is not
    // the service's thread.
    sntp_get_settings(sntp, &settings);
    SntpTimeUpdateContext ctx = {settings.timezone_offset, SntpTimeUpdateStatusNone, true};
    MIVO_LOG_D(WORKER_TAG, "Start");
    mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c =
        mg_sntp_connect(&mgr, settings.server_address, sntp_event_handler, &ctx);
    // Without a connection no close event will come, so the flag is cleared here; otherwise the
    // loop below would not end.
    if(c == nullptr) {
        ctx.update_status = SntpTimeUpdateStatusError;
        ctx.is_update_in_progress = false;
    }
    // Elapsed ticks as an unsigned difference: right across the tick's wrap.
    const uint32_t started = mivo_get_tick();
    bool timed_out = false;
    while(ctx.is_update_in_progress) {
        // Returns after at most about a second without traffic, so the deadline is noticed up to
        // roughly that much late.
        mg_mgr_poll(&mgr, 1000);
        // An answer taken already stands, set or refused: its connection
        // closes in the next round, which may come after the deadline.
        if(!timed_out && ctx.update_status == SntpTimeUpdateStatusNone &&
           mivo_get_tick() - started > kDeadlineMs) {
            MIVO_LOG_W(WORKER_TAG, "SNTP update timeout");
            ctx.update_status = SntpTimeUpdateStatusTimeout;
            timed_out = true;
            // Closing is only requested here. The loop keeps polling until the close event
            // arrives, and timed_out keeps this step from being repeated.
            for(struct mg_connection* conn = mgr.conns; conn != nullptr; conn = conn->next)
                conn->is_closing = 1;
        }
    }
    // The manager goes first, while the thread's network setup and the context its handlers use
    // still exist.
    mg_mgr_free(&mgr);
    network_deinit_current_thread();
    mivo_record_close(RECORD_NETWORK);
    // The worker only posts the outcome. The timer, the ongoing flag and the state are changed on
    // the loop's thread, in sntp_custom_event.
    mivo_event_loop_set_custom_event(sntp->event_loop, ctx.update_status == SntpTimeUpdateStatusOk
                                                           ? SntpCustomEventUpdateSuccess
                                                           : SntpCustomEventUpdateError);
    MIVO_LOG_D(WORKER_TAG, "Stopping thread");
    return 0;
}

// Frees the arguments and the thread object only at the stopped state, because the worker can't
// release its own thread while it is still running.
void worker_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    if(state == MivoThreadStateStopped) {
        MIVO_LOG_D(WORKER_TAG, "Stop");
        mivo_delete(static_cast<WorkerArgs*>(context));
        mivo_thread_free(thread);
    }
}

// Starts an update unless one is under way; a tick that comes meanwhile is dropped, not queued.
// Without Wi-Fi nothing counts as a failure: state and period stay, so with a boot delay of 300 s
// the periodic timer simply tries again 300 s later.
void sntp_timer_callback(void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    if(sntp->is_time_update_ongoing)
        return;
    if(!wifi_is_connected()) {
        MIVO_LOG_D(TAG, "Wifi is not connected");
        return;
    }
    MIVO_LOG_D(TAG, "Wifi is connected");
    sntp->is_time_update_ongoing = true;
    MIVO_LOG_D(TAG, "Starting thread");
    WorkerArgs* args = mivo_new<WorkerArgs>(WorkerArgs{sntp});
    MivoThread* worker =
        mivo_thread_alloc_ex(WORKER_TAG, kWorkerStack, sntp_time_update_worker, args);
    mivo_thread_set_state_callback(worker, worker_state_callback);
    mivo_thread_set_state_context(worker, args);
    mivo_thread_start(worker);
}

// The longest valid interval, 172800 s, gives 172800000 ms, which fits in 32 bits.
void sntp_restart_timer(Sntp* sntp, uint32_t seconds) {
    mivo_event_loop_timer_start(sntp->timer, seconds * 1000U);
}

// Ends an update on the loop's thread. The timer is restarted only when the state changes: a first
// success after boot replaces the boot delay with the background interval, while a repeated
// success leaves the periodic timer running.
void sntp_custom_event(uint32_t events, void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    if(events & SntpCustomEventUpdateSuccess) {
        MIVO_LOG_I(TAG, "SNTP time update successful");
        sntp->is_time_update_ongoing = false;
        // The service may have been switched off while the worker ran; without this test a late
        // result would start the stopped timer again.
        if(sntp->settings.is_enabled && sntp->state.load() != SntpStateInSync) {
            sntp_restart_timer(sntp, sntp->settings.background_sync_interval);
            sntp->state.store(SntpStateInSync);
        }
    }
    if(events & SntpCustomEventUpdateError) {
        MIVO_LOG_E(TAG, "SNTP time update failed");
        sntp->is_time_update_ongoing = false;
        if(sntp->settings.is_enabled && sntp->state.load() != SntpStateRetry) {
            sntp_restart_timer(sntp, sntp->settings.retry_sync_interval);
            sntp->state.store(SntpStateRetry);
        }
    }
}

// Takes the same path as a timer tick, so it does nothing during an update or without Wi-Fi.
void sntp_tick_now(void* context) {
    sntp_timer_callback(context);
}

void sntp_message_callback(void* object, void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    SntpMessage message{};
    // A zero timeout keeps the loop from blocking if the queue turns out to be empty.
    if(mivo_message_queue_get(sntp->message_queue, &message, 0) != MivoStatusOk)
        return;
    if(message.type == SntpMessageTypeGetSettings) {
        *message.settings = sntp->settings;
    } else {
        // Saving and then loading makes the file decide what is in force. An invalid value, such
        // as a boot_delay of 30, is skipped by the save, so the load brings back the stored one
        // and the call can still succeed.
        bool ok = sntp_settings_save(message.settings);
        ok = ok && sntp_settings_load(&sntp->settings);
        if(ok) {
            if(sntp->settings.is_enabled) {
                mivo_event_loop_pend_callback(sntp->event_loop, sntp_tick_now, sntp);
                sntp_restart_timer(sntp, sntp->settings.retry_sync_interval);
            } else {
                mivo_event_loop_timer_stop(sntp->timer);
                // Leaving the state at Retry makes the first success after a later enabling a
                // change of state, which starts the background interval.
                sntp->state.store(SntpStateRetry);
            }
        }
        if(message.result != nullptr)
            *message.result = ok;
    }
    // Must come last: once released, the caller may return, and the result and settings pointers
    // lead into its stack frame.
    if(message.lock != nullptr)
        api_lock_unlock(message.lock);
}

} // namespace

// The RTC is given local time; the UTC form serves the log alone. With 1700000000000 ms and an
// offset of 240, the seconds are 1700000000 and the RTC gets 1700014400.
bool sntp_adjust_rtc(int64_t epoch_ms, int32_t timezone_offset) {
    const int64_t seconds = epoch_ms / 1000;
    DateTime before{};
    // Read before the clock is set, so the adjustment logged below shows how far off it was; a
    // positive figure means it was behind.
    mivo_hal_rtc_get_datetime(&before);
    DateTime utc{};
    datetime_timestamp_to_datetime(static_cast<uint32_t>(seconds), &utc);
    DateTime local{};
    const int64_t local_seconds = seconds + static_cast<int64_t>(timezone_offset) * 60;
    datetime_timestamp_to_datetime(static_cast<uint32_t>(local_seconds), &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(utc.year), static_cast<unsigned>(utc.month),
                  static_cast<unsigned>(utc.day), static_cast<unsigned>(utc.hour),
                  static_cast<unsigned>(utc.minute), static_cast<unsigned>(utc.second));
    if(!mivo_hal_rtc_set_datetime(&local)) {
        MIVO_LOG_E(WORKER_TAG, "RTC refused the time: %s UTC", text);
        return false;
    }
    // The milliseconds are only logged, as the RTC is set from whole seconds: a remainder of 45
    // prints as .045.
    MIVO_LOG_I(WORKER_TAG, "Exact UTC time: %s.%03d", text, static_cast<int>(epoch_ms % 1000));
    MIVO_LOG_I(WORKER_TAG, "Time adjustment from RTC: %+d seconds",
               static_cast<int>(local_seconds -
                                static_cast<int64_t>(datetime_datetime_to_timestamp(&before))));
    return true;
}

Sntp* sntp_alloc(void) {
    Sntp* sntp = mivo_new<Sntp>();
    sntp->state.store(SntpStateBoot);
    sntp->event_loop = mivo_event_loop_alloc();
    sntp->message_queue = mivo_message_queue_alloc(4, sizeof(SntpMessage));
    sntp->timer = mivo_event_loop_timer_alloc(sntp->event_loop, sntp_timer_callback,
                                              MivoEventLoopTimerTypePeriodic, sntp);
    mivo_event_loop_subscribe_message_queue(sntp->event_loop, sntp->message_queue,
                                            MivoEventLoopEventIn, sntp_message_callback, sntp);
    mivo_event_loop_set_custom_event_callback(sntp->event_loop, sntp_custom_event, sntp);
    // Defaults go in first because a load that can't open the file leaves the struct untouched.
    sntp_settings_default(&sntp->settings);
    sntp_settings_load(&sntp->settings);
    if(sntp->settings.is_enabled)
        sntp_restart_timer(sntp, sntp->settings.boot_delay);
    return sntp;
}

// Takes things down in reverse: the timer and queue are detached from the loop before they are
// freed, and the loop goes after both.
void sntp_free(Sntp* sntp) {
    mivo_event_loop_timer_stop(sntp->timer);
    mivo_event_loop_unsubscribe(sntp->event_loop, sntp->message_queue);
    mivo_event_loop_timer_free(sntp->timer);
    mivo_message_queue_free(sntp->message_queue);
    mivo_event_loop_free(sntp->event_loop);
    mivo_delete(sntp);
}

extern "C" int32_t sntp_srv(void* context) {
    (void)context;
    Sntp* sntp = sntp_alloc();
    // Published only once the object is complete, since clients may post as soon as the record
    // exists. The queue holds their messages until the loop runs.
    mivo_record_create(RECORD_SNTP, sntp);
    MIVO_LOG_I(TAG, "Service started");
    mivo_event_loop_run(sntp->event_loop);
    return 0;
}
