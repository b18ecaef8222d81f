/**
 * @file mqtt_api.cpp
 * The cloud's requests to the local HTTP API: an allow-listed raw request
 * goes unchanged to the device's own web server on the loopback address and
 * the whole response comes back on the request's response topic.
 */
#include "mqtt_client_i.h"

#include "core/log.h"

#include <cstdlib>
#include <cstring>

// Runs one short-lived HTTP exchange for each MQTT request that passes the checks.
// mqtt_api_handle_request checks the raw bytes, copies what must outlast the MQTT event into an
// MqttHttpContext and opens a connection on the client's own manager. From there http_event drives
// the exchange: it sends the request on connect, gathers the response and publishes it through
// answer. The context belongs to the connection and is freed in its close event; its answered flag
// keeps a request from being answered twice, or at all after an error or time-out.
#define TAG "MqttApi"

typedef enum {
    MethodGet = 0,
    MethodPost = 1,
    MethodDelete = 2,
    MethodUnknown = 3,
} MqttApiMethod;

namespace {

// Indexed by MqttApiMethod, so the order must follow the values 0 to 2. MethodUnknown has no name
// here and must not appear in kAllowList, or the lookup would read past the array.
const char* const kMethodNames[] = {"GET", "POST", "DELETE"};

struct MqttApiRoute {
    const char* route;
    MqttApiMethod method;
};

// Removal is "storage/remove", the storage API's own route for it.
const MqttApiRoute kAllowList[] = {
    {"version", MethodGet},
    {"status", MethodGet},
    {"status/system", MethodGet},
    {"status/power", MethodGet},
    {"display/draw", MethodPost},
    {"display/draw", MethodDelete},
    {"audio/play", MethodPost},
    {"audio/play", MethodDelete},
    {"display/brightness", MethodGet},
    {"display/brightness", MethodPost},
    {"audio/volume", MethodGet},
    {"audio/volume", MethodPost},
    {"input", MethodPost},
    {"assets/upload", MethodPost},
    {"assets/upload", MethodDelete},
    {"storage/write", MethodPost},
    {"storage/read", MethodGet},
    {"storage/list", MethodGet},
    {"storage/mkdir", MethodPost},
    {"storage/remove", MethodDelete},
};

struct MqttHttpContext {
    MqttClient* mqtt;
    char* response_topic;
    // Kept with its own length, as correlation data is binary in MQTT 5 and may hold zero bytes.
    char* cor_data;
    size_t cor_data_len;
    char* request_data;
    size_t request_len;
    // Counts manager polls, not milliseconds, so the real time-out depends on how often the
    // manager is polled.
    uint32_t poll_cnt;
    bool answered;
};

char* copy_bytes(struct mg_str s) {
    char* copy = static_cast<char*>(std::malloc(s.len + 1));
    std::memcpy(copy, s.buf, s.len);
    copy[s.len] = '\0';
    return copy;
}

void context_free(MqttHttpContext* ctx) {
    std::free(ctx->response_topic);
    std::free(ctx->cor_data);
    std::free(ctx->request_data);
    std::free(ctx);
}

// The response is whole once its head and Content-Length bytes are in; one
// without a length ends with the connection.
bool response_complete(struct mg_connection* c, bool closing, struct mg_str* message) {
    struct mg_http_message hm;
    const int head = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    if(head <= 0)
        return false;
    if(mg_http_get_header(&hm, "Content-Length") == nullptr) {
        if(!closing)
            return false;
        *message = mg_str_n(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
        return true;
    }
    // The parsed message length is head plus Content-Length: a 100-byte head announcing 50 bytes
    // waits until 150 have arrived.
    if(hm.message.len > c->recv.len)
        return false;
    *message = hm.message;
    return true;
}

// The message still points into the connection's receive buffer, so it has to be published before
// that connection is gone. The requester's correlation data goes back with it to pair response and
// request.
void answer(MqttHttpContext* ctx, struct mg_str message) {
    ctx->answered = true;
    MIVO_LOG_T(TAG, "HTTP resp: %.*s", static_cast<int>(message.len), message.buf);
    struct mg_mqtt_prop prop;
    std::memset(&prop, 0, sizeof(prop));
    prop.id = MQTT_PROP_CORRELATION_DATA;
    prop.val = mg_str_n(ctx->cor_data, ctx->cor_data_len);
    if(!mqtt_client_publish(ctx->mqtt, mg_str(ctx->response_topic), message, 2, &prop, 1))
        MIVO_LOG_W(TAG, "MQTT died before response is sent");
}

void http_event(struct mg_connection* c, int ev, void* ev_data) {
    auto* ctx = static_cast<MqttHttpContext*>(c->fn_data);
    if(ev == MG_EV_CONNECT) {
        mg_send(c, ctx->request_data, ctx->request_len);
    } else if(ev == MG_EV_READ) {
        struct mg_str message;
        if(!ctx->answered && response_complete(c, false, &message)) {
            answer(ctx, message);
            c->is_closing = 1;
        }
    } else if(ev == MG_EV_POLL) {
        // A count of 3 closes the connection on the third poll. Testing for zero first keeps the
        // unsigned counter from wrapping round on later polls.
        if(ctx->poll_cnt > 0 && --ctx->poll_cnt == 0 && !ctx->answered) {
            MIVO_LOG_E(TAG, "HTTP timeout");
            ctx->answered = true; // nothing goes out after a time-out
            c->is_closing = 1;
        }
    } else if(ev == MG_EV_ERROR) {
        MIVO_LOG_E(TAG, "HTTP error: %s", static_cast<const char*>(ev_data));
        // What came before the error (an answer cut at the receive limit)
        // is not the answer.
        ctx->answered = true;
    } else if(ev == MG_EV_CLOSE) {
        struct mg_str message;
        if(!ctx->answered && response_complete(c, true, &message))
            answer(ctx, message);
        MIVO_LOG_T(TAG, "HTTP close");
        // A connection that was opened ends here whatever the outcome, so this is the one place in
        // the handler that frees the context.
        context_free(ctx);
        c->fn_data = nullptr;
    }
}

} // namespace

// Route and method must match in the same row, exactly and case-sensitively: "version" passes with
// GET but not with POST.
bool mqtt_api_is_allowed(struct mg_str method, struct mg_str route) {
    for(const MqttApiRoute& row : kAllowList) {
        if(mg_strcmp(route, mg_str(row.route)) == 0 &&
           mg_strcmp(method, mg_str(kMethodNames[row.method])) == 0)
            return true;
    }
    return false;
}

bool mqtt_api_request_is_acceptable(const char* data, size_t len) {
    struct mg_http_message hm;
    const int head = mg_http_parse(data, len, &hm);
    // The parser also accepts a response, whose first word "HTTP/1.1" then lands in the method
    // field.
    if(head <= 0 || (hm.method.len >= 5 && std::memcmp(hm.method.buf, "HTTP/", 5) == 0))
        return false;
    if(hm.uri.len <= 4 || std::strncmp(hm.uri.buf, "/api/", 5) != 0)
        return false;
    // "/api/status/power/" becomes "status/power/" here and loses its one trailing slash below.
    // The parser keeps a query string apart from the URI, so it plays no part in the match.
    struct mg_str route = mg_str_n(hm.uri.buf + 5, hm.uri.len - 5);
    if(route.len > 0 && route.buf[route.len - 1] == '/')
        --route.len;
    if(!mqtt_api_is_allowed(hm.method, route))
        return false;
    // The web server would read bytes past this one request as a second one,
    // which the allow-list never saw.
    return hm.message.len == len;
}

void mqtt_api_handle_request(MqttClient* client, struct mg_mqtt_message* mm) {
    if(!mqtt_api_request_is_acceptable(mm->data.buf, mm->data.len)) {
        MIVO_LOG_W(TAG, "Bad request");
        return;
    }
    const struct mg_str topic = mqtt_client_get_prop(mm, MQTT_PROP_RESPONSE_TOPIC);
    const struct mg_str cor_data = mqtt_client_get_prop(mm, MQTT_PROP_CORRELATION_DATA);
    if(topic.len == 0 || cor_data.len == 0) {
        MIVO_LOG_W(TAG, "Missing msg properties");
        return;
    }
    auto* ctx = static_cast<MqttHttpContext*>(std::calloc(1, sizeof(MqttHttpContext)));
    ctx->mqtt = client;
    // Topic, correlation data and payload point into the MQTT receive buffer, while the HTTP
    // exchange goes on after this event has returned.
    ctx->response_topic = copy_bytes(topic);
    ctx->cor_data = copy_bytes(cor_data);
    ctx->cor_data_len = cor_data.len;
    ctx->request_data = copy_bytes(mm->data);
    ctx->request_len = mm->data.len;
    ctx->poll_cnt = MQTT_HTTP_POLLS;
    // On success the connection owns the context; on null there is no close event to free it, so
    // it is freed here.
    if(mg_connect(&client->mgr, client->config.http_url, http_event, ctx) == nullptr) {
        MIVO_LOG_E(TAG, "HTTP connect failed");
        context_free(ctx);
    }
}
