/**
 * @file ble_http_repeater.cpp
 * The hooks of the repeater that carries HTTP between a BLE peer on Nordic
 * UART and the local web server: created with the service, run while BLE
 * is enabled. Relaying itself comes with the web server's API.
 */
#include "ble_i.h"

#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "network.h"

#define TAG "BleHttp"

namespace {

constexpr uint32_t kRepeaterLockTimeoutMs = 100;

MivoMutex* repeater_lock = nullptr;
bool repeater_running = false;

} // namespace

extern "C" {

void ble_http_repeater_init(Ble* ble) {
    MIVO_UNUSED(ble);
    repeater_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    // The repeater talks to the local server: wait for the IP stack.
    (void)mivo_record_open(RECORD_NETWORK);
}

void ble_http_repeater_start(Ble* ble) {
    MIVO_UNUSED(ble);
    if(mivo_mutex_acquire(repeater_lock, kRepeaterLockTimeoutMs) != MivoStatusOk)
        return;
    if(!repeater_running) {
        MIVO_LOG_D(TAG, "Start ble repeater");
        repeater_running = true;
    }
    mivo_mutex_release(repeater_lock);
}

void ble_http_repeater_stop(Ble* ble) {
    MIVO_UNUSED(ble);
    if(mivo_mutex_acquire(repeater_lock, kRepeaterLockTimeoutMs) != MivoStatusOk)
        return;
    if(repeater_running) {
        MIVO_LOG_D(TAG, "Stop ble repeater");
        repeater_running = false;
    }
    mivo_mutex_release(repeater_lock);
}

} // extern "C"
