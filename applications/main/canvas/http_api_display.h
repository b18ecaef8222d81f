// The API's "display" route, the canvas application's way in from the web
// server: its table of draw and brightness routes.
#pragma once

#include "web_server/web_server.h"

void* http_api_display_alloc(void);
void http_api_display_free(void* context);
bool http_api_display_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
