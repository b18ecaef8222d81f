/**
 * @file mqtt_tls.h
 * The TLS 1.3 client profile of the cloud MQTT connection: ALPN "mqtt", the
 * server checked against the CA bundle, the own chain from key slots 1 and 0
 * and its signatures made by the co-processor with slot 1.
 */
#pragma once

#include "mongoose.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_TLS_MD_SHA256 MG_TLS_DIGEST_SHA256
#define MQTT_TLS_ERR_INTERNAL (-0x6C00)
#define MQTT_TLS_ERR_FEATURE_UNAVAILABLE (-0x7080)

/** Sets up TLS on a client connection; opts carries the CA bundle and the
 *  server name. False (and the reason logged) when it cannot. */
bool mqtt_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);

/** Frees the CA chain of a connection that has TLS state (none halts). */
void mqtt_tls_free_ca(struct mg_connection* c);

/** The signing hook: the whole signature input to slot 1. 0, or the
 *  internal-error code; another digest than SHA-256 is unavailable. */
int tls_pk_sign_full(void* context, int digest, const unsigned char* data, size_t len,
                     unsigned char* sig, size_t sig_size, size_t* sig_len);

#ifdef __cplusplus
}
#endif
