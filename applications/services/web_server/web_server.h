/**
 * @file web_server.h
 * The web server: route tables, the per-connection callback slots and the
 * manager other threads use to wake a connection up.
 */
#pragma once

#include "mongoose.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

typedef bool (*HttpHandlerCallback)(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context);

/** One route entry: a path prefix and a method glob. */
typedef struct {
    const char* uri;
    const char* method;
    uint8_t type;
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerCallback on_request;
    HttpHandlerCallback on_headers; /**< head stage; may be absent */
    const char* path;               /**< File and Dir entries */
    const char* mime_types_custom;
    const char* extra_headers;
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList;

/** Kept at the start of every connection's user-data area, zero when accepted. */
typedef struct {
    void (*on_data)(struct mg_connection* c, struct mg_iobuf* buf, void* ev_data);
    void (*on_ws_message)(struct mg_connection* c, struct mg_ws_message* wm);
    void (*on_close)(struct mg_connection* c);
    void (*on_wakeup)(struct mg_connection* c, const void* data, size_t len);
    void* route_context;
} HttpConnectionSlots;

/** The connection's slots. */
HttpConnectionSlots* http_connection_slots(struct mg_connection* c);

#define HTTP_HEADERS_PLAIN                                                                         \
    "Access-Control-Allow-Origin: *\r\n"                                                           \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"                                     \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_HEADERS_JSON HTTP_HEADERS_PLAIN "Content-Type: application/json\r\n"
#define HTTP_BODY_OK "{\"result\":\"OK\"}\n"

/** Service entry of "WebSrv". Never returns. */
int32_t web_srv_start(void* context);
/** The server's manager: wake-ups to connections, timers on its list. */
struct mg_mgr* web_srv_get_mgr(void);

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
/** Registers a table from its last entry to its first, so dispatch keeps table order. */
void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count);
void http_handlers_free(HttpHandlersList* list);
bool http_handle_request(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
bool http_handle_headers(struct mg_str path, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
void http_event_handler(struct mg_connection* c, int ev, void* ev_data);

/** Replies 200 {"result":"OK"}. */
void http_reply_ok(struct mg_connection* c);
/** Replies {"error":"text"} with the text escaped for JSON. */
void http_reply_error(struct mg_connection* c, int status, const char* text);
/** Ends a request at the head stage: head dropped, protocol detached, close after the reply. */
void http_end_request_at_head(struct mg_connection* c, struct mg_http_message* hm);

#ifdef __cplusplus
}
#endif
