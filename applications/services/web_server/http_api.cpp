// The "/api" frame: access check, version check, the API route table, the
// access settings and the routes "version", "access" and OPTIONS.
#include "http_api_key_i.h"
#include "http_api_network_i.h"
#include "web_server_i.h"

#include "toolbox/json_config.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "usb/usb_network.h"

#include <gnutls/crypto.h>

#include <cstring>
#include <string>

// Guards the API and dispatches its requests. http_api_root_alloc loads the access mode and the
// key digest into one ApiRootCtx, which the root callbacks share. http_api_root_hdr_callback runs
// the access check and then the version check, and answers a refusal itself;
// http_api_root_callback repeats neither and so depends on that earlier stage. A POST on "access"
// changes the live context as well as the stored settings, so a new mode or key counts from the
// next request on.
#define TAG "HttpApi"

namespace {

constexpr const char* kAccessFile = "/data/access.json";
constexpr const char* kKeyHashName = "access_key_hash";
constexpr const char* kClearKeyName = "access_key"; // an older firmware's, in clear
// These limits hold for a key set by POST and for a stored clear key alike; kKeyMax also caps the
// token a client presents.
constexpr size_t kKeyMin = 4;
constexpr size_t kKeyMax = 10;
constexpr unsigned kApiMajor = 2;
constexpr unsigned kApiMinor = 0;
constexpr unsigned kApiPatch = 0;

// The numbers are written to the access file as "access_mode", so renumbering them would change
// what stored settings mean.
typedef enum : uint8_t {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

struct ApiRootCtx {
    HttpHandlersList handlers;
    uint8_t access_mode;
    // Must be valid whenever access_mode is ApiAccessKeyRequired; the access check asserts it.
    HttpApiKeyHash key_hash;
    /** The last token that matched, as a fast MAC under the key's salt, so
     *  that a client that keeps sending it is not slowed down every time. */
    bool has_accepted;
    uint8_t accepted[HTTP_API_KEY_DIGEST_SIZE];
};

// Computes an HMAC-SHA256 of the token with the stored salt as the HMAC key. gnutls writes 32
// bytes, so the digest size must not be smaller.
bool token_mac(const ApiRootCtx* ctx, const std::string& token,
               uint8_t mac[HTTP_API_KEY_DIGEST_SIZE]) {
    return gnutls_hmac_fast(GNUTLS_MAC_SHA256, ctx->key_hash.salt, sizeof(ctx->key_hash.salt),
                            token.data(), token.size(), mac) == 0;
}

// Tries the cheap MAC first and runs the full hash check only if that differs. A token that passes
// the full check replaces the remembered one; a wrong token leaves it in place, so bad attempts do
// not cost the client with the right key its fast path.
bool token_matches(ApiRootCtx* ctx, const std::string& token) {
    if(token.empty() || token.size() > kKeyMax)
        return false;
    uint8_t mac[HTTP_API_KEY_DIGEST_SIZE];
    if(!token_mac(ctx, token, mac))
        return false;
    bool matches = ctx->has_accepted && http_api_key_equal(mac, ctx->accepted, sizeof(mac));
    if(!matches && http_api_key_hash_matches(&ctx->key_hash, token.data(), token.size())) {
        std::memcpy(ctx->accepted, mac, sizeof(mac));
        ctx->has_accepted = true;
        matches = true;
    }
    // gnutls_memset is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    gnutls_memset(mac, 0, sizeof(mac));
    return matches;
}

void set_key_hash(ApiRootCtx* ctx, const HttpApiKeyHash& hash) {
    ctx->key_hash = hash;
    // The remembered MAC was made under the previous salt and vouches for the previous key, so it
    // has to be forgotten with them.
    ctx->has_accepted = false;
}

// Browsers cannot add their own headers to a WebSocket handshake, so for these requests the token
// and the version come from query variables instead.
bool is_ws_handshake(struct mg_http_message* hm) {
    return mg_strcmp(hm->method, mg_str("GET")) == 0 &&
           mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

bool http_api_is_access_allowed(ApiRootCtx* ctx, struct mg_connection* c,
                                struct mg_http_message* hm) {
    // A BLE peer reaches the API through loopback, but only once it paired.
    if(http_api_is_ble_bridged(c))
        return http_api_ble_peer_paired();
    if(!c->rem.is_ip6 && usb_network_is_trusted_peer(c->rem.ip))
        return true;
    if(ctx->access_mode == ApiAccessEnabled)
        return true;
    // Refuses the disabled mode and also a number outside the enum, such as a stored 7.
    if(ctx->access_mode != ApiAccessKeyRequired)
        return false;
    mivo_check(ctx->key_hash.valid);
    std::string token;
    if(is_ws_handshake(hm)) {
        if(!http_get_var_limited(hm, "x-api-token", kKeyMax, &token))
            return false;
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Token");
        if(header == nullptr)
            return false;
        // The header is a slice of the request without a terminating zero, hence the copy by
        // length; token_matches then rejects more than 10 characters.
        token.assign(header->buf, header->len);
    }
    const bool matches = token_matches(ctx, token);
    gnutls_memset(token.data(), 0, token.size());
    return matches;
}

// Sends the error reply itself when it returns false, so the caller must not send another. A
// request that names no version passes. For "2.1.0" the part before the dot is 2, which passes;
// "1.9" gets 405, while "300.0" and "x" get 400.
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
    // The size limit also makes overflow harmless: a longer number may wrap in the loop, but
    // number is already false by then.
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
    // Only a key of 4 to 10 characters is ever stored.
    const bool key_valid = ctx->key_hash.valid;
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"mode\":\"%s\",\"key_valid\":%s}\n", mode,
                  key_valid ? "true" : "false");
}

// Validates everything before changing anything, so a request refused with 400 leaves context and
// file as they were. A key may come with any mode and is then stored; mode "key" demands one in
// the request even if a digest already exists.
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
    HttpApiKeyHash hash{};
    if(has_key) {
        const bool made = key.size() >= kKeyMin && key.size() <= kKeyMax &&
                          http_api_key_hash_make(key.c_str(), &hash);
        gnutls_memset(key.data(), 0, key.size());
        if(!made) {
            http_reply_error(c, 400, "Bad Request");
            return;
        }
    }
    JsonConfig* config = json_config_alloc();
    json_config_open(config, kAccessFile);
    if(has_key) {
        set_key_hash(ctx, hash);
        json_config_write_str(config, kKeyHashName, http_api_key_hash_format(&hash).c_str());
        json_config_delete(config, kClearKeyName);
    }
    ctx->access_mode = mode;
    json_config_write_int(config, "access_mode", mode);
    json_config_free(config);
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

namespace {

/** The stored key's digest; a clear key from before is digested now and
 *  its clear copy removed, whatever its length. */
void load_key_hash(ApiRootCtx* ctx, JsonConfig* config) {
    MivoString* text = mivo_string_alloc();
    if(json_config_read_str(config, kKeyHashName, text, nullptr) == JsonConfigStatusOk) {
        HttpApiKeyHash hash;
        // A digest that cannot be parsed is not taken over, and http_api_root_alloc then finds no
        // valid key.
        if(http_api_key_hash_parse(mivo_string_get_cstr(text), &hash))
            set_key_hash(ctx, hash);
        else
            MIVO_LOG_E(TAG, "Stored API key cannot be read");
    } else if(json_config_read_str(config, kClearKeyName, text, nullptr) == JsonConfigStatusOk) {
        const size_t len = mivo_string_size(text);
        HttpApiKeyHash hash;
        if(len >= kKeyMin && len <= kKeyMax &&
           http_api_key_hash_make(mivo_string_get_cstr(text), &hash)) {
            set_key_hash(ctx, hash);
            json_config_write_str(config, kKeyHashName, http_api_key_hash_format(&hash).c_str());
            MIVO_LOG_I(TAG, "Stored API key replaced by its digest");
        }
        json_config_delete(config, kClearKeyName);
    }
    mivo_string_reset(text);
    mivo_string_free(text);
}

} // namespace

bool http_api_version_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"api_semver\":\"%u.%u.%u\"}\n", kApiMajor,
                  kApiMinor, kApiPatch);
    return true;
}

void* http_api_root_alloc(void) {
    ApiRootCtx* ctx = mivo_new<ApiRootCtx>();
    http_handler_add_table(&ctx->handlers, handlers_api_root, handlers_api_root_count);
    // Set before the file is opened, so a failed open leaves access disabled.
    ctx->access_mode = ApiAccessDisabled;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, kAccessFile) != JsonConfigStatusError) {
        const int32_t default_mode = 0;
        int32_t mode = 0;
        json_config_read_int(config, "access_mode", &mode, &default_mode);
        ctx->access_mode = static_cast<uint8_t>(mode);
        load_key_hash(ctx, config);
        // Without a valid digest, key mode would run into the mivo_check in
        // http_api_is_access_allowed.
        if(!ctx->key_hash.valid)
            ctx->access_mode = ApiAccessDisabled;
    }
    json_config_free(config);
    return ctx;
}

void http_api_root_free(void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

bool http_api_root_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    MIVO_LOG_D(TAG, "%.*s %.*s", static_cast<int>(hm->method.len), hm->method.buf,
               static_cast<int>(hm->uri.len), hm->uri.buf);
    // Access comes first, so a client without it gets 403 whatever version it names.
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
    // Handled ahead of the table because these handlers need the ApiRootCtx itself. The match is
    // exact: "access/x" goes on to the table.
    if(mg_strcmp(rest, mg_str("access")) == 0)
        return http_api_access_callback(ctx, c, hm);
    return http_handle_request(rest, &ctx->handlers, c, hm);
}

// Answers whatever the path, with an empty body, and looks at no token here.
bool http_api_options_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    mg_http_reply(c, 200, HTTP_HEADERS_PLAIN, "%s", "");
    return true;
}
