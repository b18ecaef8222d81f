/**
 * @file status_bar_wifi_none.cpp
 * A build without the Wi-Fi service: the Wi-Fi indicator stays hidden, as
 * it does until the first Wi-Fi state arrives.
 */
#include "status_bar_i.h"

extern "C" void status_bar_wifi_subscribe(StatusBar* status_bar) {
    (void)status_bar;
}
