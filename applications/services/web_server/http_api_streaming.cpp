// The "screen" routes: one frame in an HTTP reply, and a WebSocket stream
// of frames to at most four clients, captured by the "FrameUpd" thread.
#include "web_server/screen_frame.h"
#include "web_server_i.h"

#include "network.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/thread.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// Serves screen images two ways: a plain HTTP request gets one base64-coded capture, while a
// WebSocket client picks a display and then receives binary frames. For the stream, the frame
// thread captures and encodes into shared buffers and wakes the matching connections; the wake-up
// handler does the sending, so the frame thread never writes to a connection itself. One mutex
// guards the client table, the counters, the mode and the encoded frame. The frame thread runs
// from the first client's arrival to the last one's departure. A timer per client drives a ping
// check through the same wake-ups.
#define TAG "HttpScreen"

namespace {

constexpr size_t kMaxClients = 4;
constexpr uint64_t kHeartbeatMs = 10000;
// Used where missing a turn is harmless: the frame loop retries and a sender skips one frame.
// Changes that must not be lost, such as adding or removing a client, wait without limit instead.
constexpr uint32_t kMutexWaitMs = 10;
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kFrameThreadStack = 1024;
// Marks a client that has not chosen yet. It matches neither display, so the counter functions
// ignore it and no frame is addressed to it.
constexpr GuiDisplayId kDisplayNone = GuiDisplayIdMax;
// A client that stops reading keeps its frames in the send buffer; past a
// few frames' worth new ones are dropped for it instead of growing the heap.
constexpr size_t kSendBacklogMax = 3U * SCREEN_FRAME_ENCODED_MAX;

typedef enum : uint8_t {
    ApiStreamingModeIdle = 0,
    ApiStreamingModeSingleScreen = 1,
    ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

// A client goes from Idle to Active when it picks a display. The heartbeat moves either state to
// RequestingPing, sending the ping moves it to WaitingPong, and a ping or pong from the client
// restores Idle or Active. A timer tick that finds WaitingPong sets Invalid, and the next wake-up
// then closes the connection.
typedef enum : uint8_t {
    StreamClientStateIdle = 0,
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4,
} StreamClientState;

struct ApiStreamingCtx;

struct StreamClientCtx {
    struct mg_connection* conn;
    // Lookups and wake-ups go by this id rather than by pointer, so a wake-up queued for a
    // connection that has since closed finds no client and is dropped.
    unsigned long conn_id;
    struct mg_timer* heartbeat_timer;
    GuiDisplayId display_id;
    StreamClientState state;
    ApiStreamingCtx* context;
};

// Shared by the server thread and the frame thread. The record handle and both buffers exist only
// while the frame thread runs.
struct ApiStreamingCtx {
    // Slots below clients_count are filled without gaps; their order means nothing, because a
    // removal moves the last entry.
    StreamClientCtx* clients[kMaxClients];
    size_t clients_count;
    // Counts only clients that have chosen this display, so both counters together can be lower
    // than clients_count.
    uint8_t front_clients_count;
    uint8_t back_clients_count;
    ApiStreamingMode mode;
    MivoMutex* mutex;
    MivoThread* thread;
    std::atomic<bool> stop;
    // Tells start and stop whether there is a thread to join and buffers to free; the frame thread
    // itself does not read it.
    bool thread_running;
    Gui* gui;
    struct mg_mgr* mgr;
    GuiDisplayId display_id;    /**< the display captured next */
    GuiDisplayId frame_display; /**< the display the encoded frame shows */
    size_t frame_size;          /**< 0 while no frame is ready */
    uint8_t* compressed_buffer;
    uint8_t* raw_buffer;
};

bool mutex_take(MivoMutex* mutex, uint32_t ms) {
    return mivo_mutex_acquire(mutex, mivo_ms_to_ticks(ms)) == MivoStatusOk;
}

void mutex_give(MivoMutex* mutex) {
    mivo_check(mivo_mutex_release(mutex) == MivoStatusOk);
}

// Mutex held.
void api_streaming_update_mode(ApiStreamingCtx* ctx) {
    // Falls to single-screen mode even when both counters are 0, so Idle lasts only until the
    // first update.
    ctx->mode = (ctx->front_clients_count > 0 && ctx->back_clients_count > 0)
                    ? ApiStreamingModeDualScreen
                    : ApiStreamingModeSingleScreen;
}

// Mutex held.
void api_streaming_client_counter_increment(ApiStreamingCtx* ctx, GuiDisplayId display) {
    if(display == GuiDisplayIdFront)
        ctx->front_clients_count++;
    else if(display == GuiDisplayIdBack)
        ctx->back_clients_count++;
}

// Mutex held.
void api_streaming_client_counter_decrement(ApiStreamingCtx* ctx, GuiDisplayId display) {
    // The zero test keeps the unsigned counter from wrapping to 255.
    if(display == GuiDisplayIdFront && ctx->front_clients_count > 0)
        ctx->front_clients_count--;
    else if(display == GuiDisplayIdBack && ctx->back_clients_count > 0)
        ctx->back_clients_count--;
}

// The mutex must be held, as for the two functions it calls. The caller updates the mode
// afterwards.
void api_streaming_client_counter_move(ApiStreamingCtx* ctx, GuiDisplayId from, GuiDisplayId to) {
    api_streaming_client_counter_decrement(ctx, from);
    api_streaming_client_counter_increment(ctx, to);
}

// The mutex must be held, and the returned pointer stays valid only until the client is removed
// and freed.
StreamClientCtx* api_streaming_get_client_by_id(ApiStreamingCtx* ctx, unsigned long id) {
    for(size_t i = 0; i < ctx->clients_count; ++i)
        if(ctx->clients[i]->conn_id == id)
            return ctx->clients[i];
    return nullptr;
}

void api_streaming_update_display_id(ApiStreamingCtx* ctx) {
    // On a timeout display_id stays as it was, so the next round captures the same display again.
    if(!mutex_take(ctx->mutex, kMutexWaitMs))
        return;
    if(ctx->mode == ApiStreamingModeDualScreen) {
        // With viewers on both displays the captures alternate front, back, front, so at 100 ms a
        // round each display gets at most about five frames a second.
        ctx->display_id =
            ctx->display_id == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
    } else if(ctx->mode == ApiStreamingModeSingleScreen) {
        // With no front viewers this picks the back display, also when nobody has chosen yet; such
        // a frame then matches no client and wakes no one.
        ctx->display_id = ctx->front_clients_count == 0 ? GuiDisplayIdBack : GuiDisplayIdFront;
    }
    mutex_give(ctx->mutex);
}

int32_t api_streaming_frame_update_thread(void* context) {
    auto* ctx = static_cast<ApiStreamingCtx*>(context);
    mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    while(!ctx->stop.load(std::memory_order_acquire)) {
        // The short wait brings the loop back to the stop test, so a busy mutex cannot hide a stop
        // request.
        if(!mutex_take(ctx->mutex, kMutexWaitMs))
            continue;
        const GuiDisplayId display = ctx->display_id;
        screen_frame_capture(ctx->gui, display, ctx->raw_buffer);
        size_t size = 0;
        const bool fits = screen_frame_encode(display, ctx->raw_buffer, ctx->compressed_buffer,
                                              SCREEN_FRAME_ENCODED_MAX, &size);
        // A frame that does not fit is published as size 0, which the sender treats as nothing to
        // send. Buffer, size and display change under one hold of the mutex, so a sender never
        // pairs a frame with the wrong display.
        ctx->frame_size = fits ? size : 0;
        ctx->frame_display = display;
        // The wake-ups only queue: posting never waits for the server thread.
        if(fits) {
            // Holding the mutex keeps the client pointers valid here, since a closing connection
            // must take it to leave the table.
            for(size_t i = 0; i < ctx->clients_count; ++i)
                if(ctx->clients[i]->display_id == display)
                    mg_wakeup(ctx->mgr, ctx->clients[i]->conn_id, "", 0);
        }
        mutex_give(ctx->mutex);
        // The pause comes after the mutex is released, so the server thread has most of each
        // period to send the frame and handle messages.
        mivo_delay_ms(kFramePeriodMs);
        api_streaming_update_display_id(ctx);
        // Needs no mutex: while the thread runs, only this loop touches the raw buffer.
        std::memset(ctx->raw_buffer, 0, SCREEN_FRAME_RAW_MAX);
    }
    network_deinit_current_thread();
    mivo_record_close(RECORD_NETWORK);
    return 0;
}

// Server thread, mutex not held.
void api_streaming_frame_update_thread_start(ApiStreamingCtx* ctx) {
    mivo_check(!ctx->thread_running);
    ctx->gui = mivo::record_open(records::gui);
    // Everything the thread uses must be in place before mivo_thread_start, because the loop reads
    // the buffers at once without checking them.
    ctx->raw_buffer = static_cast<uint8_t*>(memmgr_calloc(1, SCREEN_FRAME_RAW_MAX));
    ctx->compressed_buffer = static_cast<uint8_t*>(memmgr_calloc(1, SCREEN_FRAME_ENCODED_MAX));
    ctx->frame_size = 0;
    ctx->display_id = GuiDisplayIdFront;
    ctx->stop.store(false, std::memory_order_release);
    ctx->thread_running = true;
    mivo_thread_start(ctx->thread);
}

// Server thread, mutex not held: the frame thread may be waiting for it.
void api_streaming_frame_update_thread_stop(ApiStreamingCtx* ctx) {
    // Makes a second call harmless, for instance when the context is freed after the last client
    // has already stopped the thread.
    if(!ctx->thread_running)
        return;
    ctx->stop.store(true, std::memory_order_release);
    // The buffers and the GUI record may be released only after the join; until then the thread
    // may still be capturing into them.
    mivo_thread_join(ctx->thread);
    ctx->thread_running = false;
    mivo_record_close(RECORD_GUI);
    ctx->gui = nullptr;
    memmgr_free(ctx->raw_buffer);
    memmgr_free(ctx->compressed_buffer);
    ctx->raw_buffer = nullptr;
    ctx->compressed_buffer = nullptr;
    ctx->frame_size = 0;
}

// Runs on the server thread when mongoose polls its timers. It only records what is due and posts
// a wake-up; the ping or the closing happens in api_streaming_client_send_frame.
void api_streaming_client_heartbeat_timer_callback(void* arg) {
    auto* client = static_cast<StreamClientCtx*>(arg);
    ApiStreamingCtx* ctx = client->context;
    mivo_check(mivo_mutex_acquire(ctx->mutex, MivoWaitForever) == MivoStatusOk);
    // A tick that still finds WaitingPong means a whole period passed without an answer. For
    // example, a ping requested at 10 s and unanswered at 20 s makes the client Invalid.
    if(client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid)
        client->state = StreamClientStateInvalid;
    else
        client->state = StreamClientStateRequestingPing;
    mutex_give(ctx->mutex);
    mg_wakeup(ctx->mgr, client->conn_id, "", 0);
}

StreamClientCtx* api_streaming_client_alloc(ApiStreamingCtx* ctx, struct mg_connection* c) {
    auto* client = mivo_new<StreamClientCtx>();
    client->conn = c;
    client->conn_id = c->id;
    client->display_id = kDisplayNone;
    client->state = StreamClientStateIdle;
    client->context = ctx;
    // The timer holds a raw pointer to the client, so it must be removed before the client is
    // deleted. ctx->mgr must already be set, which the handshake does.
    client->heartbeat_timer = mg_timer_add(ctx->mgr, kHeartbeatMs, MG_TIMER_REPEAT,
                                           api_streaming_client_heartbeat_timer_callback, client);
    mivo_check(client->heartbeat_timer != nullptr);
    return client;
}

void api_streaming_client_free(ApiStreamingCtx* ctx, StreamClientCtx* client) {
    // mg_timer_free only unlinks the timer from the manager's list; the memory from mg_timer_add
    // is released separately.
    mg_timer_free(&ctx->mgr->timers, client->heartbeat_timer);
    mg_free(client->heartbeat_timer);
    mivo_delete(client);
}

void api_streaming_client_connection_open(struct mg_connection* c, struct mg_iobuf* buf,
                                          void* ev_data) {
    (void)buf;
    (void)ev_data;
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_slots(c)->route_context);
    StreamClientCtx* client = api_streaming_client_alloc(ctx, c);
    // The thread starts before the client is in the table and before the mutex is taken; until the
    // client is added, its rounds find nobody to wake.
    if(ctx->clients_count == 0)
        api_streaming_frame_update_thread_start(ctx);
    mivo_check(mivo_mutex_acquire(ctx->mutex, MivoWaitForever) == MivoStatusOk);
    mivo_check(ctx->clients_count < kMaxClients);
    ctx->clients[ctx->clients_count++] = client;
    mutex_give(ctx->mutex);
    MIVO_LOG_I(TAG, "Client %lu connected (%zu)", c->id, ctx->clients_count);
}

void api_streaming_client_connection_close(struct mg_connection* c) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* ctx = static_cast<ApiStreamingCtx*>(slots->route_context);
    mivo_check(mivo_mutex_acquire(ctx->mutex, MivoWaitForever) == MivoStatusOk);
    StreamClientCtx* client = api_streaming_get_client_by_id(ctx, c->id);
    size_t left = ctx->clients_count;
    if(client != nullptr) {
        for(size_t i = 0; i < ctx->clients_count; ++i) {
            if(ctx->clients[i] == client) {
                // The last entry fills the hole: closing A in [A, B, C] leaves [C, B] and a count
                // of 2. When the client is itself the last entry, it is just cleared.
                ctx->clients[i] = ctx->clients[ctx->clients_count - 1];
                ctx->clients[--ctx->clients_count] = nullptr;
                break;
            }
        }
        // Does nothing for a client that never chose a display.
        api_streaming_client_counter_decrement(ctx, client->display_id);
        api_streaming_update_mode(ctx);
        left = ctx->clients_count;
    }
    mutex_give(ctx->mutex);
    if(client != nullptr) {
        // Out of the table the client can no longer be reached by the frame thread, so it is freed
        // without the mutex. Stopping the thread must also wait until here, because the join would
        // otherwise hold the mutex the thread is waiting for.
        api_streaming_client_free(ctx, client);
        MIVO_LOG_I(TAG, "Client %lu closed (%zu)", c->id, left);
        if(left == 0)
            api_streaming_frame_update_thread_stop(ctx);
    }
    std::memset(slots, 0, sizeof(*slots));
}

void api_streaming_client_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_slots(c)->route_context);
    // The low four bits of the first WebSocket frame byte are the opcode; the top bit marks the
    // final fragment.
    const int op = wm->flags & 0x0F;
    mivo_check(mivo_mutex_acquire(ctx->mutex, MivoWaitForever) == MivoStatusOk);
    StreamClientCtx* client = api_streaming_get_client_by_id(ctx, c->id);
    if(client == nullptr) {
        mutex_give(ctx->mutex);
        return;
    }
    if(op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG) {
        // Restarts the full heartbeat period, so a client that pings on its own more often than
        // every ten seconds is not pinged by the server.
        client->heartbeat_timer->expire = mg_millis() + kHeartbeatMs;
        // The display choice survives a ping check: with one chosen the client resumes streaming,
        // without one it goes back to waiting for a choice.
        if(client->state != StreamClientStateIdle && client->state != StreamClientStateActive)
            client->state = client->display_id == kDisplayNone ? StreamClientStateIdle
                                                               : StreamClientStateActive;
        mutex_give(ctx->mutex);
        return;
    }
    if(op != WEBSOCKET_OP_TEXT) {
        mutex_give(ctx->mutex);
        return;
    }
    // Starts as a value that is neither display, so if nothing is read into it the client gets the
    // "Wrong display value" answer.
    long value = kDisplayNone;
    if(http_json_get_integer(wm->data, "$.display", INT32_MIN, INT32_MAX, &value) ==
       HttpJsonIntegerOutOfRange) {
        MIVO_LOG_W(TAG, "Message dropped: \"display\" is out of range");
        mutex_give(ctx->mutex);
        return;
    }
    const char* answer;
    if(value != GuiDisplayIdFront && value != GuiDisplayIdBack) {
        answer = "Wrong display value";
    } else {
        const auto display = static_cast<GuiDisplayId>(value);
        bool chosen = false;
        if(client->state == StreamClientStateActive && client->display_id == display) {
            answer = "Same screen ignore";
        } else if(client->state == StreamClientStateActive) {
            // Moves the count from the old display to the new one, so it must run before
            // client->display_id is overwritten below.
            api_streaming_client_counter_move(ctx, client->display_id, display);
            answer = "Change screen";
            chosen = true;
        } else if(client->state == StreamClientStateIdle) {
            api_streaming_client_counter_increment(ctx, display);
            answer = "Start streaming...";
            chosen = true;
        } else {
            // Reached while a ping is due or unanswered. The choice is not stored, so the client
            // has to send it again after its pong.
            answer = "Unknown client state";
        }
        if(chosen) {
            client->display_id = display;
            client->state = StreamClientStateActive;
            // The mode follows from the counters, so it is worked out after they change; the frame
            // thread uses it to pick its next display.
            api_streaming_update_mode(ctx);
        }
    }
    mutex_give(ctx->mutex);
    mg_ws_send(c, answer, std::strlen(answer), WEBSOCKET_OP_TEXT);
}

// Handles both kinds of wake-up, new frame and heartbeat, and lets the client's state decide what
// to do. A wake-up is only a hint, so everything is checked again under the mutex.
void api_streaming_client_send_frame(struct mg_connection* c, const void* data, size_t len) {
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_slots(c)->route_context);
    if(!mutex_take(ctx->mutex, kMutexWaitMs))
        return;
    StreamClientCtx* client = api_streaming_get_client_by_id(ctx, c->id);
    if(client == nullptr) {
        mutex_give(ctx->mutex);
        return;
    }
    switch(client->state) {
        case StreamClientStateActive:
            // By the time the wake-up is handled the buffer may already show the other display, or
            // the client may have switched; the frame is then skipped.
            if(client->display_id == ctx->frame_display && ctx->frame_size > 0 &&
               c->send.len <= kSendBacklogMax)
                mg_ws_send(c, ctx->compressed_buffer, ctx->frame_size, WEBSOCKET_OP_BINARY);
            break;
        // No frames go out from here until the pong arrives. If the mutex wait above times out,
        // the request stays in the state and a later wake-up sends the ping.
        case StreamClientStateRequestingPing:
            client->state = StreamClientStateWaitingPong;
            mg_ws_send(c, data, len, WEBSOCKET_OP_PING);
            break;
        case StreamClientStateInvalid:
            MIVO_LOG_W(TAG, "Client %lu did not answer the ping", c->id);
            c->is_closing = 1;
            break;
        default:
            break;
    }
    mutex_give(ctx->mutex);
}

bool api_streaming_send_single_frame(struct mg_str rest, struct mg_connection* c,
                                     struct mg_http_message* hm) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string text;
    if(!http_get_var_limited(hm, "display", 1, &text) || (text != "0" && text != "1")) {
        http_reply_error(c, 400, "Wrong display");
        return true;
    }
    const GuiDisplayId display = text == "0" ? GuiDisplayIdFront : GuiDisplayIdBack;
    uint8_t* raw = static_cast<uint8_t*>(memmgr_malloc(SCREEN_FRAME_RAW_MAX));
    auto* gui = mivo::record_open(records::gui);
    const size_t size = screen_frame_capture(gui, display, raw);
    mivo_record_close(RECORD_GUI);
    // Base64 turns each started group of 3 bytes into 4 characters, plus one byte for the
    // terminator: 4 bytes give (4 + 2) / 3 * 4 + 1 = 9.
    const size_t b64_size = (size + 2) / 3 * 4 + 1;
    char* b64 = static_cast<char*>(memmgr_malloc(b64_size));
    const size_t n = mg_base64_encode(raw, size, b64, b64_size);
    // mg_base64_encode returns 0 when the output does not fit, and the length it returns excludes
    // the terminator.
    mivo_check(n > 0 && n < b64_size);
    memmgr_free(raw);
    mg_http_reply(c, 200, HTTP_HEADERS_PLAIN "Content-Type: image/bmp\r\n", "%.*s\r\n",
                  static_cast<int>(n), b64);
    // The reply has been formatted into the connection's send buffer, so the text is no longer
    // needed.
    memmgr_free(b64);
    return true;
}

bool http_api_streaming_ws_handshake(struct mg_str rest, struct mg_connection* c,
                                     struct mg_http_message* hm, ApiStreamingCtx* ctx) {
    if(!http_rest_is_empty(rest) || mg_http_get_header(hm, "Sec-WebSocket-Key") == nullptr)
        return false;
    // Refused before the upgrade, while an ordinary HTTP error can still be sent; the check when
    // the client is added relies on this limit.
    if(ctx->clients_count >= kMaxClients) {
        http_reply_error(c, 400, "Exceed max clients count");
        return true;
    }
    if(ctx->mgr == nullptr)
        ctx->mgr = c->mgr;
    HttpConnectionSlots* slots = http_connection_slots(c);
    // The hooks and the context go in before mg_ws_upgrade, because mongoose raises the WebSocket
    // open event from within that call.
    slots->on_data = api_streaming_client_connection_open;
    slots->on_close = api_streaming_client_connection_close;
    slots->on_ws_message = api_streaming_client_on_message;
    slots->on_wakeup = api_streaming_client_send_frame;
    slots->route_context = ctx;
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}

} // namespace

void* http_api_streaming_ws_alloc(void) {
    // The counters, mgr and thread_running are not set here, though later code expects them to
    // start at zero, so this depends on mivo_new returning a zeroed object.
    auto* ctx = mivo_new<ApiStreamingCtx>();
    ctx->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    // Only allocates the thread. The same object is started again each time a first client
    // arrives, and freed with the context.
    ctx->thread =
        mivo_thread_alloc_ex("FrameUpd", kFrameThreadStack, api_streaming_frame_update_thread, ctx);
    ctx->display_id = GuiDisplayIdFront;
    ctx->frame_display = kDisplayNone;
    ctx->mode = ApiStreamingModeIdle;
    return ctx;
}

void http_api_streaming_ws_free(void* context) {
    auto* ctx = static_cast<ApiStreamingCtx*>(context);
    // The thread must be gone before the clients, the mutex and the thread object are freed, since
    // its loop uses them.
    api_streaming_frame_update_thread_stop(ctx);
    for(size_t i = 0; i < ctx->clients_count; ++i)
        api_streaming_client_free(ctx, ctx->clients[i]);
    mivo_thread_free(ctx->thread);
    mivo_mutex_free(ctx->mutex);
    mivo_delete(ctx);
}

bool http_api_streaming_single_frame_callback(struct mg_str rest, struct mg_connection* c,
                                              struct mg_http_message* hm, void* context) {
    return api_streaming_send_single_frame(rest, c, hm);
}

bool http_api_streaming_ws_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    return http_api_streaming_ws_handshake(rest, c, hm, static_cast<ApiStreamingCtx*>(context));
}
