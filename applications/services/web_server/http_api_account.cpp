// Account module of the API: the cloud account's state, unlink and a link
// code. The cloud client is not part of this build yet: every method gets
// a clear refusal instead of a reply the client would take for an account.
#include "http_api_network_i.h"

namespace {

bool method_is(struct mg_http_message* hm, const char* method) {
    return mg_strcmp(hm->method, mg_str(method)) == 0;
}

} // namespace

bool http_api_account_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    if(!method_is(hm, "GET") && !method_is(hm, "DELETE")) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    http_reply_error(c, 503, "Cloud client not available");
    return true;
}

bool http_api_account_link_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    if(!method_is(hm, "POST")) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    http_reply_error(c, 503, "Cloud client not available");
    return true;
}
