/**
 * @file mqtt_client.cpp
 * "MqttClientSrv": the broker connection, its back-off, the link flow and
 * the requests of other threads (wake-ups of the manager).
 */
#include "mqtt_client_i.h"

#include "network.h"
#include "wifi/wifi.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include <cstdlib>
#include "core/record.h"

#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>

// Keeps one broker connection alive and lets other threads use it without touching its state.
// Public calls pack an MqttClientMessage and wake the manager; wakeup_event passes it to
// handle_message on the thread that runs mqtt_client_poll, then releases the caller. broker_event
// follows the connection from TLS through subscription to close, where is_wifi_up and
// fast_reconnect decide between reconnecting at once, after a delay or not at all. is_linked
// selects the device or the session topics, so a change of link takes effect through a new
// connection. Incoming messages go by topic prefix to the link flow, the HTTP bridge or screen
// streaming.
#define TAG "MqttClient"
#define TOPICS_TAG "MqttTopics"

namespace {

constexpr const char* kDevicesPrefix = "devices";
constexpr const char* kSessionsPrefix = "sessions";
constexpr const char* kVersion = "v1";

// Null stays null, so an optional config text can be left out; the copy is released with
// std::free.
char* copy_text(const char* text) {
    if(text == nullptr)
        return nullptr;
    const size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    std::memcpy(copy, text, len + 1);
    return copy;
}

bool str_ends_with(struct mg_str s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.len >= n && std::memcmp(s.buf + s.len - n, suffix, n) == 0;
}

bool str_starts_with(struct mg_str s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.len >= n && std::memcmp(s.buf, prefix, n) == 0;
}

// Stores the status before publishing, so a subscriber that looks at the client sees the same
// value as in the event.
void set_status(MqttClient* client, MqttClientStatus status) {
    client->status = status;
    MqttClientEvent event{};
    event.type = MqttClientEventStatusChange;
    event.status = status;
    event.expires_at = -1;
    mivo_pubsub_publish(client->event_pubsub, &event);
}

void free_ca_bundle(MqttClient* client) {
    if(client->ca_bundle != nullptr) {
        std::free(client->ca_bundle);
        client->ca_bundle = nullptr;
        client->ca_bundle_len = 0;
    }
}

// The timer came from mg_timer_add, so it is unlinked from the manager's list first and then
// released with the library's own mg_free. Does nothing when no timer is pending.
void stop_reconnect_timer(MqttClient* client) {
    if(client->reconnect_delay_timer != nullptr) {
        mg_timer_free(&client->mgr.timers, client->reconnect_delay_timer);
        mg_free(client->reconnect_delay_timer);
        client->reconnect_delay_timer = nullptr;
    }
}

// This timer was allocated with std::malloc in start_ping_timer, hence std::free. It must leave
// the manager's list before its memory goes, or the next poll would walk into freed memory.
void stop_ping_timer(MqttClient* client) {
    if(client->ping_timer != nullptr) {
        mg_timer_free(&client->mgr.timers, client->ping_timer);
        std::free(client->ping_timer);
        client->ping_timer = nullptr;
    }
    client->ping_enabled = false;
    client->ping_unanswered = false;
}

void subscribe_topic(MqttClient* client, struct mg_connection* c) {
    // Checked where it is taken in; a topic filter is never widened.
    mivo_check(!client->is_linked ||
               mqtt_session_id_is_valid(mivo_string_get_cstr(client->session_id)));
    // A device with serial 42 subscribes to "devices/42/down/v1/#" while unlinked; once linked,
    // the session id takes the serial's place under "sessions".
    MivoString* topic =
        client->is_linked
            ? mivo_string_alloc_printf("%s/%s/down/%s/#", kSessionsPrefix,
                                       mivo_string_get_cstr(client->session_id), kVersion)
            : mivo_string_alloc_printf("%s/%s/down/%s/#", kDevicesPrefix,
                                       mivo_string_get_cstr(client->device_serial), kVersion);
    MIVO_LOG_D(TAG, "Subscribing to %s", mivo_string_get_cstr(topic));
    struct mg_mqtt_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    opts.topic = mg_str(mivo_string_get_cstr(topic));
    opts.qos = 2;
    mg_mqtt_sub(c, &opts);
    mivo_string_free(topic);
}

// Each tick either sends a ping or, if the previous one is still unanswered, gives the connection
// up. A silent broker is therefore noticed at the first tick after the unanswered ping, one
// interval later.
void ping_timer_callback(void* arg) {
    MqttClient* client = static_cast<MqttClient*>(arg);
    if(client->conn == nullptr)
        return;
    if(client->ping_unanswered) {
        // A broker or a path that went silent leaves the socket open: only
        // closing it brings the reconnection.
        MIVO_LOG_W(TAG, "No answer from the broker within %" PRIu32 " ms, closing the connection",
                   MQTT_CLIENT_PING_INTERVAL_MS);
        client->conn->is_closing = 1;
        return;
    }
    MIVO_LOG_D(TAG, "-> PING");
    mg_mqtt_ping(client->conn);
    client->ping_unanswered = true;
}

// From the connection's start, so that one whose CONNACK never comes is
// ended by the same rule as one whose PINGRESP never comes.
void start_ping_timer(MqttClient* client) {
    // Called both when connecting and on CONNACK; the flag makes the second call harmless, where a
    // second timer would lose the pointer to the first.
    if(client->ping_enabled)
        return;
    client->ping_timer = static_cast<struct mg_timer*>(std::malloc(sizeof(mg_timer)));
    mg_timer_init(&client->mgr.timers, client->ping_timer, MQTT_CLIENT_PING_INTERVAL_MS,
                  MG_TIMER_REPEAT, ping_timer_callback, client);
    client->ping_enabled = true;
}

// Handles the two steps of linking: a PIN to show to the user, then the session's credentials once
// the link is made. Other device topics are ignored.
void handle_device_message(MqttClient* client, struct mg_mqtt_message* mm) {
    if(str_ends_with(mm->topic, "/down/v1/link/otp")) {
        char* code = mg_json_get_str(mm->data, "$.code");
        double expires = -1;
        if(!mg_json_get_num(mm->data, "$.expires_at", &expires))
            expires = -1;
        // Written as a negated range test so that NaN is caught too. An expiry of 3000000000
        // exceeds INT32_MAX and becomes -1, where the cast below would be undefined.
        if(!(expires >= INT32_MIN && expires <= INT32_MAX)) {
            MIVO_LOG_W(TOPICS_TAG, "Link PIN expiry out of range, taken as none");
            expires = -1;
        }
        if(code != nullptr) {
            // The code itself is a credential for a short while: not logged.
            MIVO_LOG_I(TOPICS_TAG, "Link PIN received");
            MqttClientEvent event{};
            event.type = MqttClientEventLinkPin;
            event.status = client->status;
            event.code = code;
            event.expires_at = static_cast<int32_t>(expires);
            mivo_pubsub_publish(client->event_pubsub, &event);
            // The code is freed right after publishing, so a subscriber that wants to keep it has
            // to copy it in its callback.
            mg_free(code);
        }
    } else if(str_ends_with(mm->topic, "/down/v1/link/token")) {
        char* session_id = mg_json_get_str(mm->data, "$.session_id");
        char* token = mg_json_get_str(mm->data, "$.token");
        char* email = mg_json_get_str(mm->data, "$.email");
        char* user_id = mg_json_get_str(mm->data, "$.user_id");
        if(session_id != nullptr && !mqtt_session_id_is_valid(session_id)) {
            // It goes into the session's subscription: a wildcard would widen it.
            MIVO_LOG_E(TOPICS_TAG,
                       "Link token message refused: the session id is not a topic level");
        } else if(session_id != nullptr && token != nullptr && email != nullptr &&
                  user_id != nullptr) {
            MIVO_LOG_I(TOPICS_TAG, "Link done!");
            // A card that cannot take the file leaves the link for this run only.
            if(!mqtt_session_store(client, session_id, token, email, user_id))
                MIVO_LOG_W(TAG, "Link kept until the next start: session file not written");
            // The new id and token are in place before the connection is closed, because the
            // reconnection logs in with the token and subscribes by the id.
            mivo_string_set_str(client->session_id, session_id);
            mivo_string_set_str(client->link_token, token);
            client->is_linked = true;
            MqttClientEvent event{};
            event.type = MqttClientEventLinkDone;
            // Still the status of the unlinked connection; the linked status follows when the
            // session subscription is granted.
            event.status = client->status;
            event.expires_at = -1;
            mivo_pubsub_publish(client->event_pubsub, &event);
            if(client->conn != nullptr)
                client->conn->is_closing = 1;
            // The close was asked for here and is no failure, so the close event reconnects
            // without the back-off delay.
            client->fast_reconnect = true;
        } else {
            MIVO_LOG_W(TOPICS_TAG, "Link token message incomplete");
        }
        mg_free(session_id);
        mg_free(token);
        // Any of the four may be null after an incomplete message; freeing null does nothing.
        mg_free(email);
        mg_free(user_id);
    }
}

// Reached for topics under the sessions prefix. The request handlers look for their own message
// properties and publish their own replies.
void handle_session_message(MqttClient* client, struct mg_mqtt_message* mm) {
    if(str_ends_with(mm->topic, "http-request")) {
        mqtt_api_handle_request(client, mm);
    } else if(str_ends_with(mm->topic, "stream-request")) {
        mqtt_screen_streaming_handle(client, mm);
    } else {
        MIVO_LOG_W(TOPICS_TAG, "Unknown topic %.*s", static_cast<int>(mm->topic.len),
                   mm->topic.buf);
    }
}

void mqtt_connect(MqttClient* client);

void reconnect_timer_callback(void* arg) {
    MqttClient* client = static_cast<MqttClient*>(arg);
    // One-shot: the manager frees it once this returns.
    client->reconnect_delay_timer = nullptr;
    // Wi-Fi may have gone, or a connection may have been made, since the timer was set.
    if(client->is_wifi_up && client->conn == nullptr)
        mqtt_connect(client);
}

// Replaces a pending timer, so at most one reconnection is waiting. With a first delay of D the
// waits are D, 2D, 4D and so on up to the maximum; the doubling prepares the next wait, not the
// one just set.
void schedule_reconnect(MqttClient* client) {
    stop_reconnect_timer(client);
    MIVO_LOG_I(TAG, "Reconnecting in %" PRIu32 " ms", client->reconnect_delay);
    client->reconnect_delay_timer = mg_timer_add(&client->mgr, client->reconnect_delay,
                                                 MG_TIMER_ONCE, reconnect_timer_callback, client);
    client->reconnect_delay *= 2;
    if(client->reconnect_delay > MQTT_CLIENT_RECONNECT_DELAY_MAX_MS)
        client->reconnect_delay = MQTT_CLIENT_RECONNECT_DELAY_MAX_MS;
}

bool load_ca_bundle(MqttClient* client) {
    // Drops an earlier bundle first, as reading over the pointer would leak it.
    free_ca_bundle(client);
    return mqtt_client_read_file(client->config.ca_path, &client->ca_bundle,
                                 &client->ca_bundle_len);
}

// Runs inside mqtt_client_poll. Setting is_closing only marks the connection; the clean-up and the
// decision about a retry wait for the close event, which every ending of the connection goes
// through.
void broker_event(struct mg_connection* c, int ev, void* ev_data) {
    MqttClient* client = static_cast<MqttClient*>(c->fn_data);
    if(ev == MG_EV_CONNECT) {
        const bool tls = std::strncmp(client->config.broker_url, "mqtts://", 8) == 0;
        if(tls && (!load_ca_bundle(client) || !mqtt_client_tls_setup(client, c))) {
            free_ca_bundle(client);
            c->is_closing = 1;
            client->status = MqttClientStatusError;
            set_status(client, MqttClientStatusError);
        }
    } else if(ev == MG_EV_TLS_HS) {
        MIVO_LOG_D(TAG, "TLS handshake done!");
        // The bundle is needed for checking the broker's certificate during the handshake, so its
        // memory is given back as soon as that is over.
        free_ca_bundle(client);
    } else if(ev == MG_EV_ERROR) {
        MIVO_LOG_E(TAG, "MQTT error: %s", static_cast<const char*>(ev_data));
    } else if(ev == MG_EV_MQTT_OPEN) {
        const int ack = *static_cast<int*>(ev_data);
        if(ack != 0) {
            MIVO_LOG_E(TAG, "MQTT Connect error, code 0x%02X", static_cast<unsigned>(ack));
            // A refusal leaves ping_unanswered set, so no subscription follows and the ping timer
            // would end a connection that stayed open.
            return;
        }
        MIVO_LOG_I(TAG, "MQTT Connected");
        client->ping_unanswered = false;
        // Repeated on every connection, since the clean start leaves no earlier subscription on
        // the broker.
        subscribe_topic(client, c);
        start_ping_timer(client);
    } else if(ev == MG_EV_MQTT_CMD) {
        auto* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        if(mm->cmd == MQTT_CMD_SUBACK) {
            // The reason codes end the SUBACK packet, and with one topic per SUBSCRIBE the last
            // byte is the answer to it.
            const uint8_t granted = static_cast<uint8_t>(mm->dgram.buf[mm->dgram.len - 1]);
            MIVO_LOG_D(TAG, "MQTT SUBACK: 0x%02X", granted);
            // The value is the granted QoS, and nothing below the requested 2 is accepted: 0 or 1
            // closes the connection just as an error code such as 0x87 does.
            if(granted == 2) {
                // The back-off starts over only here, not on CONNACK, so a broker that accepts the
                // login but refuses the subscription is still retried at growing intervals.
                client->reconnect_delay = MQTT_CLIENT_RECONNECT_DELAY_MS;
                set_status(client, client->is_linked ? MqttClientStatusConnectedLinked
                                                     : MqttClientStatusConnectedNotLinked);
            } else {
                MIVO_LOG_E(TAG, "Subscribe error 0x%02X", granted);
                c->is_closing = 1;
            }
        } else if(mm->cmd == MQTT_CMD_PINGRESP) {
            MIVO_LOG_D(TAG, "<- PONG");
            client->ping_unanswered = false;
        } else if(mm->cmd == MQTT_CMD_PINGREQ) {
            MIVO_LOG_D(TAG, "PING request received");
            mg_mqtt_pong(c);
        } else if(mm->cmd != MQTT_CMD_PUBLISH && mm->cmd != MQTT_CMD_CONNACK) {
            MIVO_LOG_D(TAG, "MQTT CMD: %u", static_cast<unsigned>(mm->cmd));
        }
    } else if(ev == MG_EV_MQTT_MSG) {
        auto* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        if(str_starts_with(mm->topic, kDevicesPrefix))
            handle_device_message(client, mm);
        else if(str_starts_with(mm->topic, kSessionsPrefix))
            handle_session_message(client, mm);
        // Payloads carry link codes, tokens and account data: only their size is logged.
        MIVO_LOG_D(TAG, "MQTT MSG QOS%u %.*s : %u bytes", static_cast<unsigned>(mm->qos),
                   static_cast<int>(mm->topic.len), mm->topic.buf,
                   static_cast<unsigned>(mm->data.len));
    } else if(ev == MG_EV_CLOSE) {
        MIVO_LOG_W(TAG, "MQTT Connection close");
        // A failed TLS set-up stays visible until the next attempt.
        if(client->status != MqttClientStatusError)
            set_status(client, MqttClientStatusNotConnected);
        // Ping timer and connection pointer are cleared before any reconnection below, because
        // mqtt_connect sets both anew and start_ping_timer would skip a timer that still counted
        // as running.
        stop_ping_timer(client);
        client->conn = nullptr;
        free_ca_bundle(client);
        // Streaming publishes over the broker connection, so it ends with it.
        mqtt_screen_streaming_stop(client);
        // Without Wi-Fi nothing is scheduled; the next Connected state starts the connection
        // instead.
        if(client->is_wifi_up) {
            if(client->fast_reconnect) {
                // Cleared before use, so the shortcut counts for one attempt and a failure of that
                // attempt falls back to the delay.
                client->fast_reconnect = false;
                mqtt_connect(client);
            } else {
                schedule_reconnect(client);
            }
        }
    }
}

// Opens a new connection with the current client id and link token. Callers make sure that none is
// open, as client->conn is simply overwritten.
void mqtt_connect(MqttClient* client) {
    stop_reconnect_timer(client);
    // Ends the error status that a failed TLS set-up left standing, so that the close event of
    // this attempt can report normally again.
    if(client->status == MqttClientStatusError)
        set_status(client, MqttClientStatusNotConnected);
    MIVO_LOG_D(TAG, "Connecting to %s ...", client->config.broker_url);
    MivoString* user =
        mivo_string_alloc_printf("Orlume device %s", mivo_string_get_cstr(client->device_serial));
    struct mg_mqtt_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    // Version 5 brings the message properties, such as response topic and correlation data, that
    // the request handlers depend on.
    opts.version = 5;
    opts.clean = true;
    opts.user = mg_str(mivo_string_get_cstr(user));
    opts.pass = mg_str(mivo_string_get_cstr(client->link_token));
    opts.client_id = mg_str(mivo_string_get_cstr(client->client_id));
    ++client->connect_attempts;
    // The close event of a connection that fails at once already set up the retry.
    struct mg_connection* c =
        mg_mqtt_connect(&client->mgr, client->config.broker_url, &opts, broker_event, client);
    // The login packet is already in the connection's send buffer, so the text is no longer
    // needed.
    mivo_string_free(user);
    if(c != nullptr && !c->is_closing) {
        client->conn = c;
        // The CONNACK stands for the first answer.
        start_ping_timer(client);
        // Set after start_ping_timer so that the first tick finds it still true unless a CONNACK
        // has cleared it, and then closes the connection instead of pinging.
        client->ping_unanswered = true;
    } else if(c == nullptr && client->is_wifi_up) {
        // With no connection object there will be no close event, so the retry has to be scheduled
        // here.
        schedule_reconnect(client);
    }
}

// Runs on the polling thread, which is why it may read and change the client without a lock.
// Results are written through the message's pointers into the waiting caller's variables.
void handle_message(MqttClient* client, const MqttClientMessage* message) {
    switch(message->type) {
        case MqttClientMessageWifiStateChange:
            if(message->data.wifi_state == WifiStateConnected) {
                if(!client->is_wifi_up && client->conn == nullptr) {
                    // Set before connecting, because mqtt_connect schedules a retry after an
                    // immediate failure only while Wi-Fi counts as up.
                    client->is_wifi_up = true;
                    mqtt_connect(client);
                }
                client->is_wifi_up = true;
            } else {
                // An open connection is left alone: it may survive a short drop, and otherwise the
                // ping timer closes it. If Wi-Fi is back by then, the close event reconnects.
                client->is_wifi_up = false;
                stop_reconnect_timer(client);
            }
            break;
        case MqttClientMessageGetStatus:
            *message->data.status = client->status;
            break;
        case MqttClientMessageUnlink:
            if(client->conn != nullptr) {
                // The close event comes after this handler has returned, so the reconnection
                // already sees the session state left by the steps below.
                client->conn->is_closing = 1;
                client->fast_reconnect = true;
            }
            // Unlinked whatever the card does, with a client id of its own; a
            // file that stayed is not read back, or it would link again.
            mivo_string_reset(client->client_id);
            if(!mqtt_session_remove(client)) {
                MIVO_LOG_W(TAG, "Unlinked until the next start: session file not removed");
                mqtt_session_forget(client);
            } else if(!mqtt_session_load(client)) {
                MIVO_LOG_W(TAG, "Running without a session file");
            }
            break;
        case MqttClientMessageRequestPin: {
            bool sent = false;
            // The PIN comes back on the device topic, which is subscribed only while unlinked. In
            // other states the caller gets false at once.
            if(client->status == MqttClientStatusConnectedNotLinked && client->conn != nullptr) {
                MivoString* topic =
                    mivo_string_alloc_printf("%s/%s/up/%s/link/request", kDevicesPrefix,
                                             mivo_string_get_cstr(client->device_serial), kVersion);
                // True means the request was handed to the connection; the PIN itself arrives
                // later as a LinkPin event.
                sent = mqtt_client_publish(client, mg_str(mivo_string_get_cstr(topic)),
                                           mg_str("{}"), 2, nullptr, 0);
                mivo_string_free(topic);
            }
            *message->data.result = sent;
            break;
        }
        case MqttClientMessageGetSessionInfo:
            // Each output is optional; a null pointer skips that value.
            if(message->data.info.session_id != nullptr)
                mivo_string_set(message->data.info.session_id, client->session_id);
            if(message->data.info.email != nullptr)
                mqtt_session_read(client, "email", message->data.info.email);
            if(message->data.info.user_id != nullptr)
                mqtt_session_read(client, "user_id", message->data.info.user_id);
            break;
        default:
            mivo_crash("MqttClient: unknown message");
    }
}

// Handler of the local UDP socket that exists to give wake-ups a connection id to go to.
void wakeup_event(struct mg_connection* c, int ev, void* ev_data) {
    MqttClient* client = static_cast<MqttClient*>(c->fn_data);
    if(ev == MG_EV_READ) {
        c->recv.len = 0; // nobody sends here
    } else if(ev == MG_EV_WAKEUP) {
        auto* data = static_cast<struct mg_str*>(ev_data);
        // The message travels as raw bytes, so sender and receiver must agree on the exact struct.
        mivo_check(data->len == sizeof(MqttClientMessage));
        MqttClientMessage message;
        std::memcpy(&message, data->buf, sizeof(message));
        handle_message(client, &message);
        // Unlocked last, once the results are written: from then on the caller may return, and the
        // variables the message points to are gone. Wi-Fi messages carry no lock, as nobody waits
        // for them.
        if(message.lock != nullptr)
            api_lock_unlock(message.lock);
    }
}

// Copies the state into a message instead of acting on it, so that the client's fields are changed
// by the polling thread alone. The zeroed message leaves the lock null.
void wifi_state_callback(const void* value, void* context) {
    MqttClient* client = static_cast<MqttClient*>(context);
    MqttClientMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = MqttClientMessageWifiStateChange;
    message.data.wifi_state = static_cast<const WifiInfo*>(value)->state;
    mg_wakeup(&client->mgr, client->wakeup_conn_id, &message, sizeof(message));
}

// Posts the message and blocks until wakeup_event releases the lock, which is what keeps pointers
// to the caller's stack valid. It must not be called from the thread that runs mqtt_client_poll,
// which would then wait for itself.
void send_and_wait(MqttClient* client, MqttClientMessage* message) {
    mivo::api_call(message->lock, [&] {
        mivo_check(mg_wakeup(&client->mgr, client->wakeup_conn_id, message, sizeof(*message)));
    });
}

} // namespace

// Returns a view into the message, to be copied if it is kept beyond the event. Without a match
// the length is 0, which callers take as missing.
struct mg_str mqtt_client_get_prop(struct mg_mqtt_message* mm, uint8_t id) {
    struct mg_str value = mg_str_n(nullptr, 0);
    struct mg_mqtt_prop prop;
    for(size_t ofs = mg_mqtt_next_prop(mm, &prop, 0); ofs > 0;
        ofs = mg_mqtt_next_prop(mm, &prop, ofs)) {
        // Empty values are passed over, and of several properties with the same id the last one
        // wins.
        if(prop.id == id && prop.val.len > 0)
            value = prop.val;
    }
    return value;
}

// Works on the connection directly, so it belongs on the polling thread. False means there is no
// connection; true means the message was queued, not that the broker has received it.
bool mqtt_client_publish(MqttClient* client, struct mg_str topic, struct mg_str payload,
                         uint8_t qos, struct mg_mqtt_prop* props, size_t num_props) {
    if(client->conn == nullptr)
        return false;
    struct mg_mqtt_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    opts.topic = topic;
    opts.message = payload;
    opts.qos = qos;
    opts.props = props;
    opts.num_props = num_props;
    mg_mqtt_pub(client->conn, &opts);
    return true;
}

// Builds the client without connecting: the first connection waits for a Connected state from
// Wi-Fi and for mqtt_client_poll to process it.
MqttClient* mqtt_client_alloc(const MqttClientConfig* config, const char* device_serial) {
    MqttClient* client = static_cast<MqttClient*>(std::malloc(sizeof(MqttClient)));
    std::memset(client, 0, sizeof(*client));
    // The texts are copied, so the caller's config may go away afterwards. The Wi-Fi state, frame
    // source and frame context below are kept as plain pointers and have to outlive the client.
    client->config.broker_url = copy_text(config->broker_url);
    client->config.server_name = copy_text(config->server_name);
    client->config.session_path = copy_text(config->session_path);
    client->config.ca_path = copy_text(config->ca_path);
    client->config.http_url = copy_text(config->http_url);
    client->config.wifi_state = config->wifi_state;
    client->config.frame_source = config->frame_source;
    client->config.frame_context = config->frame_context;
    client->status = MqttClientStatusNotConnected;
    client->device_serial = mivo_string_alloc_set_str(device_serial);
    client->client_id = mivo_string_alloc();
    client->session_id = mivo_string_alloc();
    client->link_token = mivo_string_alloc();
    // Without a usable file the client runs unlinked, and a link made now
    // lasts until the next start.
    if(!mqtt_session_load(client))
        MIVO_LOG_W(TAG, "Running without a session file");
    mg_mgr_init(&client->mgr);
    mg_wakeup_init(&client->mgr);
    // Port 0 lets the system pick a free one, so the socket cannot collide with another service.
    struct mg_connection* wakeup =
        mg_listen(&client->mgr, "udp://127.0.0.1:0", wakeup_event, client);
    mivo_check(wakeup != nullptr);
    client->wakeup_conn_id = wakeup->id;
    client->event_pubsub = mivo_pubsub_alloc();
    client->is_wifi_up = false;
    client->reconnect_delay = MQTT_CLIENT_RECONNECT_DELAY_MS;
    // Subscribed last, since the callback needs the manager and wakeup_conn_id to be ready.
    if(client->config.wifi_state != nullptr)
        client->wifi_sub =
            mivo_state_subscribe(client->config.wifi_state, wifi_state_callback, client);
    return client;
}

// Takes the client apart in dependency order. No other thread may be inside a public call by now,
// as its message would go unanswered.
void mqtt_client_free(MqttClient* client) {
    // First of all, so that no Wi-Fi callback wakes a manager that is being torn down.
    if(client->wifi_sub != nullptr)
        mivo_state_unsubscribe(client->wifi_sub);
    // Freeing the manager closes the connections and raises their close events; with Wi-Fi marked
    // as down, the broker's does not start a new connection.
    client->is_wifi_up = false;
    mqtt_screen_streaming_stop(client);
    stop_reconnect_timer(client);
    stop_ping_timer(client);
    // The close events raised here still use the client's strings, context and pubsub, which is
    // why those are freed afterwards.
    mg_mgr_free(&client->mgr);
    stop_reconnect_timer(client);
    free_ca_bundle(client);
    mivo_pubsub_free(client->event_pubsub);
    mivo_string_free(client->device_serial);
    mivo_string_free(client->client_id);
    mivo_string_free(client->session_id);
    mivo_string_free(client->link_token);
    std::free(const_cast<char*>(client->config.broker_url));
    std::free(const_cast<char*>(client->config.server_name));
    std::free(const_cast<char*>(client->config.session_path));
    std::free(const_cast<char*>(client->config.ca_path));
    std::free(const_cast<char*>(client->config.http_url));
    std::free(client);
}

// Everything in the client advances from here: network events, timers and the requests of other
// threads. It has to be called repeatedly from one thread, or blocked callers stay blocked.
void mqtt_client_poll(MqttClient* client, int ms) {
    mg_mgr_poll(&client->mgr, ms);
}

// Asks the polling thread rather than reading the field, so the answer fits in order with the
// events handled there.
MqttClientStatus mqtt_client_get_status(MqttClient* client) {
    MqttClientStatus status = MqttClientStatusError;
    MqttClientMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = MqttClientMessageGetStatus;
    message.data.status = &status;
    send_and_wait(client, &message);
    return status;
}

// Returns whether the request could be sent; subscribe to the pubsub beforehand to receive the
// PIN.
bool mqtt_client_request_link_pin(MqttClient* client) {
    bool result = false;
    MqttClientMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = MqttClientMessageRequestPin;
    message.data.result = &result;
    send_and_wait(client, &message);
    return result;
}

// On return the session has been dropped locally, but the old connection may still be closing; the
// status event tells when the new one is ready.
void mqtt_client_unlink(MqttClient* client) {
    MqttClientMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = MqttClientMessageUnlink;
    send_and_wait(client, &message);
}

void mqtt_client_get_session_info(MqttClient* client, MivoString* session_id, MivoString* email,
                                  MivoString* user_id) {
    MqttClientMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = MqttClientMessageGetSessionInfo;
    message.data.info.session_id = session_id;
    message.data.info.email = email;
    message.data.info.user_id = user_id;
    send_and_wait(client, &message);
}

// Needs no wake-up, as the pointer is set in mqtt_client_alloc and stays the same until
// mqtt_client_free. The client keeps ownership.
MivoPubSub* mqtt_client_get_pubsub(MqttClient* client) {
    return client->event_pubsub;
}
