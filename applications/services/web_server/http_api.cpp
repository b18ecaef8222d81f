// The "/api" frame: access check, version check, the API route table, the
// access settings and the routes "version", "access" and OPTIONS.
#include "http_api_network_i.h"
#include "web_server_i.h"

#include "toolbox/json_config.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/record.h"
#include "usb/usb_network.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#define TAG "HttpApi"

namespace {

constexpr const char* kAccessFile = "/data/access.json";
constexpr size_t kKeyMin = 4;
constexpr size_t kKeyMax = 10;
constexpr unsigned kApiMajor = 2;
constexpr unsigned kApiMinor = 0;
constexpr unsigned kApiPatch = 0;

typedef enum : uint8_t {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

struct ApiRootCtx {
    HttpHandlersList handlers;
    uint8_t access_mode;
    MivoString* access_key;
};

bool http_api_version_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"api_semver\":\"%u.%u.%u\"}\n", kApiMajor,
                  kApiMinor, kApiPatch);
    return true;
}

const HttpHandler handlers_api_root[] = {
    {.uri = "version",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = http_api_version_callback},
    {.uri = "assets",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_assets_alloc,
     .ctx_free = http_api_assets_free,
     .on_request = http_api_assets_callback,
     .on_headers = http_api_assets_hdr_callback},
    {.uri = "storage",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_storage_alloc,
     .ctx_free = http_api_storage_free,
     .on_request = http_api_storage_callback,
     .on_headers = http_api_storage_hdr_callback},
    {.uri = "audio",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_audio_alloc,
     .ctx_free = http_api_audio_free,
     .on_request = http_api_audio_callback},
    {.uri = "input",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_input_alloc,
     .ctx_free = http_api_input_free,
     .on_request = http_api_input_callback},
    {.uri = "status",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = http_api_status_callback},
    {.uri = "time",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_time_alloc,
     .ctx_free = http_api_time_free,
     .on_request = http_api_time_callback},
    {.uri = "name", .method = "*", .type = HttpHandlerCustom, .on_request = http_api_name_callback},
    {.uri = "display",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_display_alloc,
     .ctx_free = http_api_display_free,
     .on_request = http_api_display_callback},
    {.uri = "screen",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_streaming_ws_alloc,
     .ctx_free = http_api_streaming_ws_free,
     .on_request = http_api_streaming_callback},

    {.uri = "wifi",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_wifi_alloc,
     .ctx_free = http_api_wifi_free,
     .on_request = http_api_wifi_callback},
    {.uri = "ble",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_ble_alloc,
     .ctx_free = http_api_ble_free,
     .on_request = http_api_ble_callback},
    {.uri = "update",
     .method = "*",
     .type = HttpHandlerCustom,
     .on_headers = http_api_update_hdr_callback},
    {.uri = "account/link",
     .method = "*",
     .type = HttpHandlerCustom,
     .on_request = http_api_account_link_callback},
    {.uri = "account",
     .method = "*",
     .type = HttpHandlerCustom,
     .on_request = http_api_account_callback},
};

bool is_ws_handshake(struct mg_http_message* hm) {
    return mg_strcmp(hm->method, mg_str("GET")) == 0 &&
           mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

// A host on the USB cable holds one of the pool's addresses. Without the
// USB network (a build or test without it) no peer is such a host.
bool peer_in_usb_pool(const struct mg_addr& addr) {
    if(addr.is_ip6 || !mivo_record_exists(RECORD_USB_NETWORK))
        return false;
    auto* network = static_cast<UsbNetwork*>(mivo_record_open(RECORD_USB_NETWORK));
    const bool in_pool = usb_network_is_dhcp_addr(network, addr.ip);
    mivo_record_close(RECORD_USB_NETWORK);
    return in_pool;
}

bool http_api_is_access_allowed(ApiRootCtx* ctx, struct mg_connection* c,
                                struct mg_http_message* hm) {
    // A BLE peer reaches the API through loopback, but only once it paired.
    if(http_api_is_ble_bridged(c))
        return http_api_ble_peer_paired();
    if(peer_in_usb_pool(c->rem))
        return true;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if(!c->rem.is_ip6 && std::memcmp(c->rem.ip, &loopback, 4) == 0)
        return true;
    if(ctx->access_mode == ApiAccessEnabled)
        return true;
    if(ctx->access_mode != ApiAccessKeyRequired)
        return false;
    mivo_check(ctx->access_key != nullptr);
    std::string token;
    if(is_ws_handshake(hm)) {
        if(!http_get_var_limited(hm, "x-api-token", kKeyMax, &token))
            return false;
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Token");
        if(header == nullptr)
            return false;
        token.assign(header->buf, header->len);
    }
    return !token.empty() && token == mivo_string_get_cstr(ctx->access_key);
}

bool http_api_is_version_allowed(struct mg_connection* c, struct mg_http_message* hm) {
    std::string text;
    if(is_ws_handshake(hm)) {
        if(!http_get_var_limited(hm, "x-api-sem-ver", 7, &text))
            return true;
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
        if(header == nullptr)
            return true;
        text.assign(header->buf, header->len);
    }
    if(mg_match(hm->uri, mg_str("*/version"), nullptr))
        return true;
    const std::string major = text.substr(0, text.find('.'));
    bool number = !major.empty() && major.size() <= 3;
    unsigned value = 0;
    for(char ch : major) {
        if(ch < '0' || ch > '9')
            number = false;
        else
            value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if(!number || value > 255) {
        http_reply_error(c, 400, "Bad Request");
        return false;
    }
    if(value != kApiMajor) {
        http_reply_error(c, 405, "Incompatible API version");
        return false;
    }
    return true;
}

void http_api_access_get_callback(ApiRootCtx* ctx, struct mg_connection* c) {
    const char* mode = ctx->access_mode == ApiAccessEnabled       ? "enabled"
                       : ctx->access_mode == ApiAccessKeyRequired ? "key"
                                                                  : "disabled";
    const size_t key_len = mivo_string_size(ctx->access_key);
    const bool key_valid = key_len >= kKeyMin && key_len <= kKeyMax;
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"mode\":\"%s\",\"key_valid\":%s}\n", mode,
                  key_valid ? "true" : "false");
}

void http_api_access_set_callback(ApiRootCtx* ctx, struct mg_connection* c,
                                  struct mg_http_message* hm) {
    if(hm->query.len == 0) {
        http_reply_error(c, 400, "Bad Request");
        return;
    }
    std::string mode_text;
    std::string key;
    if(!http_get_var_limited(hm, "mode", 10, &mode_text)) {
        http_reply_error(c, 400, "Bad Request");
        return;
    }
    const bool has_key = http_get_var_limited(hm, "key", kKeyMax, &key);
    uint8_t mode;
    if(mode_text == "disabled") {
        mode = ApiAccessDisabled;
    } else if(mode_text == "enabled") {
        mode = ApiAccessEnabled;
    } else if(mode_text == "key") {
        mode = ApiAccessKeyRequired;
        if(!has_key) {
            http_reply_error(c, 400, "Bad Request");
            return;
        }
    } else {
        http_reply_error(c, 400, "Bad Request");
        return;
    }
    if(has_key) {
        if(key.size() < kKeyMin || key.size() > kKeyMax) {
            http_reply_error(c, 400, "Bad Request");
            return;
        }
        mivo_string_set_str(ctx->access_key, key.c_str());
        json_config_write_single_str(kAccessFile, "access_key", key.c_str());
    }
    ctx->access_mode = mode;
    json_config_write_single_int(kAccessFile, "access_mode", mode);
    http_reply_ok(c);
}

bool http_api_access_callback(ApiRootCtx* ctx, struct mg_connection* c,
                              struct mg_http_message* hm) {
    if(mg_strcmp(hm->method, mg_str("GET")) == 0) {
        http_api_access_get_callback(ctx, c);
        return true;
    }
    if(mg_strcmp(hm->method, mg_str("POST")) == 0) {
        http_api_access_set_callback(ctx, c, hm);
        return true;
    }
    return false;
}

} // namespace

void* http_api_root_alloc(void) {
    ApiRootCtx* ctx = mivo_new<ApiRootCtx>();
    http_handler_add_table(&ctx->handlers, handlers_api_root,
                           sizeof(handlers_api_root) / sizeof(handlers_api_root[0]));
    ctx->access_key = mivo_string_alloc();
    ctx->access_mode = ApiAccessDisabled;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, kAccessFile) != JsonConfigStatusError) {
        const int32_t default_mode = 0;
        int32_t mode = 0;
        json_config_read_int(config, "access_mode", &mode, &default_mode);
        ctx->access_mode = static_cast<uint8_t>(mode);
        const bool key_read = json_config_read_str(config, "access_key", ctx->access_key,
                                                   nullptr) == JsonConfigStatusOk;
        const size_t len = mivo_string_size(ctx->access_key);
        if(!key_read || len < kKeyMin || len > kKeyMax)
            ctx->access_mode = ApiAccessDisabled;
    }
    json_config_free(config);
    return ctx;
}

void http_api_root_free(void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    http_handlers_free(&ctx->handlers);
    mivo_string_free(ctx->access_key);
    mivo_delete(ctx);
}

bool http_api_root_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    MIVO_LOG_D(TAG, "%.*s %.*s", static_cast<int>(hm->method.len), hm->method.buf,
               static_cast<int>(hm->uri.len), hm->uri.buf);
    if(!http_api_is_access_allowed(ctx, c, hm)) {
        http_reply_error(c, 403, "Forbidden");
        http_end_request_at_head(c, hm);
        return true;
    }
    if(!http_api_is_version_allowed(c, hm)) {
        http_end_request_at_head(c, hm);
        return true;
    }
    return http_handle_headers(rest, &ctx->handlers, c, hm);
}

bool http_api_root_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    if(mg_strcmp(rest, mg_str("access")) == 0)
        return http_api_access_callback(ctx, c, hm);
    return http_handle_request(rest, &ctx->handlers, c, hm);
}

bool http_api_options_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    mg_http_reply(c, 200, HTTP_HEADERS_PLAIN, "%s", "");
    return true;
}
