/**
 * @file update_checker.cpp
 * "UpdateCheckerSrv": the schedule, the run requests by status, the hub and
 * the synchronous getters.
 */
#include "update_checker_i.h"

#include "toolbox/json_config.h"
#include "wifi/wifi.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <cstdlib>

// Runs the firmware check on a timer and on request, and answers questions about the last result.
// Timer ticks and queued messages both arrive on the service's event loop, where run_request
// starts a check or drops the request according to the status. The check itself runs on a worker
// thread, whose completion publishes an event and wakes the loop with a custom event; the loop
// then returns to idle and restarts the timer. Getters send a message holding a lock and a pointer
// to the caller's storage, and wait until the loop has filled it.
#define TAG "UpdateCheckerSvc"

namespace {

// One minute until the first attempt, and between attempts until a check has run to its end.
constexpr int32_t kRebootIntervalMs = 60000;
// 18000000 ms are 5 hours, the pause after a finished check.
constexpr int32_t kIntervalMs = 18000000;
constexpr uint32_t kCustomEventCheckDone = 1;

// The event lives in this stack frame, so its address is good only until the publish returns.
void publish(UpdateChecker* checker, UpdateCheckerEventType type) {
    UpdateCheckerEvent event = {type};
    mivo_pubsub_publish(checker->event_pubsub, &event);
}

// Called on the loop thread by the timer and by the message handler alike. Only a request that
// finds the status idle can start a check; in the other states it is used up by a reset or a log
// line.
void run_request(UpdateChecker* checker) {
    switch(checker->status) {
        case UpdateCheckerStatusIdle:
            checker->status = UpdateCheckerStatusCheckWifi;
            if(wifi_is_connected()) {
                MIVO_LOG_I(TAG, "Update started");
                // Set before the worker starts, because check_done may write the error status from
                // the worker thread before check_update_start returns.
                checker->status = UpdateCheckerStatusInProgress;
                if(!check_update_start(checker->check_update))
                    MIVO_LOG_W(TAG, "Update in progress...");
            } else {
                // Back to idle with the timer untouched, so the next tick tries again: after a
                // minute with the default start-up interval.
                checker->status = UpdateCheckerStatusIdle;
                MIVO_LOG_W(TAG, "No WiFi connection");
                publish(checker, UpdateCheckerEventNoWifiConnection);
            }
            break;
        case UpdateCheckerStatusSuccess:
            checker->status = UpdateCheckerStatusIdle;
            break;
        case UpdateCheckerStatusError:
        case UpdateCheckerStatusNotConnected:
        case UpdateCheckerStatusTimeout:
            // check_done leaves the error status until the loop handles its custom event. A
            // request that comes in between only resets it and starts no check.
            MIVO_LOG_E(TAG, "Update failed with status: %d", static_cast<int>(checker->status));
            checker->status = UpdateCheckerStatusIdle;
            break;
        case UpdateCheckerStatusInProgress:
            // The request is dropped, not remembered; the caller has to ask again after the check.
            MIVO_LOG_W(TAG, "Update in progress...");
            break;
        case UpdateCheckerStatusCheckWifi:
            MIVO_LOG_W(TAG, "Checking WiFi connection...");
            break;
    }
}

void timer_callback(void* context) {
    run_request(static_cast<UpdateChecker*>(context));
}

// On the worker thread: publish, then hand over to the service loop.
void check_done(uint32_t status, void* context) {
    auto* checker = static_cast<UpdateChecker*>(context);
    // Error is tested first, and a status with none of the three flags is published as an error
    // too, so each finished check produces one event.
    if(status & CheckUpdateStatusError) {
        MIVO_LOG_E(TAG, "Update error occurred");
        checker->status = UpdateCheckerStatusError;
        publish(checker, UpdateCheckerEventError);
    } else if(status & CheckUpdateStatusNoNewVersion) {
        MIVO_LOG_I(TAG, "No new version available");
        publish(checker, UpdateCheckerEventNoNewVersion);
    } else if(status & CheckUpdateStatusNewVersion) {
        MIVO_LOG_I(TAG, "New version available");
        publish(checker, UpdateCheckerEventNewVersion);
    } else {
        publish(checker, UpdateCheckerEventError);
    }
    // Reached from each branch, so a failed check also brings the service back to idle. Restarting
    // the timer is left to the loop thread.
    mivo_event_loop_set_custom_event(checker->event_loop, kCustomEventCheckDone);
}

void custom_event(uint32_t events, void* context) {
    auto* checker = static_cast<UpdateChecker*>(context);
    if(events & kCustomEventCheckDone) {
        MIVO_LOG_I(TAG, "Check successful");
        // Runs after failed checks as well. Only here does the timer go from the start-up interval
        // to the long one. A check asked for by hand restarts the count too: if it ends 3 hours
        // into a 5-hour pause, the next tick is due about 5 hours after that.
        checker->status = UpdateCheckerStatusIdle;
        mivo_event_loop_timer_start(checker->timer, checker->examination_interval);
    }
}

void message_callback(void* object, void* context) {
    (void)object;
    auto* checker = static_cast<UpdateChecker*>(context);
    UpdateCheckerMessage message{};
    // Takes one message per call and does not block the loop if the queue turns out to be empty.
    if(mivo_message_queue_get(checker->message_queue, &message, 0) != MivoStatusOk)
        return;
    CheckUpdate* check = checker->check_update;
    // The getters need the mutex because the worker may be replacing the strings. A check request
    // reads none of them and goes without it.
    const bool reads = message.type != UpdateCheckerMessageTypeCheckUpdate;
    if(reads)
        mivo_check(mivo_mutex_acquire(check->lock, MivoWaitForever) == MivoStatusOk);
    switch(message.type) {
        case UpdateCheckerMessageTypeCheckUpdate:
            run_request(checker);
            break;
        case UpdateCheckerMessageTypeIsNewVersion:
            *message.result =
                mivo_string_cmp(check->current_firmware_version, check->new_firmware_version) != 0;
            break;
        case UpdateCheckerMessageTypeGetCurrentVersion:
            // Writes straight into the caller's string, which stays valid because the caller waits
            // on the message's lock.
            mivo_string_set(message.string, check->current_firmware_version);
            break;
        case UpdateCheckerMessageTypeGetNewVersion:
            mivo_string_set(message.string, check->new_firmware_version);
            break;
        case UpdateCheckerMessageTypeGetNewFirmwareUrl:
            mivo_string_set(message.string, check->new_firmware_url);
            break;
        case UpdateCheckerMessageTypeGetNewFirmwareSha256:
            mivo_string_set(message.string, check->new_firmware_sha256);
            break;
        default:
            MIVO_LOG_E(TAG, "Unknown message type: %d", static_cast<int>(message.type));
            mivo_crash("Unknown message type");
    }
    if(reads)
        mivo_mutex_release(check->lock);
    // Must be the last step for a getter: once unlocked, the caller may return and its result
    // storage be gone. A check request carries no lock, as nobody waits for it.
    if(message.lock != nullptr)
        api_lock_unlock(message.lock);
}

// One key per call: a file that cannot be opened (a volume that did not
// mount) gives the defaults.
void load_config(UpdateChecker* checker) {
    int32_t value = 0;
    if(json_config_read_single_int(UPDATE_CHECKER_CONFIG_PATH, "reboot_examination_interval",
                                   &value, &kRebootIntervalMs) != JsonConfigStatusOk)
        MIVO_LOG_W(TAG, "No reboot examination interval found, using default");
    // Zero or a negative number becomes 1 ms. Without the test, -5 would turn into 4294967291 ms,
    // nearly 50 days.
    checker->reboot_examination_interval = value > 0 ? static_cast<uint32_t>(value) : 1;
    if(json_config_read_single_int(UPDATE_CHECKER_CONFIG_PATH, "examination_interval", &value,
                                   &kIntervalMs) != JsonConfigStatusOk)
        MIVO_LOG_W(TAG, "No examination interval found, using default");
    checker->examination_interval = value > 0 ? static_cast<uint32_t>(value) : 1;
    if(json_config_read_single_str(
           UPDATE_CHECKER_CONFIG_PATH, "url_directory_json", checker->check_update->json_url,
           "https://" UPDATE_SERVER_HOST "/orlume-firmware/directory.json") != JsonConfigStatusOk)
        MIVO_LOG_W(TAG, "No JSON URL found, using default");
    // A test names a server of its own; the stored URL stays as it was.
    const char* host = std::getenv(UPDATE_CHECKER_HOST_ENV);
    // Comes after the file has been read, so the environment wins. It replaces the host alone;
    // scheme and path stay fixed, and an empty variable counts as unset.
    if(host != nullptr && *host != '\0') {
        mivo_string_printf(checker->check_update->json_url,
                           "https://%s/orlume-firmware/directory.json", host);
        MIVO_LOG_I(TAG, "Update server: %s", host);
    }
    if(json_config_read_single_str(UPDATE_CHECKER_CONFIG_PATH, "current_channel",
                                   checker->check_update->channel_id,
                                   "development") != JsonConfigStatusOk)
        MIVO_LOG_W(TAG, "No channel ID found, using default");
}

// Without a lock this only queues the message. With one it returns after the loop has answered,
// which the getters rely on.
void send(UpdateChecker* checker, UpdateCheckerMessage* message) {
    mivo_check(checker != nullptr);
    mivo::api_post(checker->message_queue, *message, message->lock);
}

// Shared by the four string getters; out must be an allocated string. Not for use on the service's
// own loop thread, which would wait for an answer that only it can give.
void get_string(UpdateChecker* checker, UpdateCheckerMessageType type, MivoString* out) {
    mivo_check(out != nullptr);
    UpdateCheckerMessage message = {type, api_lock_alloc_locked(), nullptr, out};
    send(checker, &message);
}

} // namespace

UpdateChecker* update_checker_alloc(void) {
    UpdateChecker* checker = mivo_new<UpdateChecker>();
    checker->status = UpdateCheckerStatusIdle;
    checker->check_update = check_update_alloc();
    // Set before the timer can start a first check, so that its end is reported.
    checker->check_update->callback_done = check_done;
    checker->check_update->callback_context = checker;
    checker->event_loop = mivo_event_loop_alloc();
    checker->message_queue = mivo_message_queue_alloc(8, sizeof(UpdateCheckerMessage));
    checker->timer = mivo_event_loop_timer_alloc(checker->event_loop, timer_callback,
                                                 MivoEventLoopTimerTypePeriodic, checker);
    mivo_event_loop_subscribe_message_queue(checker->event_loop, checker->message_queue,
                                            MivoEventLoopEventIn, message_callback, checker);
    mivo_event_loop_set_custom_event_callback(checker->event_loop, custom_event, checker);
    // Needs check_update, whose URL and channel strings it fills, and must precede the timer
    // start, which uses the interval it reads.
    load_config(checker);
    mivo_event_loop_timer_start(checker->timer, checker->reboot_examination_interval);
    checker->event_pubsub = mivo_pubsub_alloc();
    // The record comes last, so whoever opens it finds the queue and the hub in place.
    mivo_record_create(RECORD_UPDATE_CHECKER, checker);
    return checker;
}

void update_checker_free(UpdateChecker* checker) {
    // The record is withdrawn first, so that no new user finds the checker while its parts are
    // taken down.
    mivo_record_destroy(RECORD_UPDATE_CHECKER);
    mivo_event_loop_timer_stop(checker->timer);
    mivo_event_loop_timer_free(checker->timer);
    // The loop must stop watching the queue before the queue is freed.
    mivo_event_loop_unsubscribe(checker->event_loop, checker->message_queue);
    mivo_message_queue_free(checker->message_queue);
    mivo_pubsub_free(checker->event_pubsub);
    check_update_free(checker->check_update);
    mivo_event_loop_free(checker->event_loop);
    mivo_delete(checker);
}

extern "C" {

int32_t update_checker_srv(void* context) {
    (void)context;
    UpdateChecker* checker = update_checker_alloc();
    MIVO_LOG_I(TAG, "Service started");
    // Blocks for the life of the service; timer, messages and custom events are handled from
    // inside this call.
    mivo_event_loop_run(checker->event_loop);
    return 0;
}

void update_checker_check_update(UpdateChecker* checker) {
    UpdateCheckerMessage message = {UpdateCheckerMessageTypeCheckUpdate, nullptr, nullptr, nullptr};
    send(checker, &message);
}

bool update_checker_is_new_version(UpdateChecker* checker) {
    bool result = false;
    // The message points at result on this stack, so send must not return before the loop has
    // written it.
    UpdateCheckerMessage message = {UpdateCheckerMessageTypeIsNewVersion, api_lock_alloc_locked(),
                                    &result, nullptr};
    send(checker, &message);
    return result;
}

void update_checker_get_current_version(UpdateChecker* checker, MivoString* out) {
    get_string(checker, UpdateCheckerMessageTypeGetCurrentVersion, out);
}

void update_checker_get_new_version(UpdateChecker* checker, MivoString* out) {
    get_string(checker, UpdateCheckerMessageTypeGetNewVersion, out);
}

void update_checker_get_new_firmware_url(UpdateChecker* checker, MivoString* out) {
    get_string(checker, UpdateCheckerMessageTypeGetNewFirmwareUrl, out);
}

void update_checker_get_new_firmware_sha256(UpdateChecker* checker, MivoString* out) {
    get_string(checker, UpdateCheckerMessageTypeGetNewFirmwareSha256, out);
}

MivoPubSub* update_checker_get_pubsub(UpdateChecker* checker) {
    // Read directly, without a message: the pointer is set before the record exists and does not
    // change until the checker is freed.
    return checker->event_pubsub;
}

} // extern "C"
