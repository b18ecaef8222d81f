// Account module of the API: the cloud account's state, unlink and a link
// code. The link request stays open until the cloud client hears the code
// from the cloud, or 3 s pass; it is answered exactly once.
#include "http_api_network_i.h"

#include "mqtt_client/mqtt_client.h"

#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <cinttypes>
#include <cstring>

#define TAG "HttpAccount"

namespace {

constexpr uint64_t kLinkTimeoutMs = 3000;
// The cloud's codes have 4 characters; a longer one is passed on whole, not cut.
constexpr size_t kPinLength = 15;

const char* const mqtt_statuses[] = {"error", "disconnected", "not_linked", "linked"};

// The wake-up's payload: the code travels by value, so the MQTT thread never
// writes into the connection's state.
struct MqttLinkPin {
    char pin[kPinLength + 1];
    int32_t expires_at;
};

struct MqttLinkContext {
    struct mg_connection* conn;
    unsigned long conn_id;
    struct mg_mgr* mgr;
    MqttClient* mqtt;
    MivoPubSubSubscription* mqtt_event_sub;
    struct mg_timer* timeout_timer;
    bool answered;
};

bool method_is(struct mg_http_message* hm, const char* method) {
    return mg_strcmp(hm->method, mg_str(method)) == 0;
}

const char* status_name(MqttClientStatus status) {
    const size_t index = static_cast<size_t>(status);
    return index < sizeof(mqtt_statuses) / sizeof(mqtt_statuses[0]) ? mqtt_statuses[index]
                                                                    : mqtt_statuses[0];
}

void append_pair(std::string* out, const char* key, const char* value) {
    *out += "\"";
    *out += key;
    *out += "\":\"";
    http_json_escape(value, out);
    *out += "\"";
}

void http_api_account_get_status(struct mg_connection* c) {
    MqttClient* mqtt = mivo::record_open(records::mqtt);
    const MqttClientStatus status = mqtt_client_get_status(mqtt);
    std::string body;
    append_pair(&body, "state", status_name(status));
    if(status == MqttClientStatusConnectedLinked) {
        MivoString* id = mivo_string_alloc();
        MivoString* email = mivo_string_alloc();
        MivoString* user_id = mivo_string_alloc();
        mqtt_client_get_session_info(mqtt, id, email, user_id);
        body += ",";
        append_pair(&body, "id", mivo_string_get_cstr(id));
        body += ",";
        append_pair(&body, "email", mivo_string_get_cstr(email));
        body += ",";
        append_pair(&body, "user_id", mivo_string_get_cstr(user_id));
        mivo_string_free(id);
        mivo_string_free(email);
        mivo_string_free(user_id);
    }
    mivo_record_close(RECORD_MQTT);
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{%s}\n", body.c_str());
}

void http_api_account_unlink(struct mg_connection* c) {
    mqtt_client_unlink(mivo::record_open(records::mqtt));
    mivo_record_close(RECORD_MQTT);
    http_reply_ok(c);
}

void stop_timeout_timer(MqttLinkContext* ctx) {
    if(ctx->timeout_timer != nullptr) {
        mg_timer_free(&ctx->mgr->timers, ctx->timeout_timer);
        mg_free(ctx->timeout_timer);
        ctx->timeout_timer = nullptr;
    }
}

// MQTT thread.
void mqtt_link_events_callback(void* message, void* context) {
    const MqttClientEvent* event = static_cast<const MqttClientEvent*>(message);
    MqttLinkContext* ctx = static_cast<MqttLinkContext*>(context);
    if(event->type != MqttClientEventLinkPin || event->code == nullptr)
        return;
    MqttLinkPin pin{};
    std::strncpy(pin.pin, event->code, kPinLength);
    pin.expires_at = event->expires_at;
    mg_wakeup(ctx->mgr, ctx->conn_id, &pin, sizeof(pin));
}

// Server thread.
void mqtt_link_wakeup_callback(struct mg_connection* c, const void* data, size_t len) {
    MqttLinkContext* ctx = static_cast<MqttLinkContext*>(http_connection_slots(c)->route_context);
    if(ctx == nullptr || ctx->answered || len != sizeof(MqttLinkPin))
        return;
    MqttLinkPin pin;
    std::memcpy(&pin, data, sizeof(pin));
    stop_timeout_timer(ctx);
    ctx->answered = true;
    std::string code;
    http_json_escape(pin.pin, &code);
    // Without an expiry from the cloud the key stays, as -1: clients parse it.
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"code\":\"%s\",\"expires_at\":%" PRId32 "}\n",
                  code.c_str(), pin.expires_at);
    c->is_draining = 1;
}

// Server thread: the manager frees the one-shot timer once this returns.
void mqtt_link_timeout(void* arg) {
    MqttLinkContext* ctx = static_cast<MqttLinkContext*>(arg);
    ctx->timeout_timer = nullptr;
    if(ctx->answered)
        return;
    ctx->answered = true;
    http_reply_error(ctx->conn, 500, "PIN request timeout");
    ctx->conn->is_draining = 1;
}

void mqtt_link_close_callback(struct mg_connection* c) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    MqttLinkContext* ctx = static_cast<MqttLinkContext*>(slots->route_context);
    if(ctx != nullptr) {
        stop_timeout_timer(ctx);
        // Returns once no delivery to it runs any more.
        mivo_pubsub_unsubscribe(mqtt_client_get_pubsub(ctx->mqtt), ctx->mqtt_event_sub);
        mivo_record_close(RECORD_MQTT);
        mivo_delete(ctx);
    }
    slots->on_close = nullptr;
    slots->on_wakeup = nullptr;
    slots->route_context = nullptr;
}

void http_api_account_link(struct mg_connection* c) {
    MqttClient* mqtt = mivo::record_open(records::mqtt);
    const MqttClientStatus status = mqtt_client_get_status(mqtt);
    if(status != MqttClientStatusConnectedNotLinked) {
        mivo_record_close(RECORD_MQTT);
        http_reply_error(
            c, 400, status == MqttClientStatusConnectedLinked ? "Already linked" : "Not connected");
        return;
    }
    MqttLinkContext* ctx = mivo_new<MqttLinkContext>();
    ctx->conn = c;
    ctx->conn_id = c->id;
    ctx->mgr = c->mgr;
    ctx->mqtt = mqtt;
    // The reply comes later and ends the connection: the protocol lets go of
    // it, or a "Connection: close" would end it before the answer.
    c->pfn = nullptr;
    HttpConnectionSlots* slots = http_connection_slots(c);
    slots->on_close = mqtt_link_close_callback;
    slots->on_wakeup = mqtt_link_wakeup_callback;
    slots->route_context = ctx;
    ctx->mqtt_event_sub =
        mivo_pubsub_subscribe(mqtt_client_get_pubsub(mqtt), mqtt_link_events_callback, ctx);
    ctx->timeout_timer =
        mg_timer_add(c->mgr, kLinkTimeoutMs, MG_TIMER_ONCE, mqtt_link_timeout, ctx);
    if(!mqtt_client_request_link_pin(mqtt))
        MIVO_LOG_W(TAG, "Link code request not sent");
}

} // namespace

bool http_api_account_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    if(method_is(hm, "GET"))
        http_api_account_get_status(c);
    else if(method_is(hm, "DELETE"))
        http_api_account_unlink(c);
    else
        http_reply_error(c, 405, "Method Not Allowed");
    return true;
}

bool http_api_account_link_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    if(!method_is(hm, "POST")) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    http_api_account_link(c);
    return true;
}
