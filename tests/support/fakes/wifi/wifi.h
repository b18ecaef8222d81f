/**
 * @file wifi.h
 * The Wi-Fi service's state-cell interface as tests use it while the
 * service itself is not part of the build: the same names and types.
 */
#pragma once

#include <stdint.h>

#include "core/state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

typedef enum : uint8_t {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
    WifiStateMax = 6,
} WifiState;

/** The state cell's value (only the state is read by these tests). */
typedef struct {
    WifiState state;
} WifiInfo;

typedef struct Wifi Wifi;

MivoState* wifi_get_state(Wifi* wifi);

#ifdef __cplusplus
}
#endif
