// Route modules of the API, each a table entry's operations.
#pragma once

#include "web_server.h"

#include <string>

/** Appends text to out with the characters JSON strings cannot hold escaped. */
void http_json_escape(const char* text, std::string* out);

/** How a JSON number reads as an integer. */
typedef enum {
    HttpJsonIntegerAbsent,     /**< no number at the path */
    HttpJsonIntegerOk,         /**< the number, truncated toward zero */
    HttpJsonIntegerOutOfRange, /**< a number outside [min, max] (or not finite) */
} HttpJsonInteger;

/** Reads the number at `path` as a double and converts it only when it lies
 *  within [min, max], a range of 32 bits at most (the device's long): the web
 *  library's integer getter converts with no range check, which is undefined
 *  for a number beyond its type. */
HttpJsonInteger http_json_get_integer(struct mg_str json, const char* path, double min, double max,
                                      long* out);

/** Query variable of at most limit characters; false when missing, empty or longer. */
bool http_get_var_limited(struct mg_http_message* hm, const char* name, size_t limit,
                          std::string* out);

void* http_api_root_alloc(void);
void http_api_root_free(void* context);
bool http_api_root_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context);
bool http_api_root_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                struct mg_http_message* hm, void* context);
bool http_api_options_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);

void* http_api_storage_alloc(void);
void http_api_storage_free(void* context);
bool http_api_storage_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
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

void* http_api_display_alloc(void);
void http_api_display_free(void* context);
bool http_api_display_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
void* http_api_streaming_ws_alloc(void);
void http_api_streaming_ws_free(void* context);
/** "screen" (one frame) and "screen/ws" (the stream). */
bool http_api_streaming_callback(struct mg_str rest, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context);

/** True when the rest of the path is empty (routes without a sub-table). */
inline bool http_rest_is_empty(struct mg_str rest) {
    return rest.len == 0;
}
