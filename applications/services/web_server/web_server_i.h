// Route modules of the API, each a table entry's operations.
#pragma once

#include "web_server.h"
#include "web_server/http_route.h"

// Declares the operations that the API's modules supply for HttpHandler rows. Functions ending in
// alloc and free fit ctx_alloc and ctx_free. The callbacks share the signature
// HttpHandlerCallback, which serves both on_request and, for the hdr_callback functions,
// on_headers. The context travels as an untyped pointer, so a row has to pair the alloc, free and
// callbacks of one module: the compiler accepts a mix. The finished rows are reached through
// handlers_api_root and its count.
void* http_api_root_alloc(void);
void http_api_root_free(void* context);
bool http_api_root_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context);
bool http_api_root_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context);
// No alloc or free goes with it, and its row in the root table leaves ctx_alloc null, so it must
// not expect state of its own in context.
bool http_api_options_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
bool http_api_version_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);

/** The API's routes in dispatch order: the rows their modules register,
 *  generated with the firmware's tables. */
extern "C" const HttpHandler handlers_api_root[];
// The array is declared without a bound, so sizeof cannot give its length to code that includes
// this header. Whoever walks the rows needs this count.
extern "C" const size_t handlers_api_root_count;

void* http_api_storage_alloc(void);
void http_api_storage_free(void* context);
bool http_api_storage_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
// Has the same signature as http_api_storage_callback, so swapping the two in a row compiles but
// runs each at the wrong stage.
bool http_api_storage_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context);
void* http_api_assets_alloc(void);
void http_api_assets_free(void* context);
bool http_api_assets_callback(struct mg_str rest, struct mg_connection* c,
                              struct mg_http_message* hm, void* context);
bool http_api_assets_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context);

void* http_api_audio_alloc(void);
void http_api_audio_free(void* context);
bool http_api_audio_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context);
void* http_api_input_alloc(void);
void http_api_input_free(void* context);
bool http_api_input_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context);
bool http_api_status_callback(struct mg_str rest, struct mg_connection* c,
                              struct mg_http_message* hm, void* context);
bool http_api_name_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context);
void* http_api_time_alloc(void);
void http_api_time_free(void* context);
bool http_api_time_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context);

void* http_api_streaming_ws_alloc(void);
void http_api_streaming_ws_free(void* context);
/** "screen": one frame. */
bool http_api_streaming_single_frame_callback(struct mg_str rest, struct mg_connection* c,
                                              struct mg_http_message* hm, void* context);
/** "screen/ws": the stream. */
bool http_api_streaming_ws_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context);
