/**
 * @file mqtt_client_tls.cpp
 * TLS of the broker connection. This build has no TLS layer in its web
 * library yet, so a "mqtts://" broker fails here as a TLS set-up failure
 * (status Error) instead of talking plain MQTT to a TLS port.
 */
#include "mqtt_client_i.h"

#include "core/log.h"

#define TAG "MqttClient"

bool mqtt_client_tls_setup(MqttClient* client, struct mg_connection* c) {
    (void)client;
    (void)c;
    MIVO_LOG_E(TAG, "TLS set-up failed: no TLS layer");
    return false;
}
