// "WebSrv": the manager, the root route table and the poll loop.
#include "http_api_network_i.h"
#include "web_server_i.h"

#include "mongoose_glue.h"
#include "network.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <atomic>

// Builds the one WebServer, registers the root routes, publishes the object through an atomic
// pointer and then polls the manager for good on the calling thread. Other threads reach the
// manager through web_srv_get_mgr, which halts if it is called before the pointer is published.
#define TAG "WebSrv"

namespace {

struct WebServer {
    HttpHandlersList handlers; // first member: the listener's context
    struct mg_mgr mgr;
};

std::atomic<WebServer*> instance{nullptr};

// Rows are offered a request in this order. The empty prefix stays last, or the file directory
// would come before /api and /ws_test for GET requests.
const HttpHandler handlers_root[] = {
    {.uri = "/api",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_root_alloc,
     .ctx_free = http_api_root_free,
     .on_request = http_api_root_callback,
     .on_headers = http_api_root_hdr_callback},
    {.uri = "/api",
     .method = "OPTIONS",
     .type = HttpHandlerCustom,
     .on_request = http_api_options_callback},
    {.uri = "/ws_test",
     .method = "GET",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_websocket_alloc,
     .ctx_free = http_websocket_free,
     .on_request = http_websocket_callback},
    {.uri = "",
     .method = "GET",
     .type = HttpHandlerDir,
     .path = "/assets/www/",
     .extra_headers = HTTP_HEADERS_PLAIN},
};

} // namespace

extern "C" {

struct mg_mgr* web_srv_get_mgr(void) {
    WebServer* server = instance.load(std::memory_order_acquire);
    mivo_check(server != nullptr);
    return &server->mgr;
}

int32_t web_srv_start(void* context) {
    (void)context;
    mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_log_set(MG_LL_INFO);
    WebServer* server = mivo_new<WebServer>();
    mg_mgr_init(&server->mgr);
    mg_wakeup_init(&server->mgr);
    http_handler_add_table(&server->handlers, handlers_root,
                           sizeof(handlers_root) / sizeof(handlers_root[0]));
    // Published only after the manager, its wake-up channel and the routes are set up. The release
    // store pairs with the acquire load in web_srv_get_mgr.
    instance.store(server, std::memory_order_release);
    // A failed listen is only logged: the loop still runs, so the published manager keeps being
    // polled.
    if(mg_http_listen(&server->mgr, "http://0.0.0.0", http_event_handler, &server->handlers) ==
       nullptr)
        MIVO_LOG_E(TAG, "Cannot listen on port 80");
    else
        MIVO_LOG_I(TAG, "Listening on port 80");
    for(;;)
        mg_mgr_poll(&server->mgr, 1000);
}

} // extern "C"
