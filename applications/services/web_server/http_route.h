/**
 * @file http_route.h
 * What a route of the HTTP API reads a request with, beside the replies of
 * web_server.h.
 */
#pragma once

#include "web_server/web_server.h"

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

/** True when the rest of the path is empty (routes without a sub-table). */
inline bool http_rest_is_empty(struct mg_str rest) {
    return rest.len == 0;
}
