/**
 * @file status_bar_wifi.cpp
 * The Wi-Fi indicator follows the Wi-Fi service's state cell.
 */
#include "core/record.h"
#include "core/state.h"
#include "status_bar_i.h"
#include "wifi/wifi.h"

namespace {

// On the thread that changed the state: only queues it.
void status_bar_wifi_state_callback(const void* value, void* context) {
    status_bar_post_wifi_state(static_cast<StatusBar*>(context),
                               static_cast<uint8_t>(static_cast<const WifiInfo*>(value)->state));
}

} // namespace

extern "C" void status_bar_wifi_subscribe(StatusBar* status_bar) {
    auto* wifi = mivo::record_open(records::wifi);
    mivo_state_subscribe(wifi_get_state(wifi), status_bar_wifi_state_callback, status_bar);
}
