/**
 * @file wifi.h
 * The Wi-Fi service: the radio co-processor is the station, this service
 * drives it over intercom channel 1 and makes its link the IP interface
 * "WL" over channel 2. Clients open the record "wifi"; the blocking calls
 * run one at a time.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/state.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

typedef enum {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
    WifiStateMax = 6,
} WifiStateValue;
typedef uint8_t WifiState;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
} WifiSecurityModeValue;
typedef uint8_t WifiSecurityMode;

typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
} WifiStatusValue;
typedef uint8_t WifiStatus;

typedef enum {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

#define WIFI_SSID_SIZE 34U
#define WIFI_PASSPHRASE_SIZE 64U
#define WIFI_SCAN_MAX 28U

/** Addresses in network order: the first byte is the first number. */
typedef struct {
    uint8_t address[4];
    uint8_t gateway[4];
    uint8_t mask[4];
} WifiIpv4Settings;

typedef struct {
    uint8_t local[16];
} WifiIpv6Settings;

typedef struct {
    uint8_t mgmt; /**< WifiIpManagement */
    uint8_t type; /**< WifiIpType */
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

/** Also the wire layout of a Connect request (99 bytes). */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettings;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[6];
    int32_t rssi;
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;

/** Wire layout of one scan result (36 bytes). */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi;
} WifiScanResult;

typedef struct Wifi Wifi;

/** Service entry ("WifiSrv"); never returns. */
int32_t wifi_srv(void* context);

/** Blocking; at most max_count results are copied and count set. */
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count);
/** Blocking; returns once the address is configured or the attempt failed. */
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials,
                        const WifiIpConfig* ip_config);
WifiStatus wifi_disconnect(Wifi* wifi);
/** Copies the current WifiInfo; always WifiStatusOk. */
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
/** The cell holding the WifiInfo, for subscribing to changes. */
MivoState* wifi_get_state(Wifi* wifi);
/** Opens the record for the moment: whether the station is connected. */
bool wifi_is_connected(void);

/** Text of a status ("ok", "timeout", ...). */
const char* wifi_status_name(WifiStatus status);
const char* wifi_state_name(WifiState state);

/** The command line's "wifi". */
typedef struct PipeSide PipeSide;
typedef struct MivoString MivoString;
void wifi_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Wifi> wifi{RECORD_WIFI};
} // namespace records
#endif
