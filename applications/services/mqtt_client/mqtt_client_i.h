// Inside the cloud client: the client object, its set-up for the service and
// for tests, the session file, the bridge and screen streaming.
#pragma once

#include "mqtt_client.h"

#include "core/api_lock.h"
#include "core/state.h"
#include "mongoose.h"

#include <stddef.h>

#define MQTT_CLIENT_SESSION_PATH "/data/session.json"
#define MQTT_CLIENT_CA_PATH "/ext/apps_assets/ca/cacert.pem"
/** Largest CA bundle read, as for the other TLS clients of the device. */
#define MQTT_CLIENT_CA_BUNDLE_MAX (512U * 1024U)
#define MQTT_CLIENT_RECONNECT_DELAY_MS 2000U
#define MQTT_CLIENT_RECONNECT_DELAY_MAX_MS 60000U
#define MQTT_CLIENT_PING_INTERVAL_MS 600000U
#define MQTT_SCREEN_STREAM_INTERVAL_MS 500U
#define MQTT_SCREEN_FRAME_SIZE (72U * 16U * 3U)
#define MQTT_HTTP_POLLS 50U

typedef enum {
    MqttClientMessageWifiStateChange = 0,
    MqttClientMessageGetStatus = 1,
    MqttClientMessageUnlink = 2,
    MqttClientMessageRequestPin = 3,
    MqttClientMessageGetSessionInfo = 4,
} MqttClientMessageType;

typedef struct {
    MqttClientMessageType type;
    MivoApiLock lock; /**< NULL: nobody waits */
    union {
        uint8_t wifi_state;
        MqttClientStatus* status;
        bool* result;
        struct {
            MivoString* session_id;
            MivoString* email;
            MivoString* user_id;
        } info;
    } data;
} MqttClientMessage;

/** Copies the front display's frame (MQTT_SCREEN_FRAME_SIZE bytes); false when there is none. */
typedef bool (*MqttFrameSource)(uint8_t* frame, void* context);

/** What differs between the device's service and a test. */
typedef struct {
    const char* broker_url;  /**< "mqtts://host:8883", or "mqtt://..." without TLS */
    const char* server_name; /**< host name the broker's certificate must carry */
    const char* session_path;
    const char* ca_path;
    const char* http_url;  /**< the local web server the bridge talks to */
    MivoState* wifi_state; /**< the Wi-Fi service's cell of WifiInfo */
    MqttFrameSource frame_source;
    void* frame_context;
} MqttClientConfig;

struct MqttClient {
    MivoPubSub* event_pubsub;
    struct mg_mgr mgr;
    struct mg_connection* conn;
    struct mg_timer* reconnect_delay_timer;
    uint32_t reconnect_delay;
    unsigned long wakeup_conn_id;
    struct mg_timer* ping_timer;
    bool ping_enabled;
    bool ping_unanswered; /**< no CONNACK yet, or a PINGREQ without its PINGRESP */
    MqttClientStatus status;
    bool is_wifi_up;
    bool is_linked;
    bool fast_reconnect;
    char* ca_bundle;
    size_t ca_bundle_len;
    MivoString* device_serial;
    MivoString* client_id;
    MivoString* session_id;
    MivoString* link_token;
    MivoStateSub* wifi_sub;
    MqttClientConfig config;
    /* screen streaming */
    struct mg_timer* screen_stream_timer;
    char* screen_stream_topic;
    uint8_t* screen_stream_buf;
    uint32_t connect_attempts; /**< counted for the diagnostics and tests */
};

/** Builds the client on the calling thread (which then polls it); strings of config are copied. */
MqttClient* mqtt_client_alloc(const MqttClientConfig* config, const char* device_serial);
/** Frees it on the polling thread; the Wi-Fi subscription ends first. */
void mqtt_client_free(MqttClient* client);
void mqtt_client_poll(MqttClient* client, int ms);

/** Session file: loads the ids; false (logged) when the file could not be used,
 *  and the client is then unlinked with the client id it had, or a new one. */
bool mqtt_session_load(MqttClient* client);
/** Unlinked in memory only; a client id is made when there is none. */
void mqtt_session_forget(MqttClient* client);
/** Stores the link's four values; false (logged) on a file error. */
bool mqtt_session_store(MqttClient* client, const char* session_id, const char* token,
                        const char* email, const char* user_id);
/** The token sealed for this device, as hexadecimal text; false on failure. */
bool mqtt_session_seal_token(const char* token, MivoString* out);
/** The token back from sealed text; false when it is not this device's or was altered. */
bool mqtt_session_open_token(const char* sealed, MivoString* out);
/** Whether the cloud's session id may stand in a topic: not empty, no
 *  wildcard ('+', '#') and no level separator ('/'), so the session's
 *  subscription covers its own topics and nothing more. */
bool mqtt_session_id_is_valid(const char* session_id);
/** Reads one text of the session file into out (empty when missing). */
void mqtt_session_read(MqttClient* client, const char* key, MivoString* out);
/** Removes the session file; false (logged) when it stayed. */
bool mqtt_session_remove(MqttClient* client);

/** Reads a whole file, NUL-terminated (*data from malloc); false (logged) on failure. */
bool mqtt_client_read_file(const char* path, char** data, size_t* len);

/** Bridge of an "http-request" message. */
void mqtt_api_handle_request(MqttClient* client, struct mg_mqtt_message* mm);
/** True when the route and method are on the bridge's allow-list. */
bool mqtt_api_is_allowed(struct mg_str method, struct mg_str route);
/** Checks a raw request: parsed, under "/api/", allowed, nothing beyond its
 *  head and Content-Length bytes. */
bool mqtt_api_request_is_acceptable(const char* data, size_t len);

/** A "stream-request" message: start, re-target or stop. */
void mqtt_screen_streaming_handle(MqttClient* client, struct mg_mqtt_message* mm);
void mqtt_screen_streaming_stop(MqttClient* client);

/** The last non-empty value of a property of a message, or an empty string. */
struct mg_str mqtt_client_get_prop(struct mg_mqtt_message* mm, uint8_t id);
/** Publishes on the broker connection; false when there is none. */
bool mqtt_client_publish(MqttClient* client, struct mg_str topic, struct mg_str payload,
                         uint8_t qos, struct mg_mqtt_prop* props, size_t num_props);
/** Sets up TLS on the broker connection with the CA bundle; false on failure. */
bool mqtt_client_tls_setup(MqttClient* client, struct mg_connection* c);
