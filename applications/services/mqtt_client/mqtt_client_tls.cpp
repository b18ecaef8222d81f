/**
 * @file mqtt_client_tls.cpp
 * TLS of the broker connection: the TLS 1.3 profile whose own key stays in
 * the co-processor, trusting the CA bundle the client loaded.
 */
#include "mqtt_client_i.h"

#include "tls_crypto_client/mqtt_tls.h"

bool mqtt_client_tls_setup(MqttClient* client, struct mg_connection* c) {
    struct mg_tls_opts opts = {};
    opts.ca = mg_str_n(client->ca_bundle, client->ca_bundle_len);
    opts.name = mg_str(client->config.server_name != nullptr ? client->config.server_name : "");
    return mqtt_tls_init(c, &opts);
}
