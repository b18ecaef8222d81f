// Wi-Fi module of the API: scan, connect, disconnect and status.
#include "http_api_network_i.h"

#include "wifi/wifi.h"

#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

// Answers the four Wi-Fi requests by parsing input, making one call to the Wi-Fi service and
// turning the result into JSON. http_api_wifi_callback hands the rest of the path to a list of
// handlers built by http_api_wifi_alloc, and the matching handler refuses any path that goes on
// further. Each handler opens the Wi-Fi record, makes its call, closes the record and only then
// replies. Failures go through one table that maps a WifiStatus to an HTTP code and text, while
// connect reports parsing errors with its own text. No Wi-Fi state is kept between requests.
#define TAG "HttpWiFi"

namespace {

// Sizes the result array and is also the capacity passed to wifi_scan, so the two cannot drift
// apart.
constexpr uint8_t kScanMax = 20;

struct ApiModuleCtx {
    HttpHandlersList handlers;
};

struct ApiWifiResponseData {
    int code;
    const char* message;
};

// Indexed directly by WifiStatus, so the rows must stay in the order of that enumeration. A new
// status needs its row at the same position. Only a row with code 200 leads to the plain OK reply.
const ApiWifiResponseData wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Command timed out"},
    {400, "Already connected"},
    {400, "Already disconnected"},
    {400, "Scan not possible when connected"},
    {400, "Access point not found"},
    {400, "Authentication failed"},
};

const char* const wifi_state[] = {"unknown",    "disconnected",  "connected",
                                  "connecting", "disconnecting", "reconnecting"};
// Read in both directions: mode to name in replies, and name to mode when connecting. Changing the
// order or a spelling therefore changes what clients may send as well as what they receive.
const char* const security_modes[] = {"Open",     "WPA",  "WPA2",      "WEP",
                                      "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported"};
const char* const wifi_ip_method[] = {"static", "dhcp"};
const char* const wifi_ip_type[] = {"ipv4", "ipv6"};

// N is deduced from the table, so the bound follows its length. The cast makes a negative value
// huge, which also ends as "unknown". With the two entries of wifi_ip_type, value 1 gives "ipv6"
// and value 2 gives "unknown".
template <typename T, size_t N> const char* name_of(const char* const (&table)[N], T value) {
    return static_cast<size_t>(value) < N ? table[value] : "unknown";
}

ApiWifiResponseData api_wifi_get_response_data_from_status(WifiStatus status) {
    // The table has eight rows, so a status of 8 or more is replaced by WifiStatusError before it
    // is used as an index.
    if(status >= sizeof(wifi_response_data) / sizeof(wifi_response_data[0])) {
        MIVO_LOG_W(TAG, "Unknown wifi status: %d, return generic error", status);
        status = WifiStatusError;
    }
    return wifi_response_data[status];
}

void reply_status(struct mg_connection* c, WifiStatus status) {
    const ApiWifiResponseData data = api_wifi_get_response_data_from_status(status);
    if(data.code == 200)
        http_reply_ok(c);
    else
        http_reply_error(c, data.code, data.message);
}

// Takes ownership of root and frees the whole tree, so callers must not touch it afterwards. If
// printing fails for lack of memory, the reply is still sent, with an empty body.
void reply_json(struct mg_connection* c, cJSON* root) {
    char* text = cJSON_Print(root);
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s", text != nullptr ? text : "");
    cJSON_free(text);
    cJSON_Delete(root);
}

// Every call needs a matching mivo_record_close(RECORD_WIFI), which the handlers make right after
// their service call and before looking at the status, so that error paths release the record too.
Wifi* open_wifi() {
    return mivo::record_open(records::wifi);
}

} // namespace

// The full text takes 18 bytes: six pairs of digits, five colons and the terminator. A smaller
// size cuts the text short but still terminates it.
void api_wifi_format_bssid(const uint8_t* bssid, char* out, size_t size) {
    std::snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", bssid[0], bssid[1], bssid[2],
                  bssid[3], bssid[4], bssid[5]);
}

// Replaces the contents of out. IPv4 is written as dotted decimal, and any other type is read as
// IPv6.
void api_wifi_print_ip_address(std::string* out, const WifiIpConfig* config) {
    char text[64];
    if(config->type == WifiIpTypeV4) {
        const uint8_t* a = config->ip4.address;
        std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        out->assign(text);
        return;
    }
    out->clear();
    // Each round turns four bytes into two groups of 16 bits. Bytes 20 01 0D B8 become 0x20010DB8
    // and print as "2001:DB8". Zero groups are written out as "0", never shortened to "::".
    for(int word = 0; word < 4; ++word) {
        const uint8_t* b = config->ip6.local + word * 4;
        // Built by shifts, the value does not depend on the byte order of the CPU. The casts keep
        // a high first byte from being shifted into the sign bit of an int.
        const uint32_t value = static_cast<uint32_t>(b[0]) << 24 |
                               static_cast<uint32_t>(b[1]) << 16 |
                               static_cast<uint32_t>(b[2]) << 8 | b[3];
        std::snprintf(text, sizeof(text), "%s%X:%X", word == 0 ? "" : ":",
                      static_cast<unsigned>(value >> 16), static_cast<unsigned>(value & 0xFFFF));
        out->append(text);
    }
}

// Looks up a key directly under the root of json. On failure value is left alone and error names
// the key. A value that is not a string is reported in the same way as an absent one.
bool api_wifi_mg_json_get_str_key(struct mg_str json, const char* key, std::string* value,
                                  std::string* error) {
    const std::string path = std::string("$.") + key;
    char* text = mg_json_get_str(json, path.c_str());
    if(text == nullptr) {
        *error = std::string("Key ") + key + " is missing";
        return false;
    }
    // The library returns a heap copy, which is released here once value holds the text.
    value->assign(text);
    mg_free(text);
    return true;
}

bool api_wifi_get_security_mode_by_name(const std::string& name, WifiSecurityMode* mode) {
    // The loop stops before "Unsupported", so a client cannot ask for that mode although replies
    // may show it. The comparison is exact and case-sensitive: "WPA2" gives 2, "wpa2" gives false.
    for(uint8_t i = 0; i < WifiSecurityModeUnsupported; ++i) {
        if(name == security_modes[i]) {
            *mode = i;
            return true;
        }
    }
    return false;
}

// Writes out only after every check has passed, so a bad address leaves it unchanged.
bool api_wifi_parse_ip_address(struct mg_str json, const char* key, uint8_t out[4],
                               std::string* error) {
    std::string text;
    if(!api_wifi_mg_json_get_str_key(json, key, &text, error))
        return false;
    struct mg_addr addr = {};
    if(!mg_aton(mg_str_n(text.data(), text.size()), &addr)) {
        *error = "Unable to parse " + text + " as a valid ip";
        return false;
    }
    // mg_aton accepts IPv6 text as well, and copying four bytes of such an address would give a
    // meaningless IPv4 one.
    if(addr.is_ip6) {
        *error = "Address " + text + " is not IPv4";
        return false;
    }
    std::memcpy(out, addr.ip, 4);
    return true;
}

bool api_wifi_parse_ip_config(struct mg_str json, WifiIpConfig* config, std::string* error) {
    // The token is a slice of the request body, not a copy. Later lookups use it as their root, so
    // "$.ip_method" is searched inside ip_config only.
    const struct mg_str object = mg_json_get_tok(json, "$.ip_config");
    if(object.len == 0 || object.buf[0] != '{') {
        *error = "ip_config is missing";
        return false;
    }
    std::string method;
    if(!api_wifi_mg_json_get_str_key(object, "ip_method", &method, error))
        return false;
    // With dhcp no address fields are needed, and any that were sent are ignored.
    if(method == "dhcp") {
        config->mgmt = WifiIpManagementDynamic;
        config->type = WifiIpTypeV4;
        return true;
    }
    if(method != "static") {
        *error = method + " is not valid ip_method";
        return false;
    }
    config->mgmt = WifiIpManagementStatic;
    std::string type;
    if(!api_wifi_mg_json_get_str_key(object, "ip_type", &type, error))
        return false;
    config->type = WifiIpTypeV4;
    // Evaluation stops at the first bad field, so error describes that one. Fields parsed before
    // it stay in config.
    return api_wifi_parse_ip_address(object, "address", config->ip4.address, error) &&
           api_wifi_parse_ip_address(object, "mask", config->ip4.mask, error) &&
           api_wifi_parse_ip_address(object, "gateway", config->ip4.gateway, error);
}

// Checks all credentials before writing either output, but parses ip_config last. A false result
// can therefore come with credentials already filled in, and callers must ignore both outputs
// then. The password key is required for every security mode, "Open" included.
bool api_wifi_connect_parse_config(const char* body, size_t length, WifiCredentials* credentials,
                                   WifiIpConfig* config, std::string* error) {
    const struct mg_str json = mg_str_n(body, length);
    std::string ssid;
    std::string password;
    std::string security;
    if(!api_wifi_mg_json_get_str_key(json, "ssid", &ssid, error) ||
       !api_wifi_mg_json_get_str_key(json, "password", &password, error) ||
       !api_wifi_mg_json_get_str_key(json, "security", &security, error))
        return false;
    // The fields keep a terminator.
    if(ssid.size() >= sizeof(credentials->ssid)) {
        *error = "ssid is too long";
        return false;
    }
    if(password.size() >= sizeof(credentials->passphrase)) {
        *error = "password is too long";
        return false;
    }
    WifiSecurityMode mode = WifiSecurityModeUnsupported;
    if(!api_wifi_get_security_mode_by_name(security, &mode)) {
        *error = security + " is not valid security mode";
        return false;
    }
    *credentials = WifiCredentials{};
    // The struct was zeroed just above and the lengths were checked to be smaller than the fields,
    // so at least one zero byte follows each copied text.
    std::memcpy(credentials->ssid, ssid.data(), ssid.size());
    std::memcpy(credentials->passphrase, password.data(), password.size());
    credentials->security_mode = mode;
    *config = WifiIpConfig{};
    return api_wifi_parse_ip_config(json, config, error);
}

namespace {

bool api_wifi_get_networks_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    // Routes match by prefix, so this is what rejects a longer path such as "networks/5".
    // Returning false means not handled; true means a reply was sent, even an error.
    if(!http_rest_is_empty(rest))
        return false;
    WifiScanResult results[kScanMax] = {};
    uint8_t count = 0;
    const WifiStatus status = wifi_scan(open_wifi(), results, &count, kScanMax);
    mivo_record_close(RECORD_WIFI);
    if(status != WifiStatusOk) {
        reply_status(c, status);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "count", count);
    cJSON* networks = cJSON_AddArrayToObject(root, "networks");
    for(uint8_t i = 0; i < count && i < kScanMax; ++i) {
        // The extra byte terminates an SSID that fills all WIFI_SSID_SIZE bytes, which cJSON would
        // otherwise read past.
        char ssid[WIFI_SSID_SIZE + 1] = {};
        std::memcpy(ssid, results[i].ssid, WIFI_SSID_SIZE);
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "ssid", ssid);
        cJSON_AddStringToObject(item, "security",
                                name_of(security_modes, results[i].security_mode));
        // The scan carries the signal's magnitude.
        cJSON_AddNumberToObject(item, "rssi", -static_cast<int>(results[i].rssi));
        // The array owns the item from here on, so deleting root in reply_json frees it.
        cJSON_AddItemToArray(networks, item);
    }
    reply_json(c, root);
    return true;
}

bool api_wifi_connect_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    WifiCredentials credentials;
    WifiIpConfig config;
    std::string error;
    // The error text may quote what the client sent; http_reply_error escapes it for JSON.
    if(!api_wifi_connect_parse_config(hm->body.buf, hm->body.len, &credentials, &config, &error)) {
        http_reply_error(c, 400, error.c_str());
        return true;
    }
    const WifiStatus status = wifi_connect(open_wifi(), &credentials, &config);
    mivo_record_close(RECORD_WIFI);
    reply_status(c, status);
    return true;
}

bool api_wifi_disconnect_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    const WifiStatus status = wifi_disconnect(open_wifi());
    mivo_record_close(RECORD_WIFI);
    reply_status(c, status);
    return true;
}

bool api_wifi_get_status_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    WifiInfo info = {};
    const WifiStatus status = wifi_get_info(open_wifi(), &info);
    mivo_record_close(RECORD_WIFI);
    if(status != WifiStatusOk) {
        reply_status(c, status);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "state", name_of(wifi_state, info.state));
    // In any other state the reply holds "state" alone, so clients must treat the remaining fields
    // as optional.
    if(info.state == WifiStateConnected) {
        char ssid[WIFI_SSID_SIZE + 1] = {};
        std::memcpy(ssid, info.ssid, WIFI_SSID_SIZE);
        char bssid[18];
        api_wifi_format_bssid(info.bssid, bssid, sizeof(bssid));
        std::string address;
        api_wifi_print_ip_address(&address, &info.ip_config);
        cJSON_AddStringToObject(root, "ssid", ssid);
        cJSON_AddStringToObject(root, "security", name_of(security_modes, info.security_mode));
        cJSON_AddStringToObject(root, "bssid", bssid);
        cJSON_AddNumberToObject(root, "channel", info.channel);
        cJSON_AddNumberToObject(root, "rssi", info.rssi);
        cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
        cJSON_AddStringToObject(ip, "ip_method", name_of(wifi_ip_method, info.ip_config.mgmt));
        cJSON_AddStringToObject(ip, "ip_type", name_of(wifi_ip_type, info.ip_config.type));
        cJSON_AddStringToObject(ip, "address", address.c_str());
    }
    reply_json(c, root);
    return true;
}

// No uri here is a prefix of another, so the order of the entries does not affect matching.
const HttpHandler handlers_wifi[] = {
    {.uri = "networks",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_wifi_get_networks_callback},
    {.uri = "connect",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_wifi_connect_callback},
    {.uri = "disconnect",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_wifi_disconnect_callback},
    {.uri = "status",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_wifi_get_status_callback},
};

} // namespace

// The returned pointer is the context that http_api_wifi_callback and http_api_wifi_free expect.
void* http_api_wifi_alloc(void) {
    ApiModuleCtx* ctx = mivo_new<ApiModuleCtx>();
    http_handler_add_table(&ctx->handlers, handlers_wifi,
                           sizeof(handlers_wifi) / sizeof(handlers_wifi[0]));
    return ctx;
}

void http_api_wifi_free(void* context) {
    ApiModuleCtx* ctx = static_cast<ApiModuleCtx*>(context);
    // The list head lives inside ctx, so the handlers must go before ctx does.
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

// False means no entry took the request, which leaves it to the caller's remaining routes.
bool http_api_wifi_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context) {
    return http_handle_request(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}
