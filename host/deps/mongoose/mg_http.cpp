// HTTP server side: parser, replies, query and header getters, serving
// files through a file-system table, WebSockets.
#include "mg_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A head that has not ended after this many bytes is refused.
constexpr size_t kMaxHeadBytes = 16384;
// Used twice over: the most read from a file in one go, and the amount of queued output at which
// reading pauses.
constexpr size_t kServeChunk = 16384;

// One file being sent on a connection, held in c->serve_state; a null serve_state means nothing is
// being served. It owns the open handle until mg_conn_serve_end closes it and frees the struct.
struct ServeState {
    struct mg_fs* fs;
    void* fd;
    // Bytes still owed against the Content-Length already announced, not what the file holds now.
    uint64_t remaining;
};

bool is_token_char(char ch) {
    // The cast matters: isalnum is undefined for a negative char, which bytes from 0x80 up are
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(ch)) ||
           std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Next line in [p, end): its end (before CR LF or LF) and where the next starts.
const char* line_end(const char* p, const char* end, const char** next) {
    // Without an LF the result is null and *next stays untouched, so callers test the result
    // before using next.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if(lf == nullptr)
        return nullptr;
    *next = lf + 1;
    // The lf > p test keeps the look back from reading the byte before p when the line is a bare
    // LF. For "ab\r\ncd" the end is at the CR and next is at 'c'.
    return (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
}

// Returns a view into the caller's bytes, not a copy. A range of nothing but blanks gives length
// 0.
struct mg_str trim(const char* b, const char* e) {
    while(b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while(e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    return mg_str_n(b, static_cast<size_t>(e - b));
}

const char* status_text(int code) {
    switch(code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 423:
            return "Locked";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

void http_cb(struct mg_connection* c, int ev, void* ev_data);
void ws_cb(struct mg_connection* c, int ev, void* ev_data);

// "Connection: close", or HTTP/1.0 without keep-alive: the connection ends
// once the reply is out.
bool wants_close(struct mg_http_message* hm) {
    struct mg_str* header = mg_http_get_header(hm, "Connection");
    if(header != nullptr && mg_strcasecmp(*header, mg_str("close")) == 0)
        return true;
    // Without a Connection header, HTTP/1.1 keeps the connection open and HTTP/1.0 closes it.
    const bool old = mg_strcmp(hm->proto, mg_str("HTTP/1.0")) == 0;
    return old && (header == nullptr || mg_strcasecmp(*header, mg_str("keep-alive")) != 0);
}

// A request body sent in chunks ("Transfer-Encoding: chunked").
bool is_chunked(struct mg_http_message* hm) {
    struct mg_str* te = mg_http_get_header(hm, "Transfer-Encoding");
    if(te == nullptr)
        return false;
    const std::string value(te->buf, te->len);
    std::string lower;
    for(char ch : value)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower.find("chunked") != std::string::npos;
}

// Walks the chunks after the head: "<hex size>[;ext]\r\n<data>\r\n", ending
// with a chunk of size 0, optional trailer lines and an empty line. 1 when
// it is all there (the data's total in *body, the bytes of the whole encoding
// in *encoded), 0 while more is to come, -1 when it is malformed, -2 when the
// data would not fit a receive buffer. With decode, the data is moved
// together right after the head.
int walk_chunks(char* p, size_t len, bool decode, size_t* body, size_t* encoded) {
    // Bounds how much of an unfinished size line is waited for, so a peer that never sends the LF
    // is refused.
    constexpr size_t kMaxLine = 4096; // a size line with its extensions
    // pos reads the encoding and out counts the data joined so far. For "5\r\nhello\r\n0\r\n\r\n"
    // the data starts at 3, the next size line at 10, the trailer part at 13, and the result is
    // body 5, encoded 15.
    size_t pos = 0;
    size_t out = 0;
    for(;;) {
        const char* next = nullptr;
        const char* le = line_end(p + pos, p + len, &next);
        if(le == nullptr)
            return len - pos > kMaxLine ? -1 : 0;
        const char* q = p + pos;
        size_t size = 0;
        int digits = 0;
        for(; q < le && std::isxdigit(static_cast<unsigned char>(*q)); ++q, ++digits) {
            // A ninth hex digit is refused, leading zeros included, which keeps size at or below
            // 0xFFFFFFFF.
            if(digits == 8)
                return -1;
            const int ch = std::tolower(static_cast<unsigned char>(*q));
            size = size * 16 + static_cast<size_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
        }
        // At least one digit is needed, and after the digits only the line's end, an extension or
        // a blank may follow.
        if(digits == 0 || (q < le && *q != ';' && *q != ' ' && *q != '\t'))
            return -1;
        pos = static_cast<size_t>(next - p);
        if(size == 0)
            break;
        // Judged from the size line alone, so an oversized chunk is refused before its data has
        // arrived.
        if(out + size > MG_MAX_RECV_SIZE)
            return -2;
        // The data, then its line end.
        if(len - pos < size + 1)
            return 0;
        // Readable because the test above asked for one byte beyond the data. A CR there means the
        // LF needs a second one, hence the next test.
        const bool crlf = p[pos + size] == '\r';
        if(crlf && len - pos < size + 2)
            return 0;
        if(p[pos + size + (crlf ? 1 : 0)] != '\n')
            return -1;
        // out never runs ahead of pos, so data only moves towards the front and unread chunks stay
        // intact. The two ranges can overlap, which memmove allows and memcpy does not.
        if(decode)
            std::memmove(p + out, p + pos, size);
        out += size;
        pos += size + (crlf ? 2 : 1);
    }
    // Trailer lines, up to the empty one.
    for(;;) {
        const char* next = nullptr;
        const char* le = line_end(p + pos, p + len, &next);
        if(le == nullptr)
            return len - pos > kMaxHeadBytes ? -1 : 0;
        // Taken before pos moves on, because it compares the line's end with the line's own start.
        const bool empty = le == p + pos;
        pos = static_cast<size_t>(next - p);
        if(empty)
            break;
    }
    *body = out;
    *encoded = pos;
    return 1;
}

// Answers with an error and gives up on the connection. The unread input is dropped and pfn
// cleared so that later bytes are not parsed as requests, while draining still lets the reply go
// out. The caller has to return afterwards, as the request's bytes no longer count as received.
void refuse(struct mg_connection* c, int code) {
    mg_http_reply(c, code, "", "%s\n", status_text(code));
    c->recv.len = 0;
    c->pfn = nullptr;
    c->is_draining = 1;
}

void http_cb(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_READ || !c->is_accepted)
        return;
    // One read may hold several requests, so parsing goes on until the buffer is empty, a request
    // is incomplete, or a handler has changed the protocol or ended the connection.
    while(c->pfn == http_cb && c->recv.len > 0 && !c->is_draining && !c->is_closing) {
        struct mg_http_message hm;
        // Each read parses the head again from the start of the buffer. No parse state is kept
        // between reads apart from http_head_seen, and the views in hm hold only while the
        // buffer's bytes stay in place.
        const int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
        if(n < 0) {
            MG_ERROR(("%lu HTTP parse error, %lu bytes", c->id,
                      static_cast<unsigned long>(c->recv.len)));
            refuse(c, 400);
            return;
        }
        if(n == 0) {
            if(c->recv.len > kMaxHeadBytes)
                refuse(c, 431);
            return;
        }
        // The head is parsed again each time more of the body arrives; the flag makes
        // MG_EV_HTTP_HDRS fire once per message. It is cleared after delivery, ready for the next
        // request.
        if(!c->http_head_seen) {
            c->http_head_seen = 1;
            mg_call(c, MG_EV_HTTP_HDRS, &hm);
            // A route may have taken the connection over or refused it.
            if(c->pfn != http_cb || c->is_draining || c->is_closing)
                return;
        }
        if(is_chunked(&hm)) {
            // The message is complete with its last chunk; it is delivered
            // with the data joined, and the chunk framing never reaches the
            // next request.
            char* data = reinterpret_cast<char*>(c->recv.buf) + hm.head.len;
            const size_t avail = c->recv.len - hm.head.len;
            size_t body = 0;
            size_t encoded = 0;
            const int found = walk_chunks(data, avail, false, &body, &encoded);
            // Still incomplete with the receive limit reached means it could never be completed,
            // so this counts as too large, like -2. Only -1, broken framing, is answered with 400.
            if(found < 0 || (found == 0 && c->recv.len >= MG_MAX_RECV_SIZE)) {
                refuse(c, found == -1 ? 400 : 413);
                return;
            }
            if(found == 0)
                return;
            // The first pass changed nothing, so an incomplete body could be walked again on the
            // next read. Decoding overwrites the framing and must wait until the whole encoding is
            // there.
            walk_chunks(data, avail, true, &body, &encoded);
            // Closes the gap the joined data leaves. With 5 data bytes encoded in 15, the 10 bytes
            // after the data go, and a following request then starts at head.len + 5, where
            // message ends.
            mg_iobuf_del(&c->recv, hm.head.len + body, encoded - body);
            hm.body = mg_str_n(data, body);
            hm.message = mg_str_n(hm.head.buf, hm.head.len + body);
        } else if(hm.message.len > c->recv.len) {
            // The announced length alone decides: a message beyond the limit is refused at once, a
            // smaller one waits for the rest of its body.
            if(hm.message.len > MG_MAX_RECV_SIZE)
                refuse(c, 413);
            return;
        }
        mg_call(c, MG_EV_HTTP_MSG, &hm);
        c->http_head_seen = 0;
        // The pfn test comes first because an upgrade has already removed the request from the
        // buffer, and wants_close would then read headers that are gone. For the same reason this
        // runs before the delete below.
        if(c->pfn == http_cb && wants_close(&hm))
            c->is_draining = 1;
        // Removes the head and the body, joined if it was chunked. After an upgrade message.len is
        // 0, so nothing is removed and the frames that followed the request survive.
        mg_iobuf_del(&c->recv, 0, hm.message.len);
    }
    (void)ev_data;
}

// Sends one complete, unmasked frame: 0x80 marks it as final and the low four bits carry the
// opcode. The header takes 2, 4 or 10 bytes depending on the length.
void ws_send_frame(struct mg_connection* c, int op, const void* buf, size_t len) {
    unsigned char head[10];
    size_t hl = 2;
    head[0] = static_cast<unsigned char>(0x80 | (op & 0x0f));
    if(len < 126) {
        head[1] = static_cast<unsigned char>(len);
    } else if(len < 65536) {
        // 126 announces a 16-bit length, high byte first. A payload of 300 (0x012C) gives the
        // header bytes 126, 1, 44.
        head[1] = 126;
        head[2] = static_cast<unsigned char>(len >> 8);
        head[3] = static_cast<unsigned char>(len);
        hl = 4;
    } else {
        // 127 announces a 64-bit length. It is widened to uint64_t before shifting, since a shift
        // of 56 would be undefined on a 32-bit size_t.
        head[1] = 127;
        for(int i = 0; i < 8; ++i)
            head[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(len) >> (56 - 8 * i));
        hl = 10;
    }
    mg_send(c, head, hl);
    mg_send(c, buf, len);
}

void ws_cb(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_READ)
        return;
    // Two bytes are enough to learn how long the rest of the header is. Each return below that
    // waits for more input leaves the buffer as it was, and the frame is read from its start again
    // next time.
    while(c->recv.len >= 2 && !c->is_draining && !c->is_closing) {
        const unsigned char* b = c->recv.buf;
        const bool masked = (b[1] & 0x80) != 0;
        uint64_t len = b[1] & 0x7f;
        size_t hl = 2;
        if(len == 126) {
            if(c->recv.len < 4)
                return;
            len = (static_cast<uint64_t>(b[2]) << 8) | b[3];
            hl = 4;
        } else if(len == 127) {
            if(c->recv.len < 10)
                return;
            len = 0;
            for(int i = 0; i < 8; ++i)
                len = (len << 8) | b[2 + i];
            hl = 10;
        }
        // The four key bytes follow the length field. A masked frame with 5 bytes of payload has a
        // header of 6 and takes 11 bytes in all.
        if(masked)
            hl += 4;
        // Has to come before hl + len is computed: a 64-bit length near the maximum would wrap
        // that sum and pass for a short frame.
        if(len > MG_MAX_RECV_SIZE) {
            mg_error(c, "websocket frame too big");
            return;
        }
        // Unmasking works in place, so it must not start on a partial frame; a second pass over
        // the same bytes would mask them again.
        if(c->recv.len < hl + len)
            return;
        unsigned char* payload = c->recv.buf + hl;
        if(masked) {
            const unsigned char* key = c->recv.buf + hl - 4;
            for(uint64_t i = 0; i < len; ++i)
                payload[i] ^= key[i % 4];
        }
        struct mg_ws_message wm;
        // The view points into the receive buffer, whose frame is deleted after the event. A
        // handler that needs the data later must copy it.
        wm.data = mg_str_n(reinterpret_cast<char*>(payload), static_cast<size_t>(len));
        // The whole first byte is handed on, so a handler sees the final bit as well as the
        // opcode.
        wm.flags = b[0];
        const int op = b[0] & 0x0f;
        if(op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG || op == WEBSOCKET_OP_CLOSE) {
            // Pings are answered here with the same payload before the event is raised, so a
            // handler need not reply itself.
            if(op == WEBSOCKET_OP_PING)
                ws_send_frame(c, WEBSOCKET_OP_PONG, payload, static_cast<size_t>(len));
            mg_call(c, MG_EV_WS_CTL, &wm);
            if(op == WEBSOCKET_OP_CLOSE) {
                // Echoes only the two-byte status code and drops any reason text. A payload too
                // short to hold a code gets an empty close frame.
                ws_send_frame(c, WEBSOCKET_OP_CLOSE, payload, len >= 2 ? 2 : 0);
                c->is_draining = 1;
            }
        } else {
            mg_call(c, MG_EV_WS_MSG, &wm);
        }
        mg_iobuf_del(&c->recv, 0, hl + static_cast<size_t>(len));
    }
    (void)ev_data;
}

// SHA-1, only for the WebSocket handshake's accept key.
void sha1(const unsigned char* data, size_t len, unsigned char out[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<unsigned char> msg(data, data + len);
    msg.push_back(0x80);
    // Pads to 56 modulo 64 so that the 8-byte bit count ends a block exactly. A usual 24-character
    // key plus the 36-character suffix is 60 bytes, 61 with the 0x80, padded to 120 and 128 with
    // the count: two blocks.
    while(msg.size() % 64 != 56)
        msg.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for(int i = 7; i >= 0; --i)
        msg.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    auto rol = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
    for(size_t blk = 0; blk < msg.size(); blk += 64) {
        uint32_t w[80];
        // The words are big-endian whatever the host's byte order, as are the count above and the
        // digest below.
        for(int i = 0; i < 16; ++i)
            w[i] = (uint32_t{msg[blk + 4 * i]} << 24) | (uint32_t{msg[blk + 4 * i + 1]} << 16) |
                   (uint32_t{msg[blk + 4 * i + 2]} << 8) | msg[blk + 4 * i + 3];
        for(int i = 16; i < 80; ++i)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for(int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if(i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if(i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if(i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for(int i = 0; i < 5; ++i)
        for(int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<unsigned char>(h[i] >> (24 - 8 * k));
}

const char* mime_of(const std::string& path, const char* custom) {
    // Keeps the text behind a returned custom type alive. That pointer holds until the next call
    // that matches a custom item, so use it at once.
    static std::string found;
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // "ext=type,ext=type"; "*" stands for every extension.
    if(custom != nullptr) {
        std::string list(custom);
        size_t pos = 0;
        // The custom list goes before the built-in table and its first match wins, so a "*" hides
        // the items after it. After the last item pos becomes size + 1, which ends the loop.
        while(pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if(comma == std::string::npos)
                comma = list.size();
            const std::string item = list.substr(pos, comma - pos);
            const size_t eq = item.find('=');
            if(eq != std::string::npos) {
                const std::string key = item.substr(0, eq);
                if(key == "*" || key == ext) {
                    found = item.substr(eq + 1);
                    return found.c_str();
                }
            }
            pos = comma + 1;
        }
    }
    static const char* const table[][2] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"wav", "audio/wav"},
        {"bin", "application/octet-stream"},
    };
    for(const auto& row : table) {
        if(ext == row[0])
            return row[1];
    }
    return "text/plain; charset=utf-8";
}

} // namespace

extern "C" {

// Returns the head's length, 0 while the head is incomplete, or -1 when it is malformed.
// Everything in hm is a view into s, so hm is of use only as long as those bytes stay in place.
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm) {
    std::memset(hm, 0, sizeof(*hm));
    const char* end = s + len;
    // The head ends at the first empty line.
    const char* p = s;
    const char* head_end = nullptr;
    while(p < end) {
        const char* next = nullptr;
        const char* le = line_end(p, end, &next);
        if(le == nullptr)
            return 0;
        if(le == p && p != s) {
            head_end = next;
            break;
        }
        // An empty line before the request line is refused, not skipped.
        if(le == p && p == s)
            return -1;
        p = next;
    }
    if(head_end == nullptr)
        return 0;
    const size_t head_len = static_cast<size_t>(head_end - s);
    // Request line: METHOD SP URI SP PROTO (or a status line: PROTO SP CODE SP TEXT).
    const char* next = nullptr;
    const char* le = line_end(s, head_end, &next);
    const char* sp1 = static_cast<const char*>(std::memchr(s, ' ', static_cast<size_t>(le - s)));
    if(sp1 == nullptr || sp1 == s)
        return -1;
    // The third part is everything after the second space, so a status text such as "Not Found"
    // keeps its own space.
    const char* sp2 =
        static_cast<const char*>(std::memchr(sp1 + 1, ' ', static_cast<size_t>(le - sp1 - 1)));
    if(sp2 == nullptr || sp2 == sp1 + 1)
        return -1;
    hm->method = mg_str_n(s, static_cast<size_t>(sp1 - s));
    hm->uri = mg_str_n(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1));
    hm->proto = mg_str_n(sp2 + 1, static_cast<size_t>(le - sp2 - 1));
    // A status line lands in the same fields: method holds the protocol, uri the code and proto
    // the text. The request checks below do not apply to it.
    const bool response = hm->method.len >= 5 && std::memcmp(hm->method.buf, "HTTP/", 5) == 0;
    if(!response) {
        for(size_t i = 0; i < hm->method.len; ++i)
            if(!is_token_char(hm->method.buf[i]))
                return -1;
        if(hm->proto.len < 8 || std::memcmp(hm->proto.buf, "HTTP/1.", 7) != 0)
            return -1;
        for(size_t i = 0; i < hm->uri.len; ++i) {
            const unsigned char ch = static_cast<unsigned char>(hm->uri.buf[i]);
            if(ch <= 0x20 || ch == 0x7f)
                return -1;
        }
        const char* q = static_cast<const char*>(std::memchr(hm->uri.buf, '?', hm->uri.len));
        // "/a?x=1" becomes uri "/a" and query "x=1". Without a '?' the query stays zeroed from the
        // memset.
        if(q != nullptr) {
            hm->query = mg_str_n(q + 1, static_cast<size_t>(hm->uri.buf + hm->uri.len - q - 1));
            hm->uri.len = static_cast<size_t>(q - hm->uri.buf);
        }
    }
    size_t count = 0;
    for(p = next; p < head_end;) {
        const char* n2 = nullptr;
        const char* e = line_end(p, head_end, &n2);
        if(e == p)
            break;
        const char* colon =
            static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(e - p)));
        if(colon == nullptr || colon == p)
            return -1;
        // A blank is not a token character, so "Host : x" is refused, and so is a continuation
        // line that begins with a blank.
        for(const char* k = p; k < colon; ++k)
            if(!is_token_char(*k))
                return -1;
        // Too many headers fail the whole message; dropping the surplus could hide one that
        // matters, such as Content-Length.
        if(count >= MG_MAX_HTTP_HEADERS)
            return -1;
        hm->headers[count].name = mg_str_n(p, static_cast<size_t>(colon - p));
        hm->headers[count].value = trim(colon + 1, e);
        ++count;
        p = n2;
    }
    hm->head = mg_str_n(s, head_len);
    size_t body_len = 0;
    struct mg_str* cl = mg_http_get_header(hm, "Content-Length");
    if(cl != nullptr) {
        // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum
        // below cannot overflow. Signs, blanks and lists fail the digit test.
        if(cl->len == 0 || cl->len > 19)
            return -1;
        uint64_t v = 0;
        for(size_t i = 0; i < cl->len; ++i) {
            if(!std::isdigit(static_cast<unsigned char>(cl->buf[i])))
                return -1;
            v = v * 10 + static_cast<uint64_t>(cl->buf[i] - '0');
        }
        body_len = static_cast<size_t>(v);
    } else if(response) {
        body_len = len - head_len; // until the peer closes
    }
    // The length is the announced one and may run past the bytes received. http_cb delivers
    // MG_EV_HTTP_MSG only once they are all there, but at MG_EV_HTTP_HDRS the body may still be
    // partial.
    hm->body = mg_str_n(s + head_len, body_len);
    hm->message = mg_str_n(s, head_len + body_len);
    return static_cast<int>(head_len);
}

// Names match without regard to case and the first match wins. The result points into hm itself,
// so it lives as long as hm and must not be freed.
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
    const struct mg_str key = mg_str(name);
    for(auto& h : hm->headers) {
        // Entries fill from the front and the rest are zeroed, so the first empty name ends the
        // list.
        if(h.name.len == 0)
            break;
        if(mg_strcasecmp(h.name, key) == 0)
            return &h.value;
    }
    return nullptr;
}

int mg_http_status(const struct mg_http_message* hm) {
    // For a response the code sits in the uri field. It is copied to a string because the view has
    // no terminator for atoi to stop at.
    return std::atoi(std::string(hm->uri.buf, hm->uri.len).c_str());
}

// Returns the first match, still percent-encoded. In "a=1&b=2" the name b is tried at offset 4 and
// yields "2". A null buf means not found, while "b=" gives a non-null view of length 0; a name
// without '=' never matches.
struct mg_str mg_http_var(struct mg_str buf, struct mg_str name) {
    size_t i = 0;
    while(i < buf.len) {
        size_t amp = i;
        while(amp < buf.len && buf.buf[amp] != '&')
            ++amp;
        const char* eq = static_cast<const char*>(std::memchr(buf.buf + i, '=', amp - i));
        const size_t kl = eq == nullptr ? amp - i : static_cast<size_t>(eq - (buf.buf + i));
        // Names match whatever their case, as the device's library has it.
        if(eq != nullptr && kl == name.len && mg_strcasecmp(mg_str_n(buf.buf + i, kl), name) == 0)
            return mg_str_n(eq + 1, static_cast<size_t>(buf.buf + amp - eq - 1));
        i = amp + 1;
    }
    return mg_str_n(nullptr, 0);
}

int mg_url_decode(const char* s, size_t n, char* to, size_t to_len, int form) {
    size_t o = 0;
    for(size_t i = 0; i < n; ++i) {
        // Holds one byte back for the terminator, so to_len must be at least the decoded length
        // plus one.
        if(o + 1 >= to_len)
            return -1;
        char ch = s[i];
        if(ch == '%') {
            // Both hex digits must lie within n: "%41" decodes to 'A', "%4" at the end fails.
            if(i + 2 >= n || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
               !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
                return -1;
            ch = static_cast<char>(std::strtol(std::string(s + i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else if(form && ch == '+') {
            ch = ' ';
        }
        to[o++] = ch;
    }
    // Only reached with a to_len of 0 and no input; the test in the loop covers the rest.
    if(o >= to_len)
        return -1;
    to[o] = '\0';
    return static_cast<int>(o);
}

// Returns the decoded length, 0 for an empty value, -2 without a destination, -1 when the variable
// is missing and -3 when it is badly encoded or does not fit. Except for -2, a failure leaves dst
// as an empty string.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
    if(dst == nullptr || dst_len == 0)
        return -2;
    dst[0] = '\0';
    if(buf == nullptr || buf->buf == nullptr || name == nullptr)
        return -1;
    const struct mg_str v = mg_http_var(*buf, mg_str(name));
    if(v.buf == nullptr)
        return -1;
    const int n = mg_url_decode(v.buf, v.len, dst, dst_len, 1);
    if(n < 0) {
        dst[0] = '\0';
        return -3;
    }
    return n;
}

// The body is formatted before anything is sent, because Content-Length goes ahead of it. Each
// line in headers must bring its own CR LF, as the next header follows directly.
void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* fmt,
                   ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // Measuring uses up a va_list, so it works on a copy and ap stays fresh for the real
    // formatting.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::vector<char> body(static_cast<size_t>(n < 0 ? 0 : n) + 1);
    if(n > 0)
        std::vsnprintf(body.data(), body.size(), fmt, ap);
    va_end(ap);
    mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n", status_code,
              status_text(status_code), headers == nullptr ? "" : headers, n < 0 ? 0 : n);
    if(n > 0)
        mg_send(c, body.data(), static_cast<size_t>(n));
}

void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts) {
    struct mg_fs* fs = opts->fs;
    const char* extra = opts->extra_headers == nullptr ? "" : opts->extra_headers;
    size_t size = 0;
    time_t mtime = 0;
    const int flags = fs->st(path, &size, &mtime);
    // A missing path, a directory and a failed open all leave fd null and end in the same 404.
    void* fd = (flags == 0 || (flags & MG_FS_DIR)) ? nullptr : fs->op(path, MG_FS_READ);
    if(fd == nullptr) {
        mg_http_reply(c, 404, opts->extra_headers, "Not found\n");
        return;
    }
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sContent-Length: %lu\r\n\r\n",
              mime_of(path, opts->mime_types), extra, static_cast<unsigned long>(size));
    const bool head = hm->method.len == 4 && std::memcmp(hm->method.buf, "HEAD", 4) == 0;
    // HEAD gets the same headers, with the real length, but no body. Nothing is left to send in
    // either case, so the handle is closed here.
    if(head || size == 0) {
        fs->cl(fd);
        return;
    }
    // There is one serve_state per connection; an earlier one has to be released before it is
    // replaced, or its handle and memory would leak.
    mg_conn_serve_end(c);
    auto* state = static_cast<ServeState*>(mg_calloc(1, sizeof(ServeState)));
    if(state == nullptr) {
        fs->cl(fd);
        // The 200 and its length are already queued, so no error reply can follow; the connection
        // is closed instead.
        c->is_closing = 1;
        return;
    }
    state->fs = fs;
    state->fd = fd;
    state->remaining = size;
    c->serve_state = state;
    // Queues the first chunk now. The rest follows through later calls to mg_conn_serve_fill,
    // which own the handle from here on.
    mg_conn_serve_fill(c);
}

void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm,
                       const struct mg_http_serve_opts* opts) {
    // Decoding never lengthens the text, so the URI's length plus a terminator is always enough.
    std::vector<char> decoded(hm->uri.len + 1);
    const int n = mg_url_decode(hm->uri.buf, hm->uri.len, decoded.data(), decoded.size(), 0);
    // The check runs on the decoded path, so "%2e%2e/" is judged as "../". A negative n has to be
    // caught first, before it is cast to a size.
    if(n < 0 || !mg_path_is_sane(mg_str_n(decoded.data(), static_cast<size_t>(n)))) {
        mg_http_reply(c, 400, opts->extra_headers, "Invalid URI\n");
        return;
    }
    std::string root = opts->root_dir == nullptr ? "." : opts->root_dir;
    // The URI brings its own slash: root "/www/" and "/a.css" give "/www/a.css". A root of "/"
    // becomes empty and still gives "/a.css".
    while(!root.empty() && root.back() == '/')
        root.pop_back();
    std::string path = root + std::string(decoded.data(), static_cast<size_t>(n));
    size_t size = 0;
    time_t mtime = 0;
    const int flags = opts->fs->st(path.c_str(), &size, &mtime);
    // A directory is answered with its index.html; if there is none, mg_http_serve_file replies
    // 404.
    if(flags & MG_FS_DIR) {
        if(path.back() != '/')
            path += '/';
        path += "index.html";
    }
    mg_http_serve_file(c, hm, path.c_str(), opts);
}

void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...) {
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    if(key == nullptr) {
        mg_http_reply(c, 426, "", "WS upgrade expected\n");
        c->is_draining = 1;
        return;
    }
    std::string text(key->buf, key->len);
    // The fixed suffix the WebSocket protocol prescribes. Client and server must hash the same
    // text or the client rejects the handshake.
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // A 20-byte digest encodes to 28 characters, so 40 leaves room for the terminator.
    char accept[40];
    mg_base64_encode(digest, sizeof(digest), accept, sizeof(accept));
    mg_printf(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %s\r\n",
              accept);
    // fmt adds further header lines, each ending in CR LF; the empty line that closes the head is
    // sent below.
    if(fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, &ap);
        va_end(ap);
    }
    mg_printf(c, "\r\n");
    // The request's bytes go; what follows them are frames.
    mg_iobuf_del(&c->recv, 0, hm->message.len);
    // Tells http_cb that the request is already gone; otherwise its own delete would eat the first
    // frames.
    hm->message.len = 0;
    c->is_websocket = 1;
    // From here on input is read as frames, and the change also ends the loop in http_cb.
    c->pfn = ws_cb;
    c->http_head_seen = 0;
    mg_call(c, MG_EV_WS_OPEN, hm);
}

size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
    ws_send_frame(c, op, buf, len);
    // Counts the payload only, not the frame header.
    return len;
}

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                     void* fn_data) {
    struct mg_connection* c = mg_listen(mgr, url, fn, fn_data);
    if(c != nullptr) {
        // fn stays the caller's handler, while http_cb goes in as the protocol handler that turns
        // raw reads into HTTP events for it.
        c->pfn = http_cb;
        host_mongoose_listen_beside(c);
    }
    return c;
}

} // extern "C"

// Queues at most one chunk per call, and only while less than a chunk is waiting, so a large file
// never sits in memory whole. A file of 40000 bytes goes out as 16384, 16384 and 7232.
void mg_conn_serve_fill(struct mg_connection* c) {
    auto* state = static_cast<ServeState*>(c->serve_state);
    if(state == nullptr || c->send.len >= kServeChunk)
        return;
    unsigned char chunk[kServeChunk];
    // Never asks for more than is owed, so a file that has grown is cut at its announced length.
    const size_t want =
        state->remaining < kServeChunk ? static_cast<size_t>(state->remaining) : kServeChunk;
    const size_t n = state->fs->rd(state->fd, chunk, want);
    if(n > 0) {
        mg_send(c, chunk, n);
        state->remaining -= n;
    }
    if(n == 0 || state->remaining == 0) {
        // A file that shrank under us cannot keep its announced length.
        if(state->remaining != 0)
            c->is_draining = 1;
        mg_conn_serve_end(c);
    }
}

bool mg_conn_serve_wants_write(struct mg_connection* c) {
    // Must stay the counterpart of the early return in mg_conn_serve_fill: true means that a call
    // there would read more.
    return c->serve_state != nullptr && c->send.len < kServeChunk;
}

// May be called at any time, also twice or with nothing being served: clearing serve_state keeps
// the handle and the memory from being released again.
void mg_conn_serve_end(struct mg_connection* c) {
    auto* state = static_cast<ServeState*>(c->serve_state);
    if(state == nullptr)
        return;
    state->fs->cl(state->fd);
    mg_free(state);
    c->serve_state = nullptr;
}
