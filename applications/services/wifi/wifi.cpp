/**
 * @file wifi.cpp
 * The Wi-Fi service's blocking calls: one request at a time, handed to the
 * service thread, which completes it.
 */
#include "wifi_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <cstring>

// Turns each scan, connect or disconnect into a WifiMessage and hands it to the service's event
// loop through wifi_request, which returns the resulting status. Reads of the current state bypass
// that path and go straight to the state cell, so they do not queue behind a running request.
#define TAG "WifiApi"

namespace {

// The service reports through a pointer to this function's local status, so the frame must outlive
// the request. Starting at WifiStatusError makes a request that ends without a written status
// count as failed.
WifiStatus wifi_request(Wifi* wifi, WifiMessage& message) {
    mivo_check(wifi != nullptr);
    WifiStatus status = WifiStatusError;
    message.status = &status;
    mivo::api_call(message.lock, [&] {
        // Guards the single api_message slot. Nothing here gives the semaphore back, not even
        // after the event is set.
        mivo_check(mivo_semaphore_acquire(wifi->api_semaphore, MivoWaitForever) == MivoStatusOk);
        // Copied before the event is raised, so the service thread finds a complete request.
        // Pointers inside it still refer to the caller's memory.
        wifi->api_message = message;
        mivo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    });
    return status;
}

} // namespace

extern "C" {

WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count) {
    WifiMessage message{};
    message.request_type = WifiRequestTypeScan;
    message.scan_results = results;
    message.scan_count = count;
    message.scan_max_count = max_count;
    return wifi_request(wifi, message);
}

WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials,
                        const WifiIpConfig* ip_config) {
    mivo_check(credentials != nullptr && ip_config != nullptr);
    WifiMessage message{};
    message.request_type = WifiRequestTypeConnect;
    message.credentials = *credentials;
    // Ends the copy even if the caller filled the whole field: 33 bytes of SSID and 63 of
    // passphrase remain usable.
    message.credentials.ssid[WIFI_SSID_SIZE - 1] = '\0';
    message.credentials.passphrase[WIFI_PASSPHRASE_SIZE - 1] = '\0';
    message.ip_config = *ip_config;
    return wifi_request(wifi, message);
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    WifiMessage message{};
    message.request_type = WifiRequestTypeDisconnect;
    return wifi_request(wifi, message);
}

WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    mivo_check(wifi != nullptr && info != nullptr);
    mivo_state_get(wifi->state, info);
    return WifiStatusOk;
}

MivoState* wifi_get_state(Wifi* wifi) {
    mivo_check(wifi != nullptr);
    return wifi->state;
}

bool wifi_is_connected(void) {
    auto* wifi = mivo::record_open(records::wifi);
    WifiInfo info{};
    const WifiStatus status = wifi_get_info(wifi, &info);
    // Closed before the status is looked at, so both return paths leave the record closed.
    mivo_record_close(RECORD_WIFI);
    if(status != WifiStatusOk) {
        MIVO_LOG_D(TAG, "Failed to get Wifi info: %d", static_cast<int>(status));
        return false;
    }
    // Reconnecting counts as not connected.
    const bool connected = info.state == WifiStateConnected;
    MIVO_LOG_D(TAG, "%s", connected ? "Wifi is connected" : "Wifi is not connected");
    return connected;
}

} // extern "C"
