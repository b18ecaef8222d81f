// The status bar service's object and the seam to the Wi-Fi service.
#pragma once

#include <stdint.h>

#include "audio/audio.h"
#include "core/event_loop.h"
#include "core/pubsub.h"
#include "gui/gui.h"
#include "power/power.h"
#include "status_bar/status_bar.h"
#include "status_bar/status_bar_indicators.h"

typedef enum {
    StatusBarEventTypeWifi = 0,
} StatusBarEventType;

/** The Wi-Fi state as the Wi-Fi service numbers it (WifiState). */
typedef struct {
    uint8_t state;
} StatusBarWifiEvent;

typedef struct {
    StatusBarEventType type;
    union {
        StatusBarWifiEvent wifi;
    };
} StatusBarEvent;

typedef enum {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAnyPower = 3,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
} StatusBarUpdateEvent;

#define STATUS_BAR_EVENT_QUEUE_SIZE 16U
#define STATUS_BAR_WIDTH 12

struct StatusBar {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    Gui* gui;
    Power* power;
    Audio* audio;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
    Widget* column;
    MivoPubSubSubscription* power_subscription;
    MivoPubSubSubscription* audio_subscription;
};

#ifdef __cplusplus
extern "C" {
#endif

StatusBar* status_bar_alloc(void);

/** The indicator state for a Wi-Fi state (WifiState numbering). */
WifiStatusIndicatorState status_bar_wifi_indicator_state(uint8_t wifi_state);

/** Opens "wifi" and subscribes to its state cell, which then queues
 *  StatusBarEventTypeWifi events; without a Wi-Fi service in the build it
 *  does nothing and the indicator stays hidden. */
void status_bar_wifi_subscribe(StatusBar* status_bar);

/** Queues a Wi-Fi state, waiting for room (a failed put halts). */
void status_bar_post_wifi_state(StatusBar* status_bar, uint8_t wifi_state);

#ifdef __cplusplus
}
#endif
