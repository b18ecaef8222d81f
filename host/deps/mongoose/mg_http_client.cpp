// HTTP client side: URL pieces and the response parser of client connections.
#include "mg_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Where the host part starts: after "scheme://" and any "user:pass@".
const char* host_start(const char* url) {
    const char* sep = std::strstr(url, "://");
    const char* p = sep != nullptr ? sep + 3 : url;
    const char* end = p + std::strcspn(p, "/?#");
    const char* at = static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(end - p)));
    return at != nullptr ? at + 1 : p;
}

// Scans on from host_start, so the result is the end of "host:port": either a delimiter or the
// terminating zero.
const char* authority_end(const char* url) {
    const char* p = host_start(url);
    return p + std::strcspn(p, "/?#");
}

void http_client_cb(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    // http_head_seen still set at close means the headers were reported but no complete message
    // was. With a Content-Length present the body was cut short, so no message event is raised for
    // it.
    if(ev == MG_EV_CLOSE) {
        // A body without a length ends with the connection.
        if(c->http_head_seen && c->recv.len > 0) {
            struct mg_http_message hm;
            if(mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm) > 0 &&
               mg_http_get_header(&hm, "Content-Length") == nullptr)
                mg_call(c, MG_EV_HTTP_MSG, &hm);
        }
        return;
    }
    if(ev != MG_EV_READ)
        return;
    // The pfn test is repeated because a user handler called below may detach this parser; the
    // bytes left in recv then belong to whoever took over.
    while(c->pfn == http_client_cb && c->recv.len > 0 && !c->is_closing) {
        struct mg_http_message hm;
        const int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
        if(n < 0) {
            mg_error(c, "HTTP parse error");
            return;
        }
        // Zero means the head is still incomplete. The wait for more data is bounded: more than
        // 16384 buffered bytes without a full head is an error.
        if(n == 0) {
            if(c->recv.len > 16384)
                mg_error(c, "HTTP head too long");
            return;
        }
        // The head is parsed again on every read while the body arrives; this flag keeps
        // MG_EV_HTTP_HDRS to one per message.
        if(!c->http_head_seen) {
            c->http_head_seen = 1;
            mg_call(c, MG_EV_HTTP_HDRS, &hm);
            // The user may stream the body itself from now on.
            if(c->pfn != http_client_cb || c->is_closing)
                return;
        }
        if(mg_http_get_header(&hm, "Content-Length") == nullptr || hm.message.len > c->recv.len) {
            if(hm.message.len > MG_MAX_RECV_SIZE)
                mg_error(c, "HTTP message too large");
            return;
        }
        // hm points into recv, so the bytes are removed only after the handler returns. Clearing
        // the flag lets a following response in the same buffer report its own headers.
        mg_call(c, MG_EV_HTTP_MSG, &hm);
        c->http_head_seen = 0;
        mg_iobuf_del(&c->recv, 0, hm.message.len);
    }
}

} // namespace

extern "C" {

struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                      void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c != nullptr)
        c->pfn = http_client_cb;
    return c;
}

struct mg_str mg_url_host(const char* url) {
    const char* p = host_start(url);
    const char* end = authority_end(url);
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    return mg_str_n(p, static_cast<size_t>((colon != nullptr ? colon : end) - p));
}

struct mg_str mg_url_user(const char* url) {
    const char* sep = std::strstr(url, "://");
    const char* p = sep != nullptr ? sep + 3 : url;
    const char* h = host_start(url);
    if(h == p)
        return mg_str_n(nullptr, 0);
    const char* colon =
        static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(h - 1 - p)));
    return mg_str_n(p, static_cast<size_t>((colon != nullptr ? colon : h - 1) - p));
}

// The result points into the caller's url, or at a constant "/" when nothing follows the
// authority.
const char* mg_url_uri(const char* url) {
    const char* end = authority_end(url);
    return *end == '\0' ? "/" : end;
}

unsigned short mg_url_port(const char* url) {
    const char* p = host_start(url);
    const char* end = authority_end(url);
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    // An explicit port wins over the scheme's default. strtoul stops at the first non-digit, so
    // "h:8080/x" gives 8080.
    if(colon != nullptr)
        return static_cast<unsigned short>(std::strtoul(colon + 1, nullptr, 10));
    if(std::strncmp(url, "https:", 6) == 0 || std::strncmp(url, "wss:", 4) == 0)
        return 443;
    if(std::strncmp(url, "mqtts:", 6) == 0)
        return 8883;
    if(std::strncmp(url, "mqtt:", 5) == 0)
        return 1883;
    return 80;
}

int mg_url_is_ssl(const char* url) {
    return std::strncmp(url, "https:", 6) == 0 || std::strncmp(url, "wss:", 4) == 0 ||
                   std::strncmp(url, "mqtts:", 6) == 0 || std::strncmp(url, "ssl:", 4) == 0 ||
                   std::strncmp(url, "tls:", 4) == 0
               ? 1
               : 0;
}

} // extern "C"
