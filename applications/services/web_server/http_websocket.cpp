// The WebSocket test endpoint "/ws_test": echoes text messages and sends
// "Tick" every second to each open client.
#include "http_api_network_i.h"

#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mutex.h"
#include "core/timer.h"

#include <cstring>

// Upgrades a request to a WebSocket, echoes its text messages and pushes a periodic text to it.
// The route callback fills the connection's slots, and the open, message, wake-up and close events
// then arrive through them. Each open client has a node in the list of WsTestCtx with its own
// timer. The timer runs on another thread and never touches the connection: it posts a wake-up by
// id, and the send happens in the wake-up handler.
#define TAG "WsTest"

namespace {

constexpr uint32_t kTickMs = 1000;
constexpr const char* kTick = "Tick";

// Holds the connection's id rather than a pointer, so a late tick cannot reach a connection that
// has been freed.
struct WsClientCtx {
    unsigned long conn_id;
    MivoTimer* test_tmr;
    WsClientCtx* next;
};

struct WsTestCtx {
    WsClientCtx* clients;
};

// Timer thread: only posts a wake-up to the connection, by id.
void websocket_test_async_tmr_cb(void* context) {
    WsClientCtx* client = static_cast<WsClientCtx*>(context);
    mg_wakeup(web_srv_get_mgr(), client->conn_id, kTick, std::strlen(kTick));
}

void websocket_test_on_wakeup(struct mg_connection* c, const void* data, size_t len) {
    MIVO_LOG_I(TAG, "Wakeup");
    mg_ws_send(c, data, len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    MIVO_LOG_I(TAG, "Msg flags: %02X len: %u", wm->flags, static_cast<unsigned>(wm->data.len));
    // The low four bits of flags are the opcode: 0x81, a final text frame, gives 1. Binary and
    // control frames are not echoed.
    if((wm->flags & 0x0F) != WEBSOCKET_OP_TEXT)
        return;
    // The payload has no terminator, so its length must limit the print.
    MIVO_LOG_I(TAG, "%.*s", static_cast<int>(wm->data.len), wm->data.buf);
    mg_ws_send(c, wm->data.buf, wm->data.len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_close(struct mg_connection* c) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    WsTestCtx* ctx = static_cast<WsTestCtx*>(slots->route_context);
    if(ctx != nullptr) {
        // Walking by the address of each link lets the first node be removed like any other. If
        // the close comes before a client was added, nothing matches.
        for(WsClientCtx** p = &ctx->clients; *p != nullptr; p = &(*p)->next) {
            if((*p)->conn_id != c->id)
                continue;
            WsClientCtx* client = *p;
            *p = client->next;
            // Returns once no tick of it can still run.
            mivo_timer_free(client->test_tmr);
            mivo_delete(client);
            break;
        }
    }
    slots->on_data = nullptr;
    slots->on_ws_message = nullptr;
    slots->on_wakeup = nullptr;
    slots->on_close = nullptr;
    slots->route_context = nullptr;
    MIVO_LOG_I(TAG, "Close");
}

// Called for the upgrade's open event (no buffer) only.
void websocket_test_on_open(struct mg_connection* c, struct mg_iobuf* buf, void* ev_data) {
    if(buf != nullptr)
        return;
    HttpConnectionSlots* slots = http_connection_slots(c);
    WsTestCtx* ctx = static_cast<WsTestCtx*>(slots->route_context);
    WsClientCtx* client = mivo_new<WsClientCtx>();
    client->conn_id = c->id;
    client->test_tmr = mivo_timer_alloc(websocket_test_async_tmr_cb, MivoTimerTypePeriodic, client);
    client->next = ctx->clients;
    ctx->clients = client;
    // Started last, because the callback reads conn_id from the client.
    mivo_timer_start(client->test_tmr, kTickMs);
    MIVO_LOG_I(TAG, "Open");
}

} // namespace

void* http_websocket_alloc(void) {
    return mivo_new<WsTestCtx>();
}

void http_websocket_free(void* context) {
    WsTestCtx* ctx = static_cast<WsTestCtx*>(context);
    while(ctx->clients != nullptr) {
        WsClientCtx* client = ctx->clients;
        ctx->clients = client->next;
        // The timer goes before its client, since its callback uses the client as context.
        mivo_timer_free(client->test_tmr);
        mivo_delete(client);
    }
    mivo_delete(ctx);
}

bool http_websocket_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context) {
    // A plain HTTP request to this path is declined, so dispatch goes on to later entries.
    if(!http_rest_is_empty(rest) || mg_http_get_header(hm, "Sec-WebSocket-Key") == nullptr)
        return false;
    HttpConnectionSlots* slots = http_connection_slots(c);
    slots->on_data = websocket_test_on_open;
    slots->on_ws_message = websocket_test_on_message;
    slots->on_wakeup = websocket_test_on_wakeup;
    slots->on_close = websocket_test_on_close;
    slots->route_context = context;
    // The slots must be set before this call, because the open event can fire inside it and is
    // delivered through on_data.
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}
