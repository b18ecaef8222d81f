// Route dispatch, connection slots, replies and the server's event handler.
#include "web_server_i.h"

#include "mongoose_glue.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Routes each HTTP or WebSocket event of a connection to the handler responsible for it. A request
// walks a linked list of entries, and the first one that matches and accepts it ends the search.
// Handlers that need later events store callbacks in slots kept inside the connection, and the
// event handler calls these. A custom entry can pass the rest of the path to a list of its own,
// which is how nested routes work. Replies and the reading of parameters are shared helpers.
#define TAG "WebSrv"

namespace {

// The rest: the path without the entry's uri and one following "/".
struct mg_str rest_of(struct mg_str path, const char* uri) {
    const size_t n = std::strlen(uri);
    struct mg_str rest = mg_str_n(path.buf + n, path.len - n);
    if(rest.len > 0 && rest.buf[0] == '/') {
        ++rest.buf;
        --rest.len;
    }
    return rest;
}

bool entry_matches(const HttpHandler* h, struct mg_str path, struct mg_http_message* hm) {
    const size_t n = std::strlen(h->uri);
    // Only a prefix is compared, so "statusx" also matches "status". The entry's callback has to
    // reject a rest it does not expect.
    if(path.len < n || std::memcmp(path.buf, h->uri, n) != 0)
        return false;
    return mg_match(hm->method, mg_str(h->method), nullptr);
}

} // namespace

void http_json_escape(const char* text, std::string* out) {
    for(const char* p = text; *p != '\0'; ++p) {
        // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be taken for a
        // control character. Unsigned, it is passed through unchanged.
        const unsigned char ch = static_cast<unsigned char>(*p);
        if(ch == '"' || ch == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(ch));
        } else if(ch < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\u%04x", ch);
            out->append(hex);
        } else {
            out->push_back(static_cast<char>(ch));
        }
    }
}

// Sets out only when the result is HttpJsonIntegerOk. The range is tested before truncation: with
// 0 to 10, 3.9 gives 3, but 10.5 is out of range.
HttpJsonInteger http_json_get_integer(struct mg_str json, const char* path, double min, double max,
                                      long* out) {
    // Bounds a long holds on every target (32 bits on the device), so that
    // the conversion is defined.
    mivo_check(min >= INT32_MIN && max <= INT32_MAX && min <= max);
    double number = 0;
    if(!mg_json_get_num(json, path, &number))
        return HttpJsonIntegerAbsent;
    // Written so that a NaN fails too.
    if(!(number >= min && number <= max))
        return HttpJsonIntegerOutOfRange;
    *out = static_cast<long>(number);
    return HttpJsonIntegerOk;
}

bool http_get_var_limited(struct mg_http_message* hm, const char* name, size_t limit,
                          std::string* out) {
    char buf[260];
    // Leaves one byte for the terminator, so limit can be 259 at most. A larger one is a
    // programming error and not a matter of input.
    mivo_check(limit + 1 <= sizeof(buf));
    const int n = mg_http_get_var(&hm->query, name, buf, limit + 1);
    if(n <= 0)
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

extern "C" {

HttpConnectionSlots* http_connection_slots(struct mg_connection* c) {
    static_assert(sizeof(HttpConnectionSlots) <= MG_DATA_SIZE, "slots must fit the user area");
    // The slots live in the connection's user area, so they need no freeing and are gone with the
    // connection.
    return reinterpret_cast<HttpConnectionSlots*>(c->data);
}

void http_reply_ok(struct mg_connection* c) {
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s", HTTP_BODY_OK);
}

void http_reply_error(struct mg_connection* c, int status, const char* text) {
    std::string escaped;
    // Without escaping, a quote in text would end the JSON string early.
    http_json_escape(text, &escaped);
    mg_http_reply(c, status, HTTP_HEADERS_JSON, "{\"error\":\"%s\"}\n", escaped.c_str());
}

// Ends HTTP parsing once the headers are known. Removing the head leaves only body bytes in the
// receive buffer, clearing pfn stops the protocol parser from reading them as a request, and
// draining closes the connection after pending output is sent.
void http_end_request_at_head(struct mg_connection* c, struct mg_http_message* hm) {
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    c->pfn = nullptr;
    c->is_draining = 1;
}

// Puts the entry at the front, so the one added last is tried first. Only the pointer to handler
// is stored, so the handler must outlive the list.
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    HttpHandlerInstance* instance =
        mivo_new<HttpHandlerInstance>(HttpHandlerInstance{handler, nullptr, list->head});
    if(handler->type == HttpHandlerCustom && handler->ctx_alloc != nullptr)
        instance->context = handler->ctx_alloc();
    list->head = instance;
}

void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count) {
    // Added from the end to undo the reversal of http_handler_add: for A, B, C the calls go C, B,
    // A and the list reads A, B, C.
    for(size_t i = count; i > 0; --i)
        http_handler_add(list, &table[i - 1]);
}

void http_handlers_free(HttpHandlersList* list) {
    while(list->head != nullptr) {
        HttpHandlerInstance* instance = list->head;
        list->head = instance->next;
        if(instance->handler->ctx_free != nullptr && instance->context != nullptr)
            instance->handler->ctx_free(instance->context);
        mivo_delete(instance);
    }
}

// File and directory entries finish the search once they match. A custom entry may return false,
// and the search then continues with later entries. False from here means nobody has replied.
bool http_handle_request(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm) {
    for(HttpHandlerInstance* i = list->head; i != nullptr; i = i->next) {
        const HttpHandler* h = i->handler;
        if(!entry_matches(h, path, hm))
            continue;
        if(h->type == HttpHandlerFile) {
            struct mg_http_serve_opts opts = {};
            opts.extra_headers = h->extra_headers;
            opts.mime_types = h->mime_types_custom;
            opts.fs = http_fs_get();
            mg_http_serve_file(c, hm, h->path, &opts);
            return true;
        }
        if(h->type == HttpHandlerDir) {
            struct mg_http_serve_opts opts = {};
            opts.root_dir = h->path;
            opts.extra_headers = h->extra_headers;
            opts.mime_types = h->mime_types_custom;
            opts.fs = http_fs_get();
            mg_http_serve_dir(c, hm, &opts);
            return true;
        }
        if(h->type != HttpHandlerCustom)
            mivo_crash("Fatal Error");
        if(h->on_request != nullptr && h->on_request(rest_of(path, h->uri), c, hm, i->context))
            return true;
    }
    return false;
}

// Runs when the headers are complete, before the body has arrived. Entries without on_headers are
// passed over, so most simple routes take part only in http_handle_request.
bool http_handle_headers(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm) {
    for(HttpHandlerInstance* i = list->head; i != nullptr; i = i->next) {
        const HttpHandler* h = i->handler;
        if(h->type != HttpHandlerCustom || h->on_headers == nullptr || !entry_matches(h, path, hm))
            continue;
        if(h->on_headers(rest_of(path, h->uri), c, hm, i->context))
            return true;
    }
    return false;
}

void http_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    HttpHandlersList* root = static_cast<HttpHandlersList*>(c->fn_data);
    HttpConnectionSlots* slots = http_connection_slots(c);
    switch(ev) {
        case MG_EV_READ:
            // On a WebSocket, on_data stands for the open event, so raw reads must not reach it.
            if(!c->is_websocket && slots->on_data != nullptr)
                slots->on_data(c, &c->recv, ev_data);
            break;
        case MG_EV_CLOSE:
            if(slots->on_close != nullptr)
                slots->on_close(c);
            break;
        case MG_EV_HTTP_HDRS: {
            auto* hm = static_cast<struct mg_http_message*>(ev_data);
            http_handle_headers(hm->uri, root, c, hm);
            break;
        }
        case MG_EV_HTTP_MSG: {
            // A set on_data means a handler has taken over the request's data, so it is not
            // dispatched a second time.
            if(slots->on_data != nullptr)
                break;
            auto* hm = static_cast<struct mg_http_message*>(ev_data);
            if(!http_handle_request(hm->uri, root, c, hm))
                http_reply_error(c, 400, "Bad Request");
            break;
        }
        case MG_EV_WS_OPEN:
            // The null buffer is how the callback tells an open event from incoming data.
            if(slots->on_data != nullptr)
                slots->on_data(c, nullptr, ev_data);
            break;
        case MG_EV_WS_MSG:
        case MG_EV_WS_CTL:
            if(slots->on_ws_message != nullptr)
                slots->on_ws_message(c, static_cast<struct mg_ws_message*>(ev_data));
            break;
        case MG_EV_WAKEUP:
            if(slots->on_wakeup != nullptr) {
                auto* data = static_cast<struct mg_str*>(ev_data);
                slots->on_wakeup(c, data->buf, data->len);
            }
            break;
        default:
            break;
    }
}

} // extern "C"
