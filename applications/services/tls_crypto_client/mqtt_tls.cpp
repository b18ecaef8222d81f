/**
 * @file mqtt_tls.cpp
 * TLS 1.3 for the cloud MQTT connection with the co-processor's key slots.
 */
#include "mqtt_tls.h"

#include "tls_crypto_client.h"

#include "core/check.h"
#include "core/log.h"

#include <cstdlib>

// Sets up TLS for an MQTT connection with a client certificate whose signatures are made by the
// co-processor. mqtt_tls_init fetches the two certificates and hands them to Mongoose with
// tls_pk_sign_full as signing hook, which forwards each request to the key slot of the leaf.
#define TAG "MqttTls"

namespace {

constexpr uint8_t kLeafSlot = 1;
constexpr uint8_t kCaSlot = 0;

} // namespace

extern "C" {

int tls_pk_sign_full(void* context, int digest, const unsigned char* data, size_t len,
                     unsigned char* sig, size_t sig_size, size_t* sig_len) {
    (void)context;
    if(digest != MQTT_TLS_MD_SHA256) {
        MIVO_LOG_E(TAG, "Unsupported MD algorithm 0x%02X", static_cast<unsigned>(digest));
        return MQTT_TLS_ERR_FEATURE_UNAVAILABLE;
    }
    // Refused here rather than cut short, since a signature over part of the data would not
    // verify.
    if(len > TLS_CRYPTO_MAX_DATA)
        return MQTT_TLS_ERR_INTERNAL;
    return tls_crypto_client_sign(kLeafSlot, data, len, sig, sig_size, sig_len)
               ? 0
               : MQTT_TLS_ERR_INTERNAL;
}

bool mqtt_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts) {
    // Only the CA and the server name are taken from opts; the rest of the profile is fixed below.
    mivo_check(c != nullptr && opts != nullptr);
    struct mg_tls_opts profile = {};
    // "*" or an empty bundle loads no CA: the server then cannot be trusted.
    if(opts->ca.len > 0 && opts->ca.buf[0] != '\0' && opts->ca.buf[0] != '*')
        profile.ca = opts->ca;
    profile.name = opts->name;
    profile.tls13_only = 1;
    profile.require_verification = 1;
    profile.alpn = "mqtt";
    uint8_t* certs[2] = {nullptr, nullptr};
    struct mg_str chain[2];
    // Leaf first: TLS wants the sender's own certificate at the head of the chain.
    const uint8_t slots[2] = {kLeafSlot, kCaSlot};
    bool ok = true;
    for(size_t i = 0; i < 2 && ok; ++i) {
        size_t len = 0;
        certs[i] = tls_crypto_client_get_cert(slots[i], &len);
        if(certs[i] == nullptr) {
            MIVO_LOG_E(TAG, "Cert get error (slot %u)", static_cast<unsigned>(slots[i]));
            mg_error(c, "Cert get error (slot %u)", static_cast<unsigned>(slots[i]));
            ok = false;
        } else {
            // Only wraps the buffer, so it must live until mg_tls_init has run.
            chain[i] = mg_str_n(reinterpret_cast<char*>(certs[i]), len);
        }
    }
    if(ok) {
        const struct mg_tls_sign_hook hook = {chain, 2, tls_pk_sign_full, nullptr};
        profile.sign_hook = &hook;
        mg_tls_init(c, &profile);
        ok = c->tls != nullptr;
    }
    // Reached on failure too; a slot not fetched is still null, which free ignores.
    for(uint8_t* cert : certs)
        std::free(cert);
    return ok;
}

void mqtt_tls_free_ca(struct mg_connection* c) {
    // The CA chain lives in the connection's TLS state and goes with it.
    mivo_check(c != nullptr && c->tls != nullptr);
}

} // extern "C"
