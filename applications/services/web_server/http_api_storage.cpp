// Storage and assets modules of the API: streamed uploads taken at the head
// stage, downloads, removal, folders, listings and space.
#include "web_server_i.h"

#include "mongoose_glue.h"

#include "storage/storage.h"

#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Serves files below "/ext" over HTTP, with a second module for application assets. An upload is
// taken at the head stage: upload_headers checks the request, opens the file, hangs an UploadCtx
// on the connection's slots and detaches the HTTP parser. upload_data then writes the incoming
// bytes until the announced length is reached, and upload_close frees the context. The other
// requests are handled by on_request callbacks. Paths a client gives the storage module must pass
// api_storage_parse_parameters before use. Both modules share one context type, so assets can
// borrow the storage functions.
constexpr size_t kPathLimit = 63;
// Applies to app_id and file separately, not to the path joined from them.
constexpr size_t kAssetsLimit = 31;
constexpr size_t kListNameLimit = 63;
constexpr const char* kAssetsRoot = "/ext/assets";

struct ApiModuleCtx {
    HttpHandlersList handlers;
};

// Lives from upload_headers to upload_close, in the connection's route_context. A null file means
// that the upload is over or never began; the context then stays only to swallow further bytes.
// tag and closing_text point to literals and are not freed.
struct UploadCtx {
    uint64_t len_remain;
    File* file;
    const char* tag;
    const char* closing_text;
};

// "/ext" itself or below it; no component that climbs.
bool api_storage_parse_parameters(struct mg_http_message* hm, std::string* path) {
    if(!http_get_var_limited(hm, "path", kPathLimit, path))
        return false;
    // One trailing slash is dropped, so "/ext/music/" and "/ext/music" name the same folder. A
    // lone "/" is kept and then fails the prefix test.
    if(path->size() > 1 && path->back() == '/')
        path->pop_back();
    const size_t n = std::strlen(STORAGE_EXT_PATH_PREFIX);
    // The character after the prefix must be a slash or the end; without that test "/extra" would
    // pass as lying below "/ext".
    if(path->compare(0, n, STORAGE_EXT_PATH_PREFIX) != 0 || (path->size() > n && (*path)[n] != '/'))
        return false;
    return mg_path_is_sane(mg_str_n(path->data(), path->size()));
}

// Only joins the parts, so "demo" and "a.png" give "/ext/assets/demo/a.png". Whether the result
// climbs is tested in upload_headers before anything is touched.
bool api_assets_upload_parse_parameters(struct mg_http_message* hm, std::string* path) {
    std::string app_id;
    std::string file;
    if(!http_get_var_limited(hm, "app_id", kAssetsLimit, &app_id) ||
       !http_get_var_limited(hm, "file", kAssetsLimit, &file))
        return false;
    *path = std::string(kAssetsRoot) + "/" + app_id + "/" + file;
    return true;
}

// Created or emptied in the same step that finds the path open nowhere. A
// removal refused for a holder that lets go just after would otherwise
// leave the old bytes for an appending open to write behind.
File* upload_open(const char* tag, const char* path) {
    Storage* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    // Also refuses a path that is open elsewhere, so two uploads cannot write to the same file at
    // once.
    const bool opened = storage_file_try_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    mivo_record_close(RECORD_STORAGE);
    if(!opened) {
        // The error text is read from the file object, so it has to be logged before the object is
        // freed.
        MIVO_LOG_D(tag, "%s: %s", path, storage_file_get_error_desc(file));
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// Clearing the pointer is what tells upload_data and upload_close that the file is gone, and keeps
// it from being closed twice.
void upload_file_close(UploadCtx* up) {
    storage_file_close(up->file);
    storage_file_free(up->file);
    up->file = nullptr;
}

void upload_close(struct mg_connection* c) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* up = static_cast<UploadCtx*>(slots->route_context);
    if(up != nullptr) {
        // The file is still open here only if the connection ended before the upload did.
        if(up->file != nullptr)
            upload_file_close(up);
        mivo_delete(up);
    }
    // The callbacks go together with the context they rely on, so no later event can reach freed
    // memory.
    slots->on_close = nullptr;
    slots->on_data = nullptr;
    slots->route_context = nullptr;
}

// Runs once from upload_headers for the bytes that came with the head, then for the data that
// follows. The buffer is emptied on every path, so received bytes do not pile up.
void upload_data(struct mg_connection* c, struct mg_iobuf* buf, void* ev_data) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* up = static_cast<UploadCtx*>(slots->route_context);
    // After an error or the last byte there is no file, and whatever still arrives is thrown away.
    if(up == nullptr || up->file == nullptr || buf == nullptr) {
        if(buf != nullptr)
            buf->len = 0;
        return;
    }
    bool failed = false;
    if(buf->len > 0 && up->len_remain > 0) {
        // Never more than the announced length: with 1000 bytes remaining and 1460 in the buffer,
        // 1000 are written and the other 460 dropped.
        const size_t want =
            buf->len < up->len_remain ? buf->len : static_cast<size_t>(up->len_remain);
        const size_t written = storage_file_write(up->file, buf->buf, want);
        // A short write counts as a failure, since going on would leave a gap in the file.
        if(written == want) {
            up->len_remain -= want;
            MIVO_LOG_T(up->tag, "Wrote %zu bytes to file, remaining %zu bytes", want,
                       static_cast<size_t>(up->len_remain));
        } else {
            MIVO_LOG_E(up->tag, "Failed to write file chunk");
            http_reply_error(c, 500, "Failed to write file chunk");
            failed = true;
        }
    }
    // Also reached with nothing written: a Content-Length of 0 creates an empty file and gets its
    // ok at once.
    if(!failed && up->len_remain == 0)
        http_reply_ok(c);
    if(failed || up->len_remain == 0) {
        MIVO_LOG_I(up->tag, "%s", up->closing_text);
        // Closed as soon as the result is known and not when the connection ends, so the path is
        // free for others. The context stays for upload_close.
        upload_file_close(up);
        // The HTTP parser is detached by now, so the connection cannot serve another request and
        // is closed once the reply is out.
        c->is_draining = 1;
    }
    buf->len = 0;
}

// Shared by storage writes and asset uploads, which differ in how the path is read and in their
// log texts. Once the slots are set, errors too are settled through the UploadCtx.
bool upload_headers(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                    bool assets) {
    if(!http_rest_is_empty(rest))
        return false;
    // The body is streamed to the file by its Content-Length: one sent in
    // chunks has none, and would leave an empty file behind a 200.
    if(mg_http_get_header(hm, "Transfer-Encoding") != nullptr) {
        http_reply_error(c, 411, "Length Required");
        http_end_request_at_head(c, hm);
        return true;
    }
    std::string path;
    const bool valid = assets ? api_assets_upload_parse_parameters(hm, &path)
                              : api_storage_parse_parameters(hm, &path);
    if(!valid) {
        http_reply_error(c, 400, "Bad Request");
        http_end_request_at_head(c, hm);
        return true;
    }
    const char* tag = assets ? "HttpAssets" : "HttpStorage";
    MIVO_LOG_I(tag, assets ? "Upload len = %u path = %s" : "Write len = %u path = %s",
               static_cast<unsigned>(hm->body.len), path.c_str());
    UploadCtx* up = mivo_new<UploadCtx>();
    // At the head stage this is the announced length, of which only a part may have arrived.
    up->len_remain = hm->body.len;
    up->tag = tag;
    up->closing_text = assets ? "Closing file after upload data" : "Closing file after write data";
    HttpConnectionSlots* slots = http_connection_slots(c);
    // Set before the file is opened, so a failed open is cleaned up by upload_close as well.
    slots->on_close = upload_close;
    slots->on_data = upload_data;
    slots->route_context = up;
    struct mg_fs* fs = http_fs_get();
    // A storage path was checked when it was parsed; an asset path is checked here. One that fails
    // leaves the file null and gets the 500 below, with nothing removed or created.
    if(!assets || mg_path_is_sane(mg_str_n(path.data(), path.size()))) {
        fs->rm(path.c_str());
        const size_t slash = path.rfind('/');
        // The folder has to exist before the file can be created: for "/ext/assets/demo/a.png" it
        // is "/ext/assets/demo". The result is not tested, as a missing folder shows when the open
        // fails.
        if(slash != std::string::npos && slash > 0)
            fs->mkd(path.substr(0, slash).c_str());
        up->file = upload_open(tag, path.c_str());
    }
    if(up->file == nullptr) {
        http_reply_error(c, 500, "Failed to open file for writing");
        c->is_draining = 1;
    }
    // Leaves only body bytes in the buffer; otherwise the request head would be written into the
    // file. hm points into this buffer, so all that is needed from it must have been taken before.
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    // Without its protocol handler Mongoose no longer parses the input as HTTP, and the body does
    // not have to fit in memory.
    c->pfn = nullptr;
    // Body bytes that came along with the head raise no further data event, so they are handled
    // now.
    upload_data(c, &c->recv, nullptr);
    return true;
}

bool api_storage_write_headers_callback(struct mg_str rest, struct mg_connection* c,
                                        struct mg_http_message* hm, void* context) {
    return upload_headers(rest, c, hm, false);
}

bool api_assets_upload_headers_callback(struct mg_str rest, struct mg_connection* c,
                                        struct mg_http_message* hm, void* context) {
    return upload_headers(rest, c, hm, true);
}

bool api_storage_read_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string path;
    Storage* storage = mivo::record_open(records::storage);
    // The path is looked up only if it parsed; a bad path and a missing file get the same 400.
    const bool exists =
        api_storage_parse_parameters(hm, &path) && storage_file_exists(storage, path.c_str());
    mivo_record_close(RECORD_STORAGE);
    if(!exists) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // The last component, offered to the client as the download's name: "/ext/music/a.wav" becomes
    // "a.wav".
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string extra = "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    struct mg_http_serve_opts opts = {};
    // opts keeps only the pointer, so extra has to live until the file has been handed over.
    opts.extra_headers = extra.c_str();
    opts.mime_types = "*=application/octet-stream";
    opts.fs = http_fs_get();
    mg_http_serve_file(c, hm, path.c_str(), &opts);
    return true;
}

bool api_storage_delete_callback(struct mg_str rest, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string path;
    bool ok = false;
    if(api_storage_parse_parameters(hm, &path)) {
        Storage* storage = mivo::record_open(records::storage);
        // Takes files and whole folders alike; what a folder holds goes with it.
        ok = storage_simply_remove_recursive(storage, path.c_str());
        mivo_record_close(RECORD_STORAGE);
    }
    if(ok)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool api_storage_mkdir_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string path;
    if(api_storage_parse_parameters(hm, &path) && http_fs_get()->mkd(path.c_str()))
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool api_storage_list_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string path;
    if(!api_storage_parse_parameters(hm, &path)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    Storage* storage = mivo::record_open(records::storage);
    File* dir = storage_file_alloc(storage);
    bool opened = storage_dir_open(dir, path.c_str());
    // Collected in full before anything is sent, so the status can still be a 400 if the folder
    // does not open. An empty folder gives {"list":[]}.
    std::string list;
    if(opened) {
        char name[kListNameLimit + 1];
        FileInfo info{};
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            // A file name may hold characters that JSON does not allow bare, so it is escaped
            // before it is joined in.
            std::string escaped;
            http_json_escape(name, &escaped);
            if(!list.empty())
                list += ",";
            char size[32];
            std::snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(info.size));
            // Only files carry a size; a folder's entry has just its type and name.
            if(file_info_is_dir(&info))
                list += "{\"type\":\"dir\",\"name\":\"" + escaped + "\"}";
            else
                list += "{\"type\":\"file\",\"name\":\"" + escaped + "\",\"size\":" + size + "}";
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    mivo_record_close(RECORD_STORAGE);
    if(opened)
        mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"list\":[%s]}\n", list.c_str());
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool api_storage_status_callback(struct mg_str rest, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    Storage* storage = mivo::record_open(records::storage);
    uint64_t total = 0;
    uint64_t free_bytes = 0;
    const FS_Error error =
        storage_common_fs_info(storage, STORAGE_EXT_PATH_PREFIX, &total, &free_bytes, nullptr);
    mivo_record_close(RECORD_STORAGE);
    // Tested before the reply, since total and free_bytes hold real figures only after a
    // successful query.
    if(error != FSE_OK) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    mg_http_reply(c, 200, HTTP_HEADERS_JSON,
                  "{\"used_bytes\":%" PRIu64 ",\"free_bytes\":%" PRIu64 ",\"total_bytes\":%" PRIu64
                  "}\n",
                  total - free_bytes, free_bytes, total);
    return true;
}

bool api_assets_delete_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string app_id;
    bool ok = false;
    // A slash is refused here, though an upload lets it through: "demo/img" would otherwise remove
    // a folder inside an application's assets.
    if(http_get_var_limited(hm, "app_id", kAssetsLimit, &app_id) &&
       mg_path_is_sane(mg_str_n(app_id.data(), app_id.size())) &&
       app_id.find('/') == std::string::npos) {
        const std::string folder = std::string(kAssetsRoot) + "/" + app_id;
        Storage* storage = mivo::record_open(records::storage);
        ok = storage_simply_remove_recursive(storage, folder.c_str());
        mivo_record_close(RECORD_STORAGE);
    }
    if(ok)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

// "write" has on_headers and not on_request, so it is taken before its body has arrived; the
// others wait for the complete request.
const HttpHandler handlers_storage[] = {
    {.uri = "write",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_headers = api_storage_write_headers_callback},
    {.uri = "read",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_storage_read_callback},
    {.uri = "remove",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .on_request = api_storage_delete_callback},
    {.uri = "mkdir",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_storage_mkdir_callback},
    {.uri = "list",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_storage_list_callback},
    {.uri = "status",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_storage_status_callback},
};

// Both entries share a uri: POST streams one file in, DELETE removes the application's whole
// folder.
const HttpHandler handlers_assets[] = {
    {.uri = "upload",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_headers = api_assets_upload_headers_callback},
    {.uri = "upload",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .on_request = api_assets_delete_callback},
};

} // namespace

void* http_api_storage_alloc(void) {
    ApiModuleCtx* ctx = mivo_new<ApiModuleCtx>();
    http_handler_add_table(&ctx->handlers, handlers_storage,
                           sizeof(handlers_storage) / sizeof(handlers_storage[0]));
    return ctx;
}

// Frees the assets module's context too, so both modules must keep the same context type.
void http_api_storage_free(void* context) {
    ApiModuleCtx* ctx = static_cast<ApiModuleCtx*>(context);
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

bool http_api_storage_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    return http_handle_request(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}

// The head stage's counterpart of http_api_storage_callback, working on the same handler list;
// uploads are reached through here.
bool http_api_storage_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    return http_handle_headers(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}

void* http_api_assets_alloc(void) {
    ApiModuleCtx* ctx = mivo_new<ApiModuleCtx>();
    http_handler_add_table(&ctx->handlers, handlers_assets,
                           sizeof(handlers_assets) / sizeof(handlers_assets[0]));
    // Makes sure the root is there before the first upload, which creates only the folder its file
    // lies in.
    http_fs_get()->mkd(kAssetsRoot);
    return ctx;
}

void http_api_assets_free(void* context) {
    http_api_storage_free(context);
}

bool http_api_assets_callback(struct mg_str rest, struct mg_connection* c,
                              struct mg_http_message* hm, void* context) {
    return http_api_storage_callback(rest, c, hm, context);
}

bool http_api_assets_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    return http_api_storage_hdr_callback(rest, c, hm, context);
}
