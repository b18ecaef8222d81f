/**
 * @file fetch_client.cpp
 * One GET on the thread "FetchClient" with its own web manager. The head
 * goes to the header callback, then the body is streamed raw.
 */
#include "fetch_client.h"

#include "mongoose.h"
#include "mongoose_glue.h"
#include "network.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "Fetch"

namespace {

constexpr uint32_t kThreadStack = 8192;
// Counted in calls of body_bytes, not in bytes or time.
constexpr uint32_t kReportEveryReads = 96;
constexpr size_t kMaxCaBundle = 512 * 1024;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36";

} // namespace

struct FetchClient {
    MivoThread* thread;
    struct mg_mgr mgr;
    // Ends the poll loop: the thread takes it at its start, and finish gives it back once the
    // request is over.
    MivoSemaphore* done_poll_semaphore;
    // Held from fetch_client_run until the thread has stopped; a count of 1 means that no request
    // is running.
    MivoSemaphore* is_processing_semaphore;
    char* url;
    FetchClientStatus status;
    uint32_t started_raw_ticks;
    uint32_t started_download_ticks;
    size_t delta_received_bytes;
    uint32_t count_receive_packets;
    // Atomic because the caller's thread sets it while the fetch thread reads it.
    std::atomic<bool> exit;
    FetchClientRawDataCallback callback_raw_data;
    FetchClientHeaderCallback callback_header;
    FetchClientErrorCallback callback_error;
    FetchClientStatusCallback callback_status;
    void* context;
    // What the answer is checked against.
    bool accept_any_status;
    uint32_t idle_timeout_ms;
    uint64_t last_activity_ms;
    bool streaming;
    bool length_known;
    // Latches the first error, whereas finished latches the end of the request; a request can
    // finish without failing.
    bool failed;
    bool finished;
    int http_status;
    char* ca;
};

namespace {

void report_error(FetchClient* client, const char* message) {
    // Only the first error reaches the callback; later ones, such as a short body after a refused
    // status, are consequences of it.
    if(client->failed)
        return;
    client->failed = true;
    MIVO_LOG_E(TAG, "%s", message);
    if(client->callback_error != nullptr)
        client->callback_error(message, client->context);
}

// The bundle through the web library's file table, NUL-terminated.
char* read_ca_bundle(size_t* length) {
    return http_fs_read_text(FETCH_CA_BUNDLE_PATH, kMaxCaBundle, length);
}

// Stops at the first character that is not a digit, so "1234 " gives 1234 and text without leading
// digits gives 0.
size_t parse_length(struct mg_str text) {
    size_t value = 0;
    for(size_t i = 0; i < text.len && text.buf[i] >= '0' && text.buf[i] <= '9'; ++i)
        value = value * 10 + static_cast<size_t>(text.buf[i] - '0');
    return value;
}

float seconds_since(uint32_t ticks) {
    // The extra tick keeps the result above zero, as callers divide by it. At 1000 ticks a second,
    // 499 elapsed ticks count as 0.5 s.
    return static_cast<float>(mivo_get_tick() - ticks + 1) /
           static_cast<float>(mivo_kernel_get_tick_frequency());
}

// Several events can end the same request, and the close event follows the others. The flag lets
// only the first release the semaphore.
void finish(FetchClient* client, struct mg_connection* c) {
    if(client->finished)
        return;
    client->finished = true;
    c->is_closing = 1;
    mivo_semaphore_release(client->done_poll_semaphore);
}

// The body has ended (the peer closed, or the announced length arrived).
void body_end(FetchClient* client) {
    // Makes the end of the body count once: after the announced length has arrived, the later
    // close event finds streaming already false.
    if(!client->streaming)
        return;
    client->streaming = false;
    const float seconds = seconds_since(client->started_download_ticks);
    // The final report carries the average since the head arrived, replacing the short-term speed
    // of the progress reports.
    client->status.speed_bytes_per_sec =
        static_cast<float>(client->status.received_download_size) / seconds;
    if(client->callback_status != nullptr)
        client->callback_status(client->status, client->context);
    // Without an announced length the close of the connection is the normal end of the body, so
    // there is nothing to compare.
    if(client->length_known &&
       client->status.received_download_size != client->status.total_download_size) {
        char text[96];
        std::snprintf(text, sizeof(text), "Body cut short: %zu of %zu bytes",
                      client->status.received_download_size, client->status.total_download_size);
        report_error(client, text);
    }
}

void body_bytes(FetchClient* client, struct mg_connection* c) {
    size_t n = c->recv.len;
    // With 100 bytes announced and 90 received, a read of 25 leaves n at 10; the other 15 are
    // dropped with the buffer.
    if(client->length_known) {
        const size_t left =
            client->status.total_download_size - client->status.received_download_size;
        // Bytes past the announced length are no part of this body.
        if(n > left)
            n = left;
    }
    client->status.received_download_size += n;
    client->delta_received_bytes += n;
    if(++client->count_receive_packets % kReportEveryReads == 0) {
        // Progress speed covers only the bytes since the previous report, which is why the tick
        // and the byte count both restart here.
        client->status.speed_bytes_per_sec = static_cast<float>(client->delta_received_bytes) /
                                             seconds_since(client->started_raw_ticks);
        client->started_raw_ticks = mivo_get_tick();
        if(client->callback_status != nullptr)
            client->callback_status(client->status, client->context);
        client->delta_received_bytes = 0;
    }
    // n is 0 when the call serves only to end an empty body. The pointer is into the receive
    // buffer, which is emptied right after, so the callback has to use or copy the bytes before it
    // returns.
    if(n > 0 && client->callback_raw_data != nullptr && !client->failed)
        client->callback_raw_data(c->recv.buf, n, client->context);
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    if(client->length_known &&
       client->status.received_download_size == client->status.total_download_size) {
        body_end(client);
        finish(client, c);
    }
}

void on_head(FetchClient* client, struct mg_connection* c, struct mg_http_message* hm) {
    // Runs before the status is judged, so the callback also sees the head of an answer that is
    // then refused.
    if(client->callback_header != nullptr)
        client->callback_header(hm->head.buf, hm->head.len, client->context);
    client->started_raw_ticks = mivo_get_tick();
    client->started_download_ticks = client->started_raw_ticks;
    client->http_status = mg_http_status(hm);
    struct mg_str* length = mg_http_get_header(hm, "Content-Length");
    client->length_known = length != nullptr;
    if(length != nullptr)
        client->status.total_download_size = parse_length(*length);
    // The strings in hm point into the receive buffer, so whatever is needed from them is taken
    // before the head is deleted.
    const size_t head_len = hm->head.len;
    // From here on the body is streamed: the library parses no further.
    c->pfn = nullptr;
    mg_iobuf_del(&c->recv, 0, head_len);
    client->streaming = true;
    // Redirects are not followed: unless any status is accepted, a 301 is an error just like a
    // 404.
    if((client->http_status < 200 || client->http_status > 299) && !client->accept_any_status) {
        char text[64];
        std::snprintf(text, sizeof(text), "HTTP status %d", client->http_status);
        report_error(client, text);
        finish(client, c);
        return;
    }
    // Body bytes that came along with the head are handled now. An announced length of 0 also ends
    // here, since no further data would arrive to trigger it.
    if(c->recv.len > 0 || (client->length_known && client->status.total_download_size == 0))
        body_bytes(client, c);
}

// Called by the web library from inside mg_mgr_poll, so the client's callbacks run on the fetch
// thread and hold up the transfer while they work.
void fetch_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* client = static_cast<FetchClient*>(c->fn_data);
    // Poll events are left out on purpose: they come without any traffic and would keep the idle
    // timeout from ever expiring.
    if(ev == MG_EV_READ || ev == MG_EV_CONNECT || ev == MG_EV_TLS_HS || ev == MG_EV_WRITE)
        client->last_activity_ms = mg_millis();
    if(ev == MG_EV_CONNECT) {
        if(mg_url_is_ssl(client->url)) {
            size_t ca_len = 0;
            client->ca = read_ca_bundle(&ca_len);
            if(client->ca == nullptr) {
                report_error(client, "Failed to read CA certificate bundle");
                finish(client, c);
                return;
            }
            struct mg_tls_opts opts = {};
            // mg_str_n only refers to the text, so the bundle stays in client->ca instead of being
            // freed here.
            opts.ca = mg_str_n(client->ca, ca_len);
            // The host name the server's certificate has to match.
            opts.name = mg_url_host(client->url);
            mg_tls_init(c, &opts);
        }
        // Not NUL-terminated, hence the length passed for %.*s. The request uses HTTP/1.0, so the
        // answer should not be chunked and its bytes can be handed on as they arrive.
        const struct mg_str host = mg_url_host(client->url);
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n",
                  mg_url_uri(client->url), static_cast<int>(host.len), host.buf, kUserAgent);
    } else if(ev == MG_EV_HTTP_HDRS) {
        on_head(client, c, static_cast<struct mg_http_message*>(ev_data));
    } else if(ev == MG_EV_READ) {
        if(client->streaming && !client->finished)
            body_bytes(client, c);
    } else if(ev == MG_EV_HTTP_MSG) {
        finish(client, c);
    } else if(ev == MG_EV_ERROR) {
        report_error(client, static_cast<const char*>(ev_data));
        finish(client, c);
    } else if(ev == MG_EV_CLOSE) {
        // A close while streaming is the end of the body, possibly too early, which body_end
        // checks. A close with no status yet means that the server never answered.
        if(client->streaming) {
            body_end(client);
        } else if(client->http_status == 0) {
            report_error(client, "Connection closed before an answer");
        }
        finish(client, c);
    } else if(ev == MG_EV_POLL) {
        // Only marks the connection; the close event that follows calls finish.
        if(client->exit.load()) {
            c->is_closing = 1;
        } else if(!client->finished &&
                  mg_millis() - client->last_activity_ms >= client->idle_timeout_ms) {
            char text[64];
            std::snprintf(text, sizeof(text), "Timeout: no data for %" PRIu32 " ms",
                          client->idle_timeout_ms);
            report_error(client, text);
            finish(client, c);
        }
    }
}

int32_t fetch_client_thread(void* context) {
    auto* client = static_cast<FetchClient*>(context);
    // Takes the count the semaphore was created with, so that the loop below waits until finish
    // gives it back.
    mivo_check(mivo_semaphore_acquire(client->done_poll_semaphore, 0) == MivoStatusOk);
    mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_mgr_init(&client->mgr);
    client->last_activity_ms = mg_millis();
    struct mg_connection* c = mg_http_connect(&client->mgr, client->url, fetch_handler, client);
    // Without a connection no event will ever call finish, so the semaphore is released here to
    // let the loop end.
    if(c == nullptr) {
        report_error(client, "Invalid URL");
        mivo_semaphore_release(client->done_poll_semaphore);
    }
    // Each poll waits at most 1000 ms, so a cancel or an idle timeout may be noticed about a
    // second late.
    while(mivo_semaphore_acquire(client->done_poll_semaphore, 0) != MivoStatusOk) {
        if(client->exit.load()) {
            for(struct mg_connection* conn = client->mgr.conns; conn != nullptr; conn = conn->next)
                conn->is_closing = 1;
        }
        mg_mgr_poll(&client->mgr, 1000);
        mivo_thread_yield();
    }
    // The manager goes before the network is released, since its connections still depend on it.
    mg_mgr_free(&client->mgr);
    network_deinit_current_thread();
    mivo_record_close(RECORD_NETWORK);
    return 0;
}

void fetch_client_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    auto* client = static_cast<FetchClient*>(context);
    if(state != MivoThreadStateStopped)
        return;
    // The thread object is freed here, once stopped, because the thread cannot free itself while
    // running. The semaphore comes last: after that the owner may free the client, so nothing may
    // touch it any more.
    mivo_thread_free(thread);
    client->thread = nullptr;
    mivo_semaphore_release(client->is_processing_semaphore);
}

} // namespace

extern "C" {

FetchClient* fetch_client_alloc(void) {
    FetchClient* client = mivo_new<FetchClient>();
    client->done_poll_semaphore = mivo_semaphore_alloc(1, 1);
    client->is_processing_semaphore = mivo_semaphore_alloc(1, 1);
    client->idle_timeout_ms = FETCH_CLIENT_IDLE_TIMEOUT_MS;
    return client;
}

void fetch_client_free(FetchClient* client) {
    mivo_check(client != nullptr);
    // Freeing during a request halts. Call fetch_client_forced_done first and wait until
    // fetch_client_is_processing_done returns true.
    mivo_check(fetch_client_is_processing_done(client));
    mivo_semaphore_free(client->done_poll_semaphore);
    mivo_semaphore_free(client->is_processing_semaphore);
    // url comes from strdup and goes back through free, while the bundle goes back through the web
    // library's mg_free.
    mg_free(client->ca);
    std::free(client->url);
    mivo_delete(client);
}

// Like the other setters, to be called before fetch_client_run: the fetch thread reads these
// fields without a lock.
void fetch_client_set_context(FetchClient* client, void* context) {
    client->context = context;
}

void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback) {
    client->callback_raw_data = callback;
}

void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback) {
    client->callback_header = callback;
}

void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    client->callback_error = callback;
}

void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    client->callback_status = callback;
}

void fetch_client_set_accept_any_status(FetchClient* client, bool any_status) {
    client->accept_any_status = any_status;
}

void fetch_client_set_idle_timeout(FetchClient* client, uint32_t timeout_ms) {
    client->idle_timeout_ms = timeout_ms;
}

void fetch_client_run(FetchClient* client, const char* url) {
    mivo_check(client != nullptr && url != nullptr);
    // Does not wait: starting while a request is still running halts.
    mivo_check(mivo_semaphore_acquire(client->is_processing_semaphore, 0) == MivoStatusOk);
    std::free(client->url);
    // Copied, so the caller's string need not outlive this call.
    client->url = strdup(url);
    mg_free(client->ca);
    client->ca = nullptr;
    client->status = FetchClientStatus{0, 0, 0.0f};
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
    // Clears an earlier cancel, so fetch_client_forced_done has an effect only after the run has
    // started.
    client->exit.store(false);
    client->streaming = false;
    client->length_known = false;
    client->failed = false;
    client->finished = false;
    client->http_status = 0;
    client->thread = mivo_thread_alloc_ex("FetchClient", kThreadStack, fetch_client_thread, client);
    // Set before the start, so that even a thread that stops at once is cleaned up and the client
    // marked as done.
    mivo_thread_set_state_callback(client->thread, fetch_client_state_callback);
    mivo_thread_set_state_context(client->thread, client);
    mivo_thread_start(client->thread);
}

// Returns at once; the thread stops later. Cancelling still reports an error if no answer has come
// or an announced body is incomplete.
void fetch_client_forced_done(FetchClient* client) {
    client->exit.store(true);
}

bool fetch_client_is_processing_done(FetchClient* client) {
    // Also true for a new client that has not run yet.
    return mivo_semaphore_get_count(client->is_processing_semaphore) == 1;
}

} // extern "C"
