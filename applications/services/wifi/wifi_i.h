/**
 * @file wifi_i.h
 * The Wi-Fi service's object and its pure parts: the channel-1 payloads,
 * the request admission table, the state transitions and the settings
 * file's text.
 */
#pragma once

#include <stddef.h>

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "intercom/intercom.h"
#include "lwip/netif.h"
#include "wifi.h"

#include <atomic>

#define WIFI_REQUEST_SIZE 100U
#define WIFI_RESPONSE_SIZE 1016U
#define WIFI_RESPONSE_QUEUE_SIZE 3U
#define WIFI_SCAN_COUNT_OFFSET 1012U
#define WIFI_FRAME_MAX 1019U
#define WIFI_MTU 1005U
#define WIFI_DHCP_TIMEOUT_MS 30000U
#define WIFI_INIT_DELAY_MS 250U
/** A frame the link does not take in this time is dropped, never waited
 *  for: the IP stack's worker sends it, and the USB network shares it. */
#define WIFI_FRAME_SEND_TIMEOUT_MS 200U
#define WIFI_SETTINGS_PATH "/data/settings.json"
#define WIFI_EVENT_REQUEST (1U << 0)

typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
    WifiRequestTypeMax = 5,
} WifiRequestType;

/** Type of an unsolicited link report on channel 1. */
#define WIFI_RESPONSE_LINK_REPORT 4U

typedef enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendState;

typedef struct {
    uint8_t state;
    uint8_t bssid[6];
    int32_t rssi;
    uint16_t channel;
} WifiBackendInfo;

typedef struct {
    uint8_t request_type;
    WifiStatus* status;
    WifiScanResult* scan_results;
    uint8_t* scan_count;
    uint8_t scan_max_count;
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    MivoApiLock lock; /**< none for a request nobody waits for */
} WifiMessage;

struct Wifi {
    MivoEventLoop* event_loop;
    MivoMessageQueue* response_queue;
    MivoSemaphore* api_semaphore;
    MivoSemaphore* dhcp_semaphore;
    MivoState* state;
    Intercom* intercom;
    struct netif netif;
    bool netif_added;
    bool in_progress;
    WifiMessage api_message;
    uint8_t request[WIFI_REQUEST_SIZE];
    std::atomic<uint32_t> frames_dropped;
};

/** The status a request gets in this state (WifiStatusOk: allowed). */
WifiStatus wifi_request_admission(uint8_t request_type, WifiState state);

/** Fills the 100-byte request: the type, and for Connect the credentials;
 *  other bytes keep what the buffer held. */
void wifi_request_build(uint8_t request[WIFI_REQUEST_SIZE], uint8_t request_type,
                        const WifiCredentials* credentials);

/** Copies the scan results of a response: min(max_count, the response's
 *  count, WIFI_SCAN_MAX); returns the number copied. */
uint8_t wifi_scan_copy(const uint8_t response[WIFI_RESPONSE_SIZE], WifiScanResult* results,
                       uint8_t max_count);

/** Reads a link report's body (at offset 4 of the response). */
WifiBackendInfo wifi_backend_info_parse(const uint8_t response[WIFI_RESPONSE_SIZE]);

/** Whether the table allows the transition. */
bool wifi_state_transition_allowed(WifiState from, WifiState to);
/** Applies a transition to info, or halts with its message. */
void wifi_info_transition(WifiInfo* info, WifiState to, const WifiCredentials* credentials,
                          const WifiIpConfig* ip_config);

/** Hex digits of the longest sealed passphrase and its end: 63 bytes of
 *  text, the nonce and the tag. */
#define WIFI_SEALED_PASSPHRASE_TEXT_SIZE ((WIFI_PASSPHRASE_SIZE - 1U + 28U) * 2U + 1U)

/** The passphrase as the settings file holds it. */
typedef struct {
    /** "psk_sealed": the sealed passphrase as hex in `sealed`. Otherwise a
     *  passphrase is the clear "psk" an older firmware wrote. */
    bool is_sealed;
    char sealed[WIFI_SEALED_PASSPHRASE_TEXT_SIZE];
} WifiStoredPassphrase;

/** The settings file's text (formatted JSON); the caller frees it with
 *  cJSON_free. The passphrase goes in only sealed, as "psk_sealed" (hex,
 *  written for a network that is not open). */
char* wifi_settings_format(const WifiSettings* settings, const char* sealed_passphrase);
/** false (and the defaults in settings) when the text is not valid. A
 *  sealed passphrase comes out in `stored` (the settings' passphrase stays
 *  empty), a clear one from before in the settings. */
bool wifi_settings_parse(const char* text, size_t size, WifiSettings* settings,
                         WifiStoredPassphrase* stored);

/** Settings file on the storage: load false when missing or invalid, or
 *  when its passphrase does not open with this chip's key (logged; the
 *  network counts as not configured). A clear passphrase from before is
 *  sealed in the file on load. */
bool wifi_settings_load(WifiSettings* settings);
bool wifi_settings_save(const WifiSettings* settings);
