// Strings, globs, addresses, buffers, base64 and the JSON getters.
#include "mg_internal.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

// Works on borrowed text spans, growable byte buffers, base64 and JSON without building a tree. A
// struct mg_str is a pointer and a length into memory someone else owns, so the spans that
// matching and the JSON getters return point into the caller's text and live as long as it does.
// The buffer functions share one resize routine that does the allocating and freeing. Each JSON
// getter goes through mg_json_get, which first validates the whole text with the skip functions
// and then walks the path to an offset and length; mg_json_next instead steps through one
// container, with the returned offset as its entire state.
struct mg_str mg_str(const char* text) {
    struct mg_str s = {const_cast<char*>(text), text == nullptr ? 0 : std::strlen(text)};
    return s;
}

// Wraps the bytes without copying or looking for a terminator, so text may hold zero bytes, and a
// null pointer with length 0 serves as "no value" in this code.
struct mg_str mg_str_n(const char* text, size_t len) {
    struct mg_str s = {const_cast<char*>(text), len};
    return s;
}

// Orders by bytes over the common length, then the shorter string first: "ab" sorts before "abc",
// and the result is 0 for equal content of equal length.
int mg_strcmp(const struct mg_str a, const struct mg_str b) {
    const size_t n = a.len < b.len ? a.len : b.len;
    // An empty span may carry a null pointer, which memcmp must not be given even for zero bytes.
    const int r = n == 0 ? 0 : std::memcmp(a.buf, b.buf, n);
    if(r != 0)
        return r;
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

int mg_strcasecmp(const struct mg_str a, const struct mg_str b) {
    const size_t n = a.len < b.len ? a.len : b.len;
    for(size_t i = 0; i < n; ++i) {
        // The cast matters: tolower is undefined for negative values, which a plain char above
        // 0x7f can be.
        const int d = std::tolower(static_cast<unsigned char>(a.buf[i])) -
                      std::tolower(static_cast<unsigned char>(b.buf[i]));
        if(d != 0)
            return d;
    }
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

} // extern "C"

namespace {

// Glob: '*' and '#' take any run of characters (the routes' "*/version"
// spans path levels), '?' one character. caps get one span per wildcard.
bool match_at(const char* s, size_t sn, const char* p, size_t pn, struct mg_str* caps) {
    size_t i = 0;
    size_t j = 0;
    while(j < pn) {
        if(p[j] == '*' || p[j] == '#') {
            for(size_t k = sn + 1; k-- > i;) {
                if(match_at(s + k, sn - k, p + j + 1, pn - j - 1,
                            caps == nullptr ? nullptr : caps + 1)) {
                    // Written after the rest has matched, because only then is the end of this run
                    // known.
                    if(caps != nullptr)
                        *caps = mg_str_n(s + i, k - i);
                    return true;
                }
            }
            // The recursive calls have covered the remaining pattern for each possible run, so
            // there is nothing left to try.
            return false;
        }
        if(i >= sn)
            return false;
        if(p[j] == '?') {
            // The span is stored before the rest of the pattern is checked, so caps may hold
            // partial results when the match fails.
            if(caps != nullptr) {
                *caps = mg_str_n(s + i, 1);
                ++caps;
            }
        } else if(p[j] != s[i]) {
            return false;
        }
        ++i;
        ++j;
    }
    // The pattern must cover the whole string; leftover text is a mismatch, not a prefix match.
    if(i != sn)
        return false;
    // An entry with a null buffer ends the list, so the caller's array needs one element more than
    // the pattern has wildcards.
    if(caps != nullptr)
        *caps = mg_str_n(nullptr, 0);
    return true;
}

} // namespace

extern "C" {

// The match is case-sensitive and covers the full string. caps may be null when the spans are not
// wanted; its contents count only when the result is true.
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps) {
    return match_at(str.buf, str.len, pattern.buf, pattern.len, caps);
}

// Accepts "localhost", dotted IPv4 and IPv6 with or without brackets, and does no name lookup. The
// address bytes are stored in network order. On failure addr is left zeroed, since it is cleared
// before the text is examined.
bool mg_aton(struct mg_str str, struct mg_addr* addr) {
    std::memset(addr, 0, sizeof(*addr));
    if(str.len == 0 || str.len > 45)
        return false;
    // inet_pton needs a terminated string, which a span does not promise.
    const std::string text(str.buf, str.len);
    if(text == "localhost") {
        const uint32_t lo = htonl(INADDR_LOOPBACK);
        std::memcpy(addr->ip, &lo, 4);
        return true;
    }
    in_addr v4{};
    if(inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memcpy(addr->ip, &v4, 4);
        return true;
    }
    std::string v6 = text;
    // Brackets come from the URL form, as in "[::1]", and inet_pton does not accept them.
    if(v6.size() > 2 && v6.front() == '[' && v6.back() == ']')
        v6 = v6.substr(1, v6.size() - 2);
    in6_addr a6{};
    if(inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
        std::memcpy(addr->ip, &a6, 16);
        addr->is_ip6 = true;
        return true;
    }
    return false;
}

// Rounds the size up to a multiple of align, so with an align of 512 a request for 700 gives 1024.
// Returns 1 on success and 0 when memory runs out, in which case the old buffer and its contents
// stay as they were. Shrinking below len cuts the data off. Pointers into the old buffer are
// invalid after a change of size.
size_t mg_iobuf_resize(struct mg_iobuf* io, size_t new_size) {
    const size_t align = io->align == 0 ? 1 : io->align;
    new_size = (new_size + align - 1) / align * align;
    if(new_size == io->size)
        return 1;
    if(new_size == 0) {
        mg_free(io->buf);
        io->buf = nullptr;
        io->size = io->len = 0;
        return 1;
    }
    // Allocates new memory and copies, instead of growing in place, so the space behind the kept
    // bytes starts out as zeros.
    auto* p = static_cast<unsigned char*>(mg_calloc(1, new_size));
    if(p == nullptr)
        return 0;
    const size_t keep = io->len < new_size ? io->len : new_size;
    if(keep > 0)
        std::memcpy(p, io->buf, keep);
    mg_free(io->buf);
    io->buf = p;
    io->size = new_size;
    io->len = keep;
    return 1;
}

// Inserts len bytes at offset and moves the tail up; an offset past the end appends. Returns len,
// or 0 when growing failed and nothing was changed. data must not point into this same buffer,
// because a resize frees the old memory before the copy.
size_t mg_iobuf_add(struct mg_iobuf* io, size_t offset, const void* data, size_t len) {
    if(offset > io->len)
        offset = io->len;
    if(io->len + len > io->size && mg_iobuf_resize(io, io->len + len) == 0)
        return 0;
    // The tail has to move before the new bytes are written, and the two ranges may overlap, hence
    // memmove.
    if(offset < io->len)
        std::memmove(io->buf + offset + len, io->buf + offset, io->len - offset);
    // A null data pointer just opens a gap of len bytes for the caller to fill; what it holds
    // until then is not defined here.
    if(data != nullptr && len > 0)
        std::memcpy(io->buf + offset, data, len);
    io->len += len;
    return len;
}

// Removes up to len bytes at offset, closes the gap and returns how many went. Deleting 10 bytes
// at offset 6 of an 8-byte buffer removes 2.
size_t mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len) {
    if(offset > io->len)
        return 0;
    if(offset + len > io->len)
        len = io->len - offset;
    if(io->buf != nullptr && offset + len < io->len)
        std::memmove(io->buf + offset, io->buf + offset + len, io->len - offset - len);
    io->len -= len;
    // Give memory back once a big buffer has emptied.
    if(io->len == 0 && io->size > 4 * (io->align == 0 ? 1 : io->align))
        mg_iobuf_resize(io, 0);
    return len;
}

// Resizing to zero frees the memory and clears the fields, so a second call finds size 0 and does
// nothing. The mg_iobuf itself belongs to the caller.
void mg_iobuf_free(struct mg_iobuf* io) {
    mg_iobuf_resize(io, 0);
}

// Splits at both kinds of slash and refuses a segment that starts with two dots. This is stricter
// than refusing ".." alone: "a/..b" fails too, while "a/.b" and "a..b" pass. Percent escapes are
// not decoded here, so the path must be decoded before the call.
bool mg_path_is_sane(const struct mg_str path) {
    size_t i = 0;
    // Runs up to and including path.len, so an empty last segment ends the loop in the ordinary
    // way.
    while(i <= path.len) {
        size_t j = i;
        while(j < path.len && path.buf[j] != '/' && path.buf[j] != '\\')
            ++j;
        if(j - i >= 2 && path.buf[i] == '.' && path.buf[i + 1] == '.')
            return false;
        i = j + 1;
    }
    return true;
}

} // extern "C"

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char ch) {
    // strchr also finds the terminating zero of the table, so a zero byte has to be excluded
    // separately or it would count as value 64.
    const char* p = std::strchr(kB64, ch);
    return (ch == '\0' || p == nullptr) ? -1 : static_cast<int>(p - kB64);
}

} // namespace

extern "C" {

// Streaming encoder: n characters are complete, the pending bits of a
// partial group sit as a raw value in to[n] until the next byte or final.
size_t mg_base64_update(unsigned char ch, char* to, size_t n) {
    // n modulo 4 takes the values 0, 1 and 2 but not 3, since the third byte of a group completes
    // two characters at once. For "Man": 'M' writes 'T' and leaves 16 pending, 'a' turns that into
    // 22, 'W', and leaves 4, and 'n' finishes with 'F' and 'u', giving "TWFu".
    switch(n % 4) {
        case 0:
            to[n] = kB64[ch >> 2];
            to[n + 1] = static_cast<char>((ch & 0x03) << 4);
            return n + 1;
        case 1:
            to[n] = kB64[static_cast<unsigned char>(to[n]) | (ch >> 4)];
            to[n + 1] = static_cast<char>((ch & 0x0f) << 2);
            return n + 1;
        default:
            to[n] = kB64[static_cast<unsigned char>(to[n]) | (ch >> 6)];
            to[n + 1] = kB64[ch & 0x3f];
            return n + 2;
    }
}

// Turns the pending bits into a character, pads to a multiple of four and terminates. After the
// single byte 'M', n is 1 and to[1] holds 16, so the result is "TQ==" with length 4.
size_t mg_base64_final(char* to, size_t n) {
    if(n % 4 != 0) {
        to[n] = kB64[static_cast<unsigned char>(to[n])];
        ++n;
        while(n % 4 != 0)
            to[n++] = '=';
    }
    to[n] = '\0';
    return n;
}

// Needs room for four characters per started group of three bytes plus the terminator: one byte of
// input takes 5. Returns the length without the terminator, or 0 when the buffer is too small.
size_t mg_base64_encode(const unsigned char* p, size_t n, char* to, size_t dl) {
    if(dl < (n + 2) / 3 * 4 + 1)
        return 0;
    size_t len = 0;
    for(size_t i = 0; i < n; ++i)
        len = mg_base64_update(p[i], to, len);
    return mg_base64_final(to, len);
}

// Decodes padded base64 without line breaks or spaces. The space check assumes three bytes per
// group plus a terminator, even if padding makes the result shorter. A result of 0 means bad
// input, too little room or empty input; after a failure midway dst holds partial, unterminated
// data.
size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t dl) {
    if(n % 4 != 0 || dl < n / 4 * 3 + 1)
        return 0;
    size_t len = 0;
    for(size_t i = 0; i < n; i += 4) {
        const int a = b64_value(src[i]);
        const int b = b64_value(src[i + 1]);
        if(a < 0 || b < 0)
            return 0;
        dst[len++] = static_cast<char>((a << 2) | (b >> 4));
        // Two padding characters leave one byte in this group. Padding is valid in the last group
        // only, so more input after it is an error.
        if(src[i + 2] == '=') {
            if(src[i + 3] != '=' || i + 4 != n)
                return 0;
            break;
        }
        const int c = b64_value(src[i + 2]);
        if(c < 0)
            return 0;
        dst[len++] = static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
        // One padding character leaves two bytes: "TWE=" decodes to "Ma".
        if(src[i + 3] == '=') {
            if(i + 4 != n)
                return 0;
            break;
        }
        const int d = b64_value(src[i + 3]);
        if(d < 0)
            return 0;
        dst[len++] = static_cast<char>(((c & 0x03) << 6) | d);
    }
    dst[len] = '\0';
    return len;
}

} // extern "C"

// JSON: a strict scanner over the text, no tree; values are found by path.
namespace {

// Bounds the recursion of skip_value, so deeply nested input is rejected before it can use up the
// stack.
constexpr int kMaxDepth = 30;

// A view of the JSON text, which need not be terminated; the scanner functions compare an index
// with n before reading s at it.
struct Scan {
    const char* s;
    size_t n;
};

size_t skip_ws(const Scan& j, size_t i) {
    while(i < j.n && (j.s[i] == ' ' || j.s[i] == '\t' || j.s[i] == '\r' || j.s[i] == '\n'))
        ++i;
    return i;
}

// Returns the index after the value starting at i, or -1 when invalid.
long skip_value(const Scan& j, size_t i, int depth);

// Returns the index after the closing quote. Escapes are checked but not decoded, and raw control
// characters below 0x20 are refused, as JSON requires.
long skip_string(const Scan& j, size_t i) {
    if(i >= j.n || j.s[i] != '"')
        return -1;
    for(++i; i < j.n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(j.s[i]);
        if(ch == '"')
            return static_cast<long>(i + 1);
        if(ch < 0x20)
            return -1;
        if(ch == '\\') {
            if(++i >= j.n)
                return -1;
            const char e = j.s[i];
            if(e == 'u') {
                for(int k = 0; k < 4; ++k) {
                    if(++i >= j.n || !std::isxdigit(static_cast<unsigned char>(j.s[i])))
                        return -1;
                }
            } else if(std::strchr("\"\\/bfnrt", e) == nullptr) {
                return -1;
            }
        }
    }
    return -1;
}

// Follows the JSON number grammar, which is narrower than strtod: no leading plus, and digits on
// both sides of a point. A result other than -1 says where the number ends, not that the text
// after it is valid; the caller checks that.
long skip_number(const Scan& j, size_t i) {
    const size_t start = i;
    if(i < j.n && j.s[i] == '-')
        ++i;
    if(i >= j.n || !std::isdigit(static_cast<unsigned char>(j.s[i])))
        return -1;
    // A leading zero stands alone. For "01" the scan ends after the 0, and the caller then finds a
    // 1 where a comma, a bracket or the end should be.
    if(j.s[i] == '0')
        ++i;
    else
        while(i < j.n && std::isdigit(static_cast<unsigned char>(j.s[i])))
            ++i;
    if(i < j.n && j.s[i] == '.') {
        ++i;
        if(i >= j.n || !std::isdigit(static_cast<unsigned char>(j.s[i])))
            return -1;
        while(i < j.n && std::isdigit(static_cast<unsigned char>(j.s[i])))
            ++i;
    }
    if(i < j.n && (j.s[i] == 'e' || j.s[i] == 'E')) {
        ++i;
        if(i < j.n && (j.s[i] == '+' || j.s[i] == '-'))
            ++i;
        if(i >= j.n || !std::isdigit(static_cast<unsigned char>(j.s[i])))
            return -1;
        while(i < j.n && std::isdigit(static_cast<unsigned char>(j.s[i])))
            ++i;
    }
    return i > start ? static_cast<long>(i) : -1;
}

// Validates one value of any type and recurses for nested ones with depth raised by one; the
// outermost value has depth 0.
long skip_value(const Scan& j, size_t i, int depth) {
    if(depth > kMaxDepth)
        return -1;
    i = skip_ws(j, i);
    if(i >= j.n)
        return -1;
    const char ch = j.s[i];
    if(ch == '"')
        return skip_string(j, i);
    if(ch == '{' || ch == '[') {
        const char close = ch == '{' ? '}' : ']';
        i = skip_ws(j, i + 1);
        // Empty containers are handled here, because the loop below demands a member. That is also
        // why a trailing comma, as in "[1,]", is rejected.
        if(i < j.n && j.s[i] == close)
            return static_cast<long>(i + 1);
        for(;;) {
            if(ch == '{') {
                const long k = skip_string(j, skip_ws(j, i));
                if(k < 0)
                    return -1;
                i = skip_ws(j, static_cast<size_t>(k));
                if(i >= j.n || j.s[i] != ':')
                    return -1;
                ++i;
            }
            const long v = skip_value(j, i, depth + 1);
            if(v < 0)
                return -1;
            i = skip_ws(j, static_cast<size_t>(v));
            if(i < j.n && j.s[i] == ',') {
                ++i;
                continue;
            }
            if(i < j.n && j.s[i] == close)
                return static_cast<long>(i + 1);
            return -1;
        }
    }
    for(const char* word : {"true", "false", "null"}) {
        const size_t wl = std::strlen(word);
        if(j.n - i >= wl && std::memcmp(j.s + i, word, wl) == 0)
            return static_cast<long>(i + wl);
    }
    return skip_number(j, i);
}

// The value at i (whitespace skipped) selected by path (after "$").
int find(const Scan& j, size_t i, const char* path, int* toklen) {
    i = skip_ws(j, i);
    // The path is used up, so this is the wanted value. Its offset is returned, and the length
    // covers the whole token, including the quotes of a string or the brackets of a container.
    if(*path == '\0') {
        const long end = skip_value(j, i, 0);
        if(end < 0)
            return MG_JSON_INVALID;
        if(toklen != nullptr)
            *toklen = static_cast<int>(static_cast<size_t>(end) - i);
        return static_cast<int>(i);
    }
    if(*path == '.') {
        const char* key = path + 1;
        // A key runs to the next dot or bracket, so members whose names contain either cannot be
        // addressed by a path.
        const size_t kl = std::strcspn(key, ".[");
        if(i >= j.n || j.s[i] != '{')
            return MG_JSON_NOT_FOUND;
        i = skip_ws(j, i + 1);
        // Without this case an empty object would reach skip_string and be reported as invalid
        // instead of not found.
        if(i < j.n && j.s[i] == '}')
            return MG_JSON_NOT_FOUND;
        for(;;) {
            const size_t ks = skip_ws(j, i);
            const long ke = skip_string(j, ks);
            if(ke < 0)
                return MG_JSON_INVALID;
            i = skip_ws(j, static_cast<size_t>(ke));
            if(i >= j.n || j.s[i] != ':')
                return MG_JSON_INVALID;
            ++i;
            // The 2 takes off the quotes. Keys are compared as written in the text, with escapes
            // undecoded, and the first of duplicate keys wins.
            const bool hit =
                static_cast<size_t>(ke) - ks - 2 == kl && std::memcmp(j.s + ks + 1, key, kl) == 0;
            if(hit)
                return find(j, i, key + kl, toklen);
            const long v = skip_value(j, i, 1);
            if(v < 0)
                return MG_JSON_INVALID;
            i = skip_ws(j, static_cast<size_t>(v));
            if(i < j.n && j.s[i] == ',') {
                ++i;
                continue;
            }
            return MG_JSON_NOT_FOUND;
        }
    }
    if(*path == '[') {
        char* end = nullptr;
        // The number must be followed directly by a closing bracket; end then marks where the rest
        // of the path begins.
        const long index = std::strtol(path + 1, &end, 10);
        if(end == path + 1 || *end != ']' || index < 0)
            return MG_JSON_NOT_FOUND;
        if(i >= j.n || j.s[i] != '[')
            return MG_JSON_NOT_FOUND;
        i = skip_ws(j, i + 1);
        if(i < j.n && j.s[i] == ']')
            return MG_JSON_NOT_FOUND;
        for(long k = 0;; ++k) {
            // Elements are counted from 0 and earlier ones are skipped. For {"a":[5,7]} and
            // "$.a[1]" the 5 is passed over and the result is offset 8 with length 1.
            if(k == index)
                return find(j, i, end + 1, toklen);
            const long v = skip_value(j, i, 1);
            if(v < 0)
                return MG_JSON_INVALID;
            i = skip_ws(j, static_cast<size_t>(v));
            if(i < j.n && j.s[i] == ',') {
                ++i;
                continue;
            }
            return MG_JSON_NOT_FOUND;
        }
    }
    return MG_JSON_NOT_FOUND;
}

} // namespace

extern "C" {

// Returns the offset of the value in json, or a negative MG_JSON_ code. Offset 0 is a valid
// result, for "$" on text without leading space, so callers must test for less than 0.
int mg_json_get(struct mg_str json, const char* path, int* toklen) {
    const Scan j{json.buf, json.len};
    if(toklen != nullptr)
        *toklen = 0;
    if(path == nullptr || path[0] != '$')
        return MG_JSON_INVALID;
    // The whole text must be one valid value, whatever the path.
    const long end = skip_value(j, 0, 0);
    // Anything but whitespace after the value makes the whole text invalid.
    if(end < 0 || skip_ws(j, static_cast<size_t>(end)) != j.n)
        return MG_JSON_INVALID;
    return find(j, 0, path + 1, toklen);
}

// The span points into json and keeps the quotes of a string. A null buffer with length 0 means
// not found or invalid, without telling which.
struct mg_str mg_json_get_tok(struct mg_str json, const char* path) {
    int len = 0;
    const int ofs = mg_json_get(json, path, &len);
    return ofs < 0 ? mg_str_n(nullptr, 0) : mg_str_n(json.buf + ofs, static_cast<size_t>(len));
}

// A token that begins with a minus or a digit must be a number, because the text has already been
// validated. A number inside a string, such as "5" with its quotes, is refused.
bool mg_json_get_num(struct mg_str json, const char* path, double* v) {
    const struct mg_str tok = mg_json_get_tok(json, path);
    if(tok.len == 0 || !(tok.buf[0] == '-' || std::isdigit(static_cast<unsigned char>(tok.buf[0]))))
        return false;
    if(v != nullptr)
        *v = std::strtod(std::string(tok.buf, tok.len).c_str(), nullptr);
    return true;
}

bool mg_json_get_bool(struct mg_str json, const char* path, bool* v) {
    const struct mg_str tok = mg_json_get_tok(json, path);
    if(tok.len == 4 && std::memcmp(tok.buf, "true", 4) == 0) {
        if(v != nullptr)
            *v = true;
        return true;
    }
    if(tok.len == 5 && std::memcmp(tok.buf, "false", 5) == 0) {
        if(v != nullptr)
            *v = false;
        return true;
    }
    return false;
}

// Goes through double, so a fraction is cut towards zero, 3.9 giving 3, and integers beyond 2^53
// may lose their last digits.
long mg_json_get_long(struct mg_str json, const char* path, long dflt) {
    double v = 0;
    return mg_json_get_num(json, path, &v) ? static_cast<long>(v) : dflt;
}

// Returns a decoded copy from mg_calloc that the caller owns, or null when the value is missing,
// is not a string or memory runs out.
char* mg_json_get_str(struct mg_str json, const char* path) {
    const struct mg_str tok = mg_json_get_tok(json, path);
    if(tok.len < 2 || tok.buf[0] != '"')
        return nullptr;
    // The token's length is enough: dropping the two quotes leaves room for the terminator, and no
    // escape decodes to more bytes than it takes up.
    auto* out = static_cast<char*>(mg_calloc(1, tok.len));
    if(out == nullptr)
        return nullptr;
    size_t o = 0;
    for(size_t i = 1; i + 1 < tok.len; ++i) {
        char ch = tok.buf[i];
        if(ch == '\\') {
            const char e = tok.buf[++i];
            switch(e) {
                case 'n':
                    ch = '\n';
                    break;
                case 't':
                    ch = '\t';
                    break;
                case 'r':
                    ch = '\r';
                    break;
                case 'b':
                    ch = '\b';
                    break;
                case 'f':
                    ch = '\f';
                    break;
                case 'u': {
                    const unsigned long cp =
                        std::strtoul(std::string(tok.buf + i + 1, 4).c_str(), nullptr, 16);
                    i += 4;
                    if(cp < 0x80) {
                        out[o++] = static_cast<char>(cp);
                    } else if(cp < 0x800) {
                        out[o++] = static_cast<char>(0xc0 | (cp >> 6));
                        out[o++] = static_cast<char>(0x80 | (cp & 0x3f));
                    } else {
                        out[o++] = static_cast<char>(0xe0 | (cp >> 12));
                        out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                        out[o++] = static_cast<char>(0x80 | (cp & 0x3f));
                    }
                    // The bytes are already written, so this skips the common store below the
                    // switch.
                    continue;
                }
                default:
                    ch = e;
                    break;
            }
        }
        out[o++] = ch;
    }
    out[o] = '\0';
    return out;
}

// Start with ofs 0 and pass each result back in until it is 0, which means the end or an error.
// For {"a":1,"b":2} the results are 6, 12 and 0. Keys and string values keep their quotes, and for
// arrays the key is set to an empty span.
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str* key, struct mg_str* val) {
    const Scan j{obj.buf, obj.len};
    size_t i = skip_ws(j, ofs);
    if(ofs == 0) {
        if(i >= j.n || (j.s[i] != '{' && j.s[i] != '['))
            return 0;
        i = skip_ws(j, i + 1);
    } else if(i < j.n && j.s[i] == ',') {
        i = skip_ws(j, i + 1);
    } else {
        return 0;
    }
    if(i >= j.n || j.s[i] == '}' || j.s[i] == ']')
        return 0;
    // Nothing is remembered between calls, so the kind of container is read again from its first
    // character.
    const bool object = obj.len > 0 && skip_ws(j, 0) < j.n && j.s[skip_ws(j, 0)] == '{';
    if(object) {
        const long ke = skip_string(j, i);
        if(ke < 0)
            return 0;
        if(key != nullptr)
            *key = mg_str_n(j.s + i, static_cast<size_t>(ke) - i);
        i = skip_ws(j, static_cast<size_t>(ke));
        if(i >= j.n || j.s[i] != ':')
            return 0;
        i = skip_ws(j, i + 1);
    } else if(key != nullptr) {
        *key = mg_str_n(nullptr, 0);
    }
    const long ve = skip_value(j, i, 1);
    if(ve < 0)
        return 0;
    if(val != nullptr)
        *val = mg_str_n(j.s + i, static_cast<size_t>(ve) - i);
    // The offset rests on the comma or the closing bracket, which is what the next call examines.
    return skip_ws(j, static_cast<size_t>(ve));
}

} // extern "C"
