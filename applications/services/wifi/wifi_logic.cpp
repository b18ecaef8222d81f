/**
 * @file wifi_logic.cpp
 * The pure parts of the Wi-Fi service: admission of requests, payloads,
 * state transitions and the settings file's text.
 */
#include "wifi_i.h"

#include "core/check.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Decides whether a request may run in the current state, lays out and reads the co-processor's
// payloads, applies state changes to a WifiInfo and converts settings to and from JSON. The
// functions keep no state between calls and work on the caller's buffers. The settings writer and
// reader share this name table, whose index is the WifiSecurityMode value; reordering it would
// change the meaning of saved files. The reader accepts the shape the writer produces, plus a
// clear "psk".
const char* const kSecurityNames[] = {"open",           "wpa",  "wpa2",           "wep",
                                      "wpa_wpa2_mixed", "wpa3", "wpa3_transition"};
// Doubles as the "not found" result of the name search in parse_into.
constexpr size_t kSecurityNameCount = sizeof(kSecurityNames) / sizeof(kSecurityNames[0]);

// Indexed by the state being left, so the order must follow WifiStateValue.
const char* const kTransitionErrors[WifiStateMax] = {
    "Invalid transition from WifiStateUnknown",
    "Invalid transition from WifiStateDisconnected",
    "Invalid transition from WifiStateConnected",
    "Invalid transition from WifiStateConnecting",
    "Invalid transition from WifiStateDisconnecting",
    "Invalid transition from WifiStateReconnecting",
};

// Zeroing also sets the state to WifiStateUnknown, so the caller must store the real state
// afterwards. The RSSI becomes -99 because 0 would read as a very strong signal.
void info_reset(WifiInfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->rssi = -99;
}

// False if the key is missing, is not a string or is not exactly four numbers of 0 to 255. As the
// numbers are stored one by one, out can be half filled on failure; wifi_settings_parse wipes it.
bool read_address(const cJSON* object, const char* key, uint8_t out[4]) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsString(item))
        return false;
    unsigned parts[4];
    char tail = 0;
    if(std::sscanf(item->valuestring, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                   &tail) != 4)
        return false;
    for(int i = 0; i < 4; ++i) {
        if(parts[i] > 255)
            return false;
        out[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

void add_address(cJSON* object, const char* key, const uint8_t in[4]) {
    char text[16];
    std::snprintf(text, sizeof(text), "%hhu.%hhu.%hhu.%hhu", in[0], in[1], in[2], in[3]);
    cJSON_AddStringToObject(object, key, text);
}

// The text belongs to the JSON tree and dies with cJSON_Delete, so parse_into copies what it
// keeps. Null covers both a missing key and a value of another type.
const char* text_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Fills the output as it goes and may return false with part of it written. It relies on
// wifi_settings_parse to zero both structures before the call and to wipe them after a failure.
bool parse_into(const cJSON* root, WifiSettings* settings, WifiStoredPassphrase* stored) {
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
    // Only version 0 is read, the number wifi_settings_format writes.
    if(!cJSON_IsNumber(version) || version->valuedouble != 0)
        return false;
    const cJSON* credentials = cJSON_GetObjectItemCaseSensitive(root, "credentials");
    const cJSON* ip = cJSON_GetObjectItemCaseSensitive(root, "ip");
    if(!cJSON_IsObject(credentials) || !cJSON_IsObject(ip))
        return false;
    const char* ssid = text_of(credentials, "ssid");
    const char* security = text_of(credentials, "security");
    if(ssid == nullptr || security == nullptr)
        return false;
    size_t mode = 0;
    while(mode < kSecurityNameCount && strcasecmp(security, kSecurityNames[mode]) != 0)
        ++mode;
    if(mode == kSecurityNameCount)
        return false;
    WifiCredentials& c = settings->credentials;
    // Copies at most 33 bytes; the terminator is the last byte of the field, zeroed beforehand. A
    // longer SSID in the file is cut.
    std::strncpy(c.ssid, ssid, WIFI_SSID_SIZE - 1);
    c.security_mode = static_cast<WifiSecurityMode>(mode);
    // An open network needs no passphrase, and any passphrase keys present are ignored.
    if(mode != WifiSecurityModeOpen) {
        const char* sealed = text_of(credentials, "psk_sealed");
        const char* psk = text_of(credentials, "psk");
        // The sealed form wins if both keys are present, and the clear one is then not read.
        if(sealed != nullptr) {
            // The buffer holds (63 + 28) * 2 + 1 = 183 bytes, so 182 hex digits fit and 183 are
            // refused. This check is what keeps the strcpy below in bounds; whether the text is
            // hex is not tested here.
            if(std::strlen(sealed) >= sizeof(stored->sealed))
                return false;
            stored->is_sealed = true;
            std::strcpy(stored->sealed, sealed);
        } else if(psk != nullptr) {
            // Here is_sealed stays false, which tells the caller that the passphrase came in
            // clear.
            std::strncpy(c.passphrase, psk, WIFI_PASSPHRASE_SIZE - 1);
        } else {
            return false;
        }
    }
    const char* type = text_of(ip, "type");
    const char* mgmt = text_of(ip, "mgmt");
    if(type == nullptr || mgmt == nullptr)
        return false;
    WifiIpConfig& config = settings->ip_config;
    if(std::strcmp(type, "v4") == 0)
        config.type = WifiIpTypeV4;
    else if(std::strcmp(type, "v6") == 0)
        config.type = WifiIpTypeV6;
    else
        return false;
    if(std::strcmp(mgmt, "static") == 0)
        config.mgmt = WifiIpManagementStatic;
    else if(std::strcmp(mgmt, "dhcp") == 0)
        config.mgmt = WifiIpManagementDynamic;
    else
        return false;
    // Addresses are required only for static IPv4. For the other combinations they stay zero, even
    // if the file has a "settings" object.
    if(config.mgmt == WifiIpManagementStatic && config.type == WifiIpTypeV4) {
        const cJSON* addresses = cJSON_GetObjectItemCaseSensitive(ip, "settings");
        if(!cJSON_IsObject(addresses) || !read_address(addresses, "address", config.ip4.address) ||
           !read_address(addresses, "netmask", config.ip4.mask) ||
           !read_address(addresses, "gateway", config.ip4.gateway))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

const char* wifi_status_name(WifiStatus status) {
    static const char* const names[] = {"ok",
                                        "error",
                                        "timeout",
                                        "already connected",
                                        "already disconnected",
                                        "scan not possible",
                                        "access point not found",
                                        "authentication failed"};
    // The status is a plain byte, so a value outside the enum can arrive: 8 and above give
    // "unknown" instead of reading past the table.
    return status < sizeof(names) / sizeof(names[0]) ? names[status] : "unknown";
}

const char* wifi_state_name(WifiState state) {
    static const char* const names[] = {"unknown",    "disconnected",  "connected",
                                        "connecting", "disconnecting", "reconnecting"};
    return state < WifiStateMax ? names[state] : "invalid";
}

} // extern "C"

// Scan and Connect start only from Disconnected, so their refusal also covers states the status
// name does not suggest: Connect during Connecting, or before Init is done, gets
// WifiStatusAlreadyConnected. Disconnect is admitted while Reconnecting too, which lets a client
// give up on a lost link.
WifiStatus wifi_request_admission(uint8_t request_type, WifiState state) {
    switch(request_type) {
        case WifiRequestTypeInit:
            return state == WifiStateUnknown ? WifiStatusOk : WifiStatusError;
        case WifiRequestTypeScan:
            return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusScanNotPossible;
        case WifiRequestTypeConnect:
            return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusAlreadyConnected;
        case WifiRequestTypeDisconnect:
            return state == WifiStateConnected || state == WifiStateReconnecting
                       ? WifiStatusOk
                       : WifiStatusAlreadyDisconnected;
        case WifiRequestTypeBackendInfo:
            return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusOk
                                                                                 : WifiStatusError;
        default:
            return WifiStatusError;
    }
}

void wifi_request_build(uint8_t request[WIFI_REQUEST_SIZE], uint8_t request_type,
                        const WifiCredentials* credentials) {
    // One type byte and 99 bytes of credentials fill the 100-byte request exactly, so a larger
    // struct would overrun it.
    static_assert(sizeof(WifiCredentials) == 99, "the wire layout of a Connect request");
    request[0] = request_type;
    if(request_type == WifiRequestTypeConnect && credentials != nullptr)
        std::memcpy(request + 1, credentials, sizeof(WifiCredentials));
}

// With a reported count of 200, a max_count of 10 gives 10 and a max_count of 255 gives 28. If
// results is null nothing is copied, but the limited count is still returned.
uint8_t wifi_scan_copy(const uint8_t response[WIFI_RESPONSE_SIZE], WifiScanResult* results,
                       uint8_t max_count) {
    static_assert(sizeof(WifiScanResult) == 36, "the wire layout of a scan result");
    // The 28 slots of 36 bytes start at offset 4 and end at 4 + 1008 = 1012, just where the count
    // byte sits.
    static_assert(4 + WIFI_SCAN_MAX * sizeof(WifiScanResult) == WIFI_SCAN_COUNT_OFFSET);
    // The count comes from the peer: never past the 28 slots the response holds.
    uint8_t count = response[WIFI_SCAN_COUNT_OFFSET];
    if(count > max_count)
        count = max_count;
    if(count > WIFI_SCAN_MAX)
        count = WIFI_SCAN_MAX;
    if(results != nullptr)
        std::memcpy(results, response + 4, count * sizeof(WifiScanResult));
    return count;
}

// The fields are copied one by one from fixed offsets: state at 0, BSSID at 1 to 6, RSSI at 8 and
// channel at 12. Byte 7 is skipped as padding before the 4-byte RSSI. Using memcpy avoids
// unaligned reads, and numbers are taken in the processor's own byte order.
WifiBackendInfo wifi_backend_info_parse(const uint8_t response[WIFI_RESPONSE_SIZE]) {
    WifiBackendInfo info{};
    const uint8_t* body = response + 4;
    info.state = body[0];
    std::memcpy(info.bssid, body + 1, 6);
    std::memcpy(&info.rssi, body + 8, 4);
    std::memcpy(&info.channel, body + 12, 2);
    return info;
}

// Staying in the same state is not a transition: Connected to Connected is refused. A caller
// handling repeated reports must compare states first, because wifi_info_transition halts on a
// refusal.
bool wifi_state_transition_allowed(WifiState from, WifiState to) {
    switch(from) {
        case WifiStateUnknown:
            return to == WifiStateDisconnected;
        case WifiStateDisconnected:
            return to == WifiStateConnecting;
        case WifiStateConnecting:
            return to == WifiStateConnected || to == WifiStateDisconnected;
        case WifiStateConnected:
            return to == WifiStateDisconnecting || to == WifiStateReconnecting;
        case WifiStateDisconnecting:
            return to == WifiStateDisconnected;
        case WifiStateReconnecting:
            return to == WifiStateDisconnected || to == WifiStateConnected ||
                   to == WifiStateDisconnecting;
        default:
            return false;
    }
}

void wifi_info_transition(WifiInfo* info, WifiState to, const WifiCredentials* credentials,
                          const WifiIpConfig* ip_config) {
    const WifiState from = info->state;
    // Must come first, since the value indexes kTransitionErrors below.
    if(from >= WifiStateMax)
        mivo_crash("Invalid WifiState value");
    if(!wifi_state_transition_allowed(from, to))
        mivo_crash(kTransitionErrors[from]);
    // Leaving a link, or the first step out of Unknown, clears the old network's data. A failed
    // attempt skips this, as Connecting is entered only from Disconnected and the network fields
    // are filled only on success.
    if(to == WifiStateDisconnected && from != WifiStateConnecting)
        info_reset(info);
    if(from == WifiStateConnecting && to == WifiStateConnected) {
        mivo_check(credentials != nullptr && ip_config != nullptr);
        std::memcpy(info->ssid, credentials->ssid, WIFI_SSID_SIZE);
        info->ssid[WIFI_SSID_SIZE - 1] = '\0';
        info->security_mode = credentials->security_mode;
        info->ip_config = *ip_config;
    } else if(from == WifiStateReconnecting && to == WifiStateConnected) {
        mivo_check(ip_config != nullptr);
        info->ip_config = *ip_config;
    }
    // Stored last, because info_reset above would set it back to Unknown.
    info->state = to;
}

char* wifi_settings_format(const WifiSettings* settings, const char* sealed_passphrase) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "version", 0);
    cJSON* credentials = cJSON_AddObjectToObject(root, "credentials");
    // The bounded copy into a zeroed buffer gives cJSON a terminated string even if the settings'
    // field has no terminator.
    char ssid[WIFI_SSID_SIZE] = {};
    std::memcpy(ssid, settings->credentials.ssid,
                strnlen(settings->credentials.ssid, WIFI_SSID_SIZE - 1));
    cJSON_AddStringToObject(credentials, "ssid", ssid);
    const WifiSecurityMode mode = settings->credentials.security_mode;
    // The passphrase never goes into the file in clear.
    if(mode != WifiSecurityModeOpen)
        cJSON_AddStringToObject(credentials, "psk_sealed",
                                sealed_passphrase != nullptr ? sealed_passphrase : "");
    cJSON_AddStringToObject(credentials, "security",
                            mode < kSecurityNameCount ? kSecurityNames[mode] : "open");
    cJSON* ip = cJSON_AddObjectToObject(root, "ip");
    const WifiIpConfig& config = settings->ip_config;
    cJSON_AddStringToObject(ip, "type", config.type == WifiIpTypeV6 ? "v6" : "v4");
    cJSON_AddStringToObject(ip, "mgmt", config.mgmt == WifiIpManagementDynamic ? "dhcp" : "static");
    // The same condition makes parse_into demand this object, so the two must change together.
    if(config.mgmt == WifiIpManagementStatic && config.type == WifiIpTypeV4) {
        cJSON* addresses = cJSON_AddObjectToObject(ip, "settings");
        add_address(addresses, "address", config.ip4.address);
        add_address(addresses, "netmask", config.ip4.mask);
        add_address(addresses, "gateway", config.ip4.gateway);
    }
    // The printed text is a separate allocation and survives deletion of the tree. It is null if
    // printing fails, so the caller has to check it.
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

bool wifi_settings_parse(const char* text, size_t size, WifiSettings* settings,
                         WifiStoredPassphrase* stored) {
    // Cleared before the first return, so even a null or empty text leaves defined defaults: an
    // open network with an empty SSID.
    std::memset(settings, 0, sizeof(*settings));
    std::memset(stored, 0, sizeof(*stored));
    if(text == nullptr || size == 0)
        return false;
    // Bounded by size, so the text needs no terminator.
    cJSON* root = cJSON_ParseWithLength(text, size);
    const bool ok = root != nullptr && parse_into(root, settings, stored);
    // Everything needed has been copied out by now, and a null root is accepted.
    cJSON_Delete(root);
    // Wipes what parse_into stored before it failed, such as an SSID followed by a bad "ip"
    // object, so no half-read network gets out.
    if(!ok) {
        std::memset(settings, 0, sizeof(*settings));
        std::memset(stored, 0, sizeof(*stored));
    }
    return ok;
}
