// BLE module of the API: enable, disable, status and forgetting the pairing.
#include "http_api_network_i.h"

#include "ble/ble.h"

#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <arpa/inet.h>
#include <cJSON.h>

namespace {

// Serves the API's BLE routes and answers two questions for the API's access check. A route
// handler opens the BLE record, makes one service call, closes the record and turns the result
// into a reply; http_api_ble_callback reaches the handlers through the list that
// http_api_ble_alloc fills from handlers_ble. The access check first asks http_api_is_ble_bridged
// whether a connection comes from the BLE repeater, and if so lets http_api_ble_peer_paired
// decide.
struct ApiModuleCtx {
    HttpHandlersList handlers;
};

// Indexed by the numeric value of status.state, so order and length must follow the service's
// enum; the pairing names below depend on theirs in the same way.
const char* const ble_state_names[] = {"reset",   "initialization", "disabled",
                                       "enabled", "connected",      "internal error"};
const char* const ble_pairing_state_names[] = {"unknown", "not paired", "paired"};

// The caller owes a mivo_record_close(RECORD_BLE) for each call.
Ble* open_ble() {
    return mivo::record_open(records::ble);
}

bool api_ble_enable_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    // The result is kept in a local so that one close serves both replies.
    const bool started = ble_start(open_ble());
    mivo_record_close(RECORD_BLE);
    if(started)
        http_reply_ok(c);
    else
        http_reply_error(c, 404, "Unable to start BLE");
    return true;
}

bool api_ble_disable_callback(struct mg_str rest, struct mg_connection* c,
                              struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    const bool stopped = ble_stop(open_ble());
    mivo_record_close(RECORD_BLE);
    if(stopped)
        http_reply_ok(c);
    else
        http_reply_error(c, 404, "Unable to stop BLE");
    return true;
}

bool api_ble_get_state_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    BleStatus status = {};
    const bool read = ble_get_status(open_ble(), &status);
    mivo_record_close(RECORD_BLE);
    if(!read) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Also the bounds check for ble_state_names: a state at or past the count must not reach the
    // lookup below.
    if(status.state == BleServiceStateError || status.state >= BleServiceStateCount) {
        http_reply_error(c, 400, "internal error");
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "state", ble_state_names[status.state]);
    if(status.state == BleServiceStateConnected)
        cJSON_AddStringToObject(root, "address", status.remote_device_address);
    // Unlike the state, a pairing value out of range does not fail the request; it is reported as
    // "unknown".
    cJSON_AddStringToObject(root, "pairing",
                            status.pairing < BlePairingStateCount
                                ? ble_pairing_state_names[status.pairing]
                                : "unknown");
    // The text is an allocation apart from the tree, so each is freed on its own. mg_http_reply
    // formats the body into the connection's send buffer, so neither is needed after it.
    char* text = cJSON_Print(root);
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s", text != nullptr ? text : "");
    cJSON_free(text);
    cJSON_Delete(root);
    return true;
}

bool api_ble_delete_pairing_callback(struct mg_str rest, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    const bool forgotten = ble_forget(open_ble());
    mivo_record_close(RECORD_BLE);
    if(forgotten)
        http_reply_ok(c);
    else
        http_reply_error(c, 503, "Unable to remove pairing");
    return true;
}

const HttpHandler handlers_ble[] = {
    {.uri = "enable",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_ble_enable_callback},
    {.uri = "disable",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_ble_disable_callback},
    {.uri = "status",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_ble_get_state_callback},
    {.uri = "pairing",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .on_request = api_ble_delete_pairing_callback},
};

} // namespace

void* http_api_ble_alloc(void) {
    ApiModuleCtx* ctx = mivo_new<ApiModuleCtx>();
    // The count is computed from the array, so a row added to handlers_ble is registered without a
    // change here.
    http_handler_add_table(&ctx->handlers, handlers_ble,
                           sizeof(handlers_ble) / sizeof(handlers_ble[0]));
    return ctx;
}

void http_api_ble_free(void* context) {
    ApiModuleCtx* ctx = static_cast<ApiModuleCtx*>(context);
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

bool http_api_ble_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                           void* context) {
    return http_handle_request(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}

bool http_api_is_ble_bridged(struct mg_connection* c) {
    const uint16_t port = ble_http_repeater_connection_port();
    if(port == 0 || c->rem.is_ip6 || c->rem.ip[0] != 127 || c->rem.ip[1] != 0 ||
       c->rem.ip[2] != 0 || c->rem.ip[3] != 1)
        return false;
    // mongoose keeps the port in network byte order. Port 50000 is 0xC350, which a little-endian
    // CPU would read as 0x50C3, or 20675, and the comparison would fail without ntohs.
    return ntohs(c->rem.port) == port;
}

// Asks the service each time and caches nothing, so a change of the pairing state shows at the
// next access check.
bool http_api_ble_peer_paired(void) {
    const bool paired = ble_get_pairing_state(open_ble()) == BlePairingStatePaired;
    mivo_record_close(RECORD_BLE);
    return paired;
}
