// The HTTPS test.
#include "https_test/https_test.h"

#include "mongoose.h"
#include "mongoose_glue.h"
#include "network.h"

#include "debug_tools/debug_tools.h"

#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdlib>

// Fetches one page with mongoose and logs the answer. https_test_app opens the network and polls;
// the handler sets up TLS when the connection is made, queues the request and sets done on an
// answer or an error. The handler reaches HttpTestApp through fn_data, so the struct, which lives
// on the stack, must outlast the connection manager.
#define TAG "HttpsTest"

#ifndef ORLUME_HTTPS_TEST_URL
#define ORLUME_HTTPS_TEST_URL "https://www.example.com/"
#endif

namespace {

// The stop flag is looked at between polls, so a poll with nothing to do delays the exit by up to
// a second.
constexpr int kPollMs = 1000;
constexpr size_t kMaxCaBundle = 512 * 1024;

struct HttpTestApp {
    void* network;
    struct mg_mgr mgr;
    bool done;
    const char* url;
    // Filled by the handler for an https URL and kept until the manager is freed; it stays null
    // for plain http.
    char* ca;
};

// The whole bundle through the web server's file table, NUL-terminated.
char* https_test_read_ca(size_t* length) {
    return http_fs_read_text(HTTPS_TEST_CA_PATH, kMaxCaBundle, length);
}

void https_test_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* app = static_cast<HttpTestApp*>(c->fn_data);
    if(ev == MG_EV_CONNECT) {
        if(mg_url_is_ssl(app->url)) {
            size_t ca_len = 0;
            app->ca = https_test_read_ca(&ca_len);
            if(app->ca == nullptr) {
                MIVO_LOG_E(TAG, "Failed to read CA bundle from %s", HTTPS_TEST_CA_PATH);
                c->is_closing = 1;
                return;
            }
            struct mg_tls_opts opts = {};
            opts.ca = mg_str_n(app->ca, ca_len);
            // The host name the server's certificate is checked against; the CA bundle alone would
            // accept a valid certificate for another host.
            opts.name = mg_url_host(app->url);
            mg_tls_init(c, &opts);
        }
        // Queued right after mg_tls_init, so for https the request goes out encrypted once the
        // handshake is done. The host is a slice of the URL without its own terminator, hence the
        // printed length.
        const struct mg_str host = mg_url_host(app->url);
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\n\r\n", mg_url_uri(app->url),
                  static_cast<int>(host.len), host.buf);
    } else if(ev == MG_EV_TLS_HS) {
        MIVO_LOG_I(TAG, "TLS handshake successful");
    } else if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        // message covers the status line and headers as well as the body.
        MIVO_LOG_I(TAG, "Data received: %.*s", static_cast<int>(hm->message.len), hm->message.buf);
        c->is_closing = 1;
        app->done = true;
    } else if(ev == MG_EV_ERROR) {
        MIVO_LOG_E(TAG, "Error occurred: %s", static_cast<const char*>(ev_data));
        app->done = true;
    }
}

} // namespace

extern "C" int32_t https_test_app(void* context) {
    (void)context;
    // No loop to stop: the poll loop ends at its next turn.
    DebugExitFlag* stop = debug_exit_flag_alloc(mivo_thread_get_current());

    HttpTestApp app = {};
    const char* url = std::getenv("ORLUME_HTTPS_TEST_URL");
    // An unset or empty variable falls back to the built-in URL. The pointer is kept, not a copy,
    // so the environment must not change during the test.
    app.url = url != nullptr && *url != '\0' ? url : ORLUME_HTTPS_TEST_URL;
    app.network = mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_mgr_init(&app.mgr);
    MIVO_LOG_I(TAG, "Fetching %s", app.url);
    if(mg_http_connect(&app.mgr, app.url, https_test_handler, &app) == nullptr) {
        MIVO_LOG_E(TAG, "Error occurred: %s", "invalid URL");
        // Skips the poll loop but still runs the cleanup below.
        app.done = true;
    }
    // A connection that closes without an answer leaves the test polling
    // until it is stopped.
    while(!app.done && !debug_exit_flag_is_set(stop))
        mg_mgr_poll(&app.mgr, kPollMs);
    if(!app.done)
        MIVO_LOG_I(TAG, "Stopped");

    // The manager goes first, so no connection is left when the CA text and the network are
    // released.
    mg_mgr_free(&app.mgr);
    mg_free(app.ca);
    network_deinit_current_thread();
    mivo_record_close(RECORD_NETWORK);
    debug_exit_flag_free(stop);
    return 0;
}
