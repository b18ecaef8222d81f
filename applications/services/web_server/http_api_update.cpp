// Update module of the API: a bundle uploaded as the request body, then
// unpacked, prepared and applied by the updater.
#include "http_api_network_i.h"

#include "mongoose_glue.h"

#include "fetch/fetch_file_save.h"
#include "storage/storage.h"
#include "updater/updater.h"

#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/record.h"

#include <cstdlib>
#include <string>

// Takes an update bundle as a raw request body, writes it to storage piece by piece and hands the
// finished file to the updater. The header callback checks the announced length, opens the file
// and takes the connection over from the HTTP parser; from then on the data callback consumes the
// bytes and counts them. When the count reaches the announced length, the bundle is unpacked,
// prepared and applied. The context hangs on the connection's slots and is released on close, and
// a non-null file_save marks an upload still in progress.
#define TAG "HttpApiUpdate"

namespace {

constexpr size_t kMaxBundleSize = 104857600; // 100 MiB
constexpr const char* kBundlePath = UPDATER_DEFAULT_BUNDLE_PATH;

struct HttpUpdateHandlerCtx {
    Storage* storage;
    Updater* updater;
    FetchFileSave* file_save; /**< the bundle being written, or NULL */
    size_t total_file_size;
    // Never exceeds total_file_size, because a chunk that would pass it is refused before being
    // written.
    size_t received_file_size;
    bool file_fully_received;
};

HttpUpdateHandlerCtx* alloc_raw_update_context() {
    // received_file_size is not set before counting begins, so this depends on mivo_new returning
    // a zeroed object.
    HttpUpdateHandlerCtx* ctx = mivo_new<HttpUpdateHandlerCtx>();
    ctx->storage = mivo::record_open(records::storage);
    ctx->updater = mivo::record_open(records::updater);
    return ctx;
}

// Does not touch file_save, so an open bundle must be dropped first.
void free_raw_update_context(HttpUpdateHandlerCtx* ctx) {
    if(ctx == nullptr)
        return;
    mivo_record_close(RECORD_UPDATER);
    mivo_record_close(RECORD_STORAGE);
    mivo_delete(ctx);
}

// The format must hold exactly one %s, which receives the updater's text for the status.
void reply_update_error(struct mg_connection* c, const char* format, UpdaterStatus status) {
    MivoString* text = mivo_string_alloc();
    mivo_string_printf(text, format, updater_get_status_string(status));
    MIVO_LOG_E(TAG, "%s", mivo_string_get_cstr(text));
    http_reply_error(c, 400, mivo_string_get_cstr(text));
    mivo_string_free(text);
}

// No partial bundle stays behind; bytes still arriving are drained.
void drop_partial_bundle(HttpUpdateHandlerCtx* ctx) {
    if(ctx->file_save == nullptr)
        return;
    // Removing goes through the saver object, so it has to come before the free. The null pointer
    // afterwards sends later chunks to the draining branch.
    fetch_file_save_remove(ctx->file_save);
    fetch_file_save_free(ctx->file_save);
    ctx->file_save = nullptr;
}

// Runs on the server thread: the server waits for unpacking and preparation.
bool handle_completed_upload_and_reboot(HttpUpdateHandlerCtx* ctx, struct mg_connection* c) {
    MIVO_LOG_I(TAG, "File upload complete. Processing update package.");
    // If no session starts there is nothing to stop; each failure after this point must stop the
    // session before returning.
    UpdaterStatus status = updater_session_start(ctx->updater);
    if(status != UpdaterStatusOk) {
        reply_update_error(c, "Update not allowed: %s", status);
        return false;
    }
    // The unpack call needs somewhere to put a manifest string, but its content is not used:
    // preparation works from the default manifest path.
    MivoString* manifest = mivo_string_alloc();
    status =
        updater_unpack(ctx->updater, kBundlePath, UPDATER_DEFAULT_STAGING_PATH, manifest, true);
    mivo_string_free(manifest);
    if(status != UpdaterStatusOk) {
        reply_update_error(c, "Update bundle unpack failed: %s", status);
        updater_session_stop(ctx->updater);
        return false;
    }
    status = updater_installation_prepare(ctx->updater, UPDATER_DEFAULT_MANIFEST_PATH, true);
    if(status != UpdaterStatusOk) {
        reply_update_error(c, "Update installation preparation failed: %s", status);
        updater_session_stop(ctx->updater);
        return false;
    }
    MIVO_LOG_I(TAG, "Device will reboot...");
    // Sent only after unpacking and preparation succeed, so the client hears of a failure in
    // either as an error instead.
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s",
                  "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    c->is_draining = 1;
    updater_installation_apply(ctx->updater, false);
    return true;
}

void http_api_update_on_close_cb(struct mg_connection* c) {
    MIVO_LOG_D(TAG, "on_close");
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(slots->route_context);
    // Deletes the file of an upload cut short. After a full upload file_save is already null, so
    // the finished bundle is kept.
    if(ctx != nullptr)
        drop_partial_bundle(ctx);
    free_raw_update_context(ctx);
    slots->on_close = nullptr;
    slots->on_data = nullptr;
    slots->route_context = nullptr;
}

void http_api_update_on_data_cb(struct mg_connection* c, struct mg_iobuf* buf, void* ev_data) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(slots->route_context);
    if(buf == nullptr)
        return;
    // Reached once the upload has failed or finished. Setting the length to 0 discards the bytes,
    // and draining closes the connection after the pending reply has gone out.
    if(ctx == nullptr || ctx->file_save == nullptr) {
        if(buf->len > 0)
            MIVO_LOG_E(TAG, "on_data: Context or file saver invalid/closed. Draining.");
        buf->len = 0;
        c->is_draining = 1;
        return;
    }
    if(buf->len == 0)
        return;
    MIVO_LOG_T(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", buf->len,
               ctx->received_file_size, ctx->total_file_size);
    // Cannot wrap, since received never passes total. With 1000 expected and 900 received, 100 are
    // left, so a chunk of 150 is refused whole.
    const size_t left = ctx->total_file_size - ctx->received_file_size;
    if(buf->len > left) {
        MIVO_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.",
                   ctx->total_file_size, buf->len - left);
        http_reply_error(c, 413, "Payload Too Large");
        drop_partial_bundle(ctx);
        buf->len = 0;
        c->is_draining = 1;
        return;
    }
    if(!fetch_file_save_write(ctx->file_save, buf->buf, buf->len)) {
        MIVO_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu bytes.",
                   ctx->received_file_size);
        http_reply_error(c, 500, "Failed to save update package (write error).");
        drop_partial_bundle(ctx);
        buf->len = 0;
        c->is_draining = 1;
        return;
    }
    ctx->received_file_size += buf->len;
    // Mongoose appends new data to what is still in the buffer, so written bytes must be removed
    // or the next call would write them again.
    mg_iobuf_del(buf, 0, buf->len);
    if(ctx->received_file_size < ctx->total_file_size)
        return;
    MIVO_LOG_I(TAG, "on_data: All data received (%zu bytes)", ctx->received_file_size);
    ctx->file_fully_received = true;
    // Freeing closes the file; the bundle stays for the updater.
    fetch_file_save_free(ctx->file_save);
    // Must be null before the updater runs and the connection closes; otherwise the close callback
    // would remove the completed bundle.
    ctx->file_save = nullptr;
    if(!handle_completed_upload_and_reboot(ctx, c)) {
        MIVO_LOG_E(TAG, "on_data: package handling failed.");
        c->is_draining = 1;
    }
}

// Content-Length as a number; false when missing or not a number.
bool content_length(struct mg_http_message* hm, size_t* out) {
    struct mg_str* header = mg_http_get_header(hm, "Content-Length");
    if(header == nullptr || header->len == 0 || header->len > 19)
        return false;
    size_t value = 0;
    for(size_t i = 0; i < header->len; ++i) {
        const char ch = header->buf[i];
        if(ch < '0' || ch > '9')
            return false;
        // Builds the number digit by digit: "120" gives 1, 12, 120.
        value = value * 10 + static_cast<size_t>(ch - '0');
    }
    *out = value;
    return true;
}

} // namespace

bool http_api_update_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    MIVO_LOG_I(TAG, "on_headers: Received update request for URI: %.*s",
               static_cast<int>(hm->uri.len), hm->uri.buf);
    HttpUpdateHandlerCtx* ctx = alloc_raw_update_context();
    size_t size = 0;
    if(!content_length(hm, &size) || size == 0) {
        MIVO_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        http_reply_error(c, 400, "Bad Request");
        // The close callback is not installed yet, so each early exit has to free the context
        // itself.
        free_raw_update_context(ctx);
        http_end_request_at_head(c, hm);
        return true;
    }
    if(size > kMaxBundleSize) {
        MIVO_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", size,
                   static_cast<unsigned>(kMaxBundleSize));
        http_reply_error(c, 413, "Payload Too Large");
        free_raw_update_context(ctx);
        http_end_request_at_head(c, hm);
        return true;
    }
    MIVO_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", size);
    ctx->file_save = fetch_file_save_alloc(kBundlePath);
    if(ctx->file_save == nullptr) {
        MIVO_LOG_E(TAG, "on_headers: Failed to initialize file saver for: %s", kBundlePath);
        http_reply_error(c, 500, "Failed to save update package (file init error).");
        free_raw_update_context(ctx);
        http_end_request_at_head(c, hm);
        return true;
    }
    MIVO_LOG_I(TAG, "on_headers: Initialized file saver for: %s", kBundlePath);
    ctx->total_file_size = size;
    HttpConnectionSlots* slots = http_connection_slots(c);
    slots->on_data = http_api_update_on_data_cb;
    slots->on_close = http_api_update_on_close_cb;
    slots->route_context = ctx;
    // Removes the head so that the buffer starts with the first body byte. hm points into this
    // buffer and must not be used afterwards.
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    // Detaches mongoose's HTTP handler, which would otherwise go on treating the incoming body as
    // an HTTP message to collect.
    c->pfn = nullptr;
    // Body bytes that arrived together with the head are handled now. With none the call returns
    // at once; with a small bundle it may complete the whole update.
    http_api_update_on_data_cb(c, &c->recv, nullptr);
    return true;
}
