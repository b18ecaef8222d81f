/*
 * Polls the Wi-Fi service in a loop, reduces its state to link up or down, and passes changes to a
 * registered callback. The loop's thread and the callers share the state and callback under one
 * mutex, which stays held while the callback runs. Allocation starts the thread; the memory is
 * released by the stopped thread's state callback, not by the free function.
 */
#include "wifi_poller.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/thread.h"
#include "wifi/wifi.h"

#define TAG "WifiPoller"

namespace {

constexpr uint32_t kPollMs = 2000;
constexpr uint32_t kMutexWaitMs = 1000;
constexpr uint32_t kStackBytes = 2048;
constexpr uint32_t WifiPollerFlagStop = 1;

} // namespace

// mutex guards callback, cb_context and state; thread and mutex are set before the thread starts.
struct WifiPoller {
    MivoThread* thread;
    MivoMutex* mutex;
    WifiPollerCallback callback;
    void* cb_context;
    WifiPollerState state;
};

namespace {

// Waiting longer than kMutexWaitMs fails the check, so a callback, which runs with this lock held,
// must return quickly.
void wifi_poller_lock(WifiPoller* poller) {
    mivo_check(mivo_mutex_acquire(poller->mutex, kMutexWaitMs) == MivoStatusOk);
}

void wifi_poller_unlock(WifiPoller* poller) {
    mivo_check(mivo_mutex_release(poller->mutex) == MivoStatusOk);
}

void wifi_poller_poll(WifiPoller* poller, Wifi* wifi) {
    WifiInfo info = {};
    WifiStatus status = wifi_get_info(wifi, &info);
    // A failed query keeps the last known state and is not reported as a lost link.
    if(status != WifiStatusOk) {
        MIVO_LOG_E(TAG, "wifi_get_info_failed: %d", static_cast<int>(status));
        return;
    }
    WifiPollerState state =
        info.state == WifiStateConnected ? WifiPollerStateLinkUp : WifiPollerStateLinkDown;
    wifi_poller_lock(poller);
    if(state != poller->state) {
        poller->state = state;
        if(poller->callback != nullptr)
            poller->callback(poller->cb_context, state);
    }
    wifi_poller_unlock(poller);
}

int32_t wifi_poller_thread(void* context) {
    auto* poller = static_cast<WifiPoller*>(context);
    auto* wifi = mivo::record_open(records::wifi);
    while(true) {
        wifi_poller_poll(poller, wifi);
        uint32_t flags = mivo_thread_flags_wait(WifiPollerFlagStop, MivoFlagWaitAny, kPollMs);
        // A result with MivoFlagError set is not read as flags, even if its lowest bit matches the
        // stop flag; the loop polls again.
        if((flags & MivoFlagError) == 0 && (flags & WifiPollerFlagStop) != 0)
            break;
    }
    mivo_record_close(RECORD_WIFI);
    return 0;
}

// Runs once the thread's task is gone: the poller is released here.
void wifi_poller_thread_state(MivoThread* thread, MivoThreadState state, void* context) {
    if(state != MivoThreadStateStopped)
        return;
    auto* poller = static_cast<WifiPoller*>(context);
    mivo_mutex_free(poller->mutex);
    memmgr_free(poller);
    mivo_thread_free(thread);
}

} // namespace

extern "C" {

WifiPoller* wifi_poller_alloc(void) {
    auto* poller = static_cast<WifiPoller*>(memmgr_calloc(1, sizeof(WifiPoller)));
    mivo_check(poller != nullptr);
    poller->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    poller->state = WifiPollerStateLinkDown;
    poller->thread =
        mivo_thread_alloc_ex("SettingsWifiPoller", kStackBytes, wifi_poller_thread, poller);
    mivo_thread_set_state_callback(poller->thread, wifi_poller_thread_state);
    mivo_thread_set_state_context(poller->thread, poller);
    mivo_thread_start(poller->thread);
    return poller;
}

// The poller may be gone as soon as the flag is set, so callers must not use it afterwards. A poll
// under way can still run the callback unless it was cleared first.
void wifi_poller_free(WifiPoller* poller) {
    mivo_check(poller != nullptr);
    mivo_thread_flags_set(mivo_thread_get_id(poller->thread), WifiPollerFlagStop);
}

void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context) {
    mivo_check(poller != nullptr);
    mivo_check(callback != nullptr || context == nullptr);
    wifi_poller_lock(poller);
    poller->callback = callback;
    poller->cb_context = context;
    // Here the callback runs on the caller's thread; a link that is down is not reported.
    if(callback != nullptr && poller->state == WifiPollerStateLinkUp)
        callback(context, poller->state);
    wifi_poller_unlock(poller);
}

WifiPollerState wifi_poller_get_state(WifiPoller* poller) {
    mivo_check(poller != nullptr);
    wifi_poller_lock(poller);
    WifiPollerState state = poller->state;
    wifi_poller_unlock(poller);
    return state;
}

} // extern "C"
