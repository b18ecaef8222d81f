/**
 * @file mqtt_client.h
 * The cloud client: one MQTT 5 connection to the maker's broker while Wi-Fi
 * is connected, the account link (link code, session), and on the session
 * topic the cloud's requests to the local HTTP API and screen streaming.
 * Clients open the record "MQTT"; every call waits for the service thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MQTT "MQTT"

typedef struct MqttClient MqttClient;

typedef enum {
    MqttClientStatusError = 0,
    MqttClientStatusNotConnected = 1,
    MqttClientStatusConnectedNotLinked = 2,
    MqttClientStatusConnectedLinked = 3,
} MqttClientStatus;

typedef enum {
    MqttClientEventStatusChange = 0,
    MqttClientEventLinkPin = 1,
    MqttClientEventLinkDone = 2,
} MqttClientEventType;

/** Published on the hub, on the service thread. */
typedef struct {
    MqttClientEventType type;
    MqttClientStatus status; /**< StatusChange */
    const char* code;        /**< LinkPin: valid only during delivery */
    int32_t expires_at;      /**< LinkPin: -1 when the cloud gave none */
} MqttClientEvent;

/** Service entry of "MqttClientSrv". Never returns. */
int32_t mqtt_client_start(void* context);

MqttClientStatus mqtt_client_get_status(MqttClient* client);
/** True when the link-code request went out (only while connected and not linked). */
bool mqtt_client_request_link_pin(MqttClient* client);
/** Forgets the link: a new client id, and the next connection is unlinked. */
void mqtt_client_unlink(MqttClient* client);
/** Session id, e-mail and user id (empty when missing); each output may be NULL. */
void mqtt_client_get_session_info(MqttClient* client, MivoString* session_id, MivoString* email,
                                  MivoString* user_id);
/** Hub of MqttClientEvent. */
MivoPubSub* mqtt_client_get_pubsub(MqttClient* client);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<MqttClient> mqtt{RECORD_MQTT};
} // namespace records
#endif
