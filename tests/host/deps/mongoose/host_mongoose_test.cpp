// The web library stand-in's pure parts: globs, query variables, the HTTP
// head parser, JSON getters, base64, path and address checks, SNTP answers.
#include "mongoose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// A glob, a text and whether the glob covers the whole of the text, not just a part of it.
struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.pattern << " ~ " << c.text;
}

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, AgreesWithTheTable) {
    const MatchCase& c = GetParam();
    // The text goes first and the pattern second, the reverse of the table's order.
    EXPECT_EQ(mg_match(mg_str(c.text), mg_str(c.pattern), nullptr), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Globs, Match,
    ::testing::Values(
        MatchCase{"*", "GET", true}, MatchCase{"*", "", true}, MatchCase{"GET", "GET", true},
        MatchCase{"GET", "GETX", false}, MatchCase{"GET", "POST", false},
        MatchCase{"OPTIONS", "OPTION", false}, MatchCase{"*/version", "/api/version", true},
        MatchCase{"*/version", "/version", true}, MatchCase{"*/version", "/api/versionx", false},
        MatchCase{"*/version", "/api/version/", false}, MatchCase{"/a/?", "/a/b", true},
        MatchCase{"/a/?", "/a/", false}, MatchCase{"a*c", "abbbc", true},
        MatchCase{"a*c", "abbbd", false}, MatchCase{"a#c", "a/b/c", true}, MatchCase{"", "", true},
        MatchCase{"", "x", false}));

TEST(MatchCaptures, EachWildcardGetsItsSpan) {
    // One slot more than the pattern has wildcards. The array starts uninitialised, so the zero
    // length checked in the last slot has been written by the match as an end mark.
    struct mg_str caps[3];
    ASSERT_TRUE(mg_match(mg_str("/api/x/version"), mg_str("/api/*/v?rsion"), caps));
    EXPECT_EQ(std::string(caps[0].buf, caps[0].len), "x");
    EXPECT_EQ(std::string(caps[1].buf, caps[1].len), "e");
    EXPECT_EQ(caps[2].len, 0u);
}

// A query, the name looked up in it, the buffer size offered, and the expected return value with
// the decoded text. The room may not exceed the 64 bytes of the test's buffer.
struct VarCase {
    const char* query;
    const char* name;
    size_t room;
    int result;
    const char* value;
};

void PrintTo(const VarCase& c, std::ostream* os) {
    *os << c.query << " [" << c.name << "/" << c.room << "]";
}

class GetVar : public ::testing::TestWithParam<VarCase> {};

TEST_P(GetVar, DecodesOrReportsMissing) {
    const VarCase& c = GetParam();
    struct mg_str query = mg_str(c.query);
    char buf[64];
    // The filler makes a missing terminator visible, which a zeroed buffer would hide.
    std::memset(buf, 'z', sizeof(buf));
    const int n = mg_http_get_var(&query, c.name, buf, c.room);
    EXPECT_EQ(n, c.result);
    if(n >= 0) {
        EXPECT_STREQ(buf, c.value);
    } else {
        // On failure the buffer must still hold an empty string, so a caller that ignores the
        // result does not read old bytes.
        EXPECT_EQ(buf[0], '\0');
    }
}

// A room of 11 holds ten characters and the terminator: "abcdefghij" returns 10, one letter more
// returns -3. The same -3 stands for a broken escape such as %zz or %4, while -1 means that the
// name is absent or has no equals sign. Names must match as a whole, so "keyx" is passed over.
INSTANTIATE_TEST_SUITE_P(
    Query, GetVar,
    ::testing::Values(
        VarCase{"mode=key&key=abcd", "key", 11, 4, "abcd"},
        VarCase{"mode=key&key=abcd", "mode", 11, 3, "key"}, VarCase{"mode=key", "key", 11, -1, ""},
        VarCase{"keyx=1&key=2", "key", 11, 1, "2"}, VarCase{"key=", "key", 11, 0, ""},
        VarCase{"key", "key", 11, -1, ""},
        // A value longer than the room counts as missing.
        VarCase{"key=abcdefghijk", "key", 11, -3, ""},
        VarCase{"key=abcdefghij", "key", 11, 10, "abcdefghij"},
        VarCase{"path=%2Fext%2Fa+b", "path", 64, 8, "/ext/a b"}, VarCase{"p=%zz", "p", 64, -3, ""},
        VarCase{"p=%4", "p", 64, -3, ""}, VarCase{"", "p", 64, -1, ""},
        // Names match whatever their case; values keep theirs.
        VarCase{"X-API-Token=AbCd", "x-api-token", 11, 4, "AbCd"},
        VarCase{"mode=key&KEY=abcd", "key", 11, 4, "abcd"},
        VarCase{"Path=%2Fx", "pATH", 64, 2, "/x"}, VarCase{"keys=1", "KEY", 11, -1, ""}));

struct ParseCase {
    const char* text;
    int result; // >0: the head's length is expected to be the whole head
    const char* method;
    const char* uri;
    const char* query;
    // The length that the head declares, not the bytes present: the POST case expects 10 although
    // its text ends with the head.
    size_t body;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.text));
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, SplitsTheHeadOrRefusesIt) {
    const ParseCase& c = GetParam();
    struct mg_http_message hm;
    const int n = mg_http_parse(c.text, std::strlen(c.text), &hm);
    if(c.result <= 0) {
        // 0 asks for more input, -1 refuses for good. The other fields are not looked at, and the
        // refused rows leave them out, so their strings are null.
        EXPECT_EQ(n, c.result);
        return;
    }
    const std::string text(c.text);
    // The expected length is worked out apart from the parser, as the end of the first blank line
    // in either style. "GET / HTTP/1.0" is 14 characters, so with two line feeds the head is 16.
    // The rows with a positive result must contain such a blank line.
    const size_t head = text.find("\r\n\r\n") != std::string::npos ? text.find("\r\n\r\n") + 4
                                                                   : text.find("\n\n") + 2;
    ASSERT_EQ(n, static_cast<int>(head));
    EXPECT_EQ(std::string(hm.method.buf, hm.method.len), c.method);
    EXPECT_EQ(std::string(hm.uri.buf, hm.uri.len), c.uri);
    // Without a question mark the query may have no buffer at all, which is taken as empty here.
    EXPECT_EQ(std::string(hm.query.buf == nullptr ? "" : std::string(hm.query.buf, hm.query.len)),
              c.query);
    EXPECT_EQ(hm.body.len, c.body);
    EXPECT_EQ(hm.head.len, head);
    // With a declared body that has not arrived yet, this length reaches past the end of the text,
    // so it must not be used for reading before the bytes are there.
    EXPECT_EQ(hm.message.len, head + c.body);
}

// In the fourth row the "extra" behind the head is not a body, as no Content-Length announces it;
// it would be the start of the next request.
INSTANTIATE_TEST_SUITE_P(
    Heads, Parse,
    ::testing::Values(
        ParseCase{"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n", 1, "GET", "/api/version", "", 0},
        ParseCase{"POST /api/storage/write?path=/ext/a HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 1,
                  "POST", "/api/storage/write", "path=/ext/a", 10},
        ParseCase{"GET / HTTP/1.0\n\n", 1, "GET", "/", "", 0},
        ParseCase{"GET /x?a=1&b=2 HTTP/1.1\r\n\r\nextra", 1, "GET", "/x", "a=1&b=2", 0},
        ParseCase{"GET /api/version HTTP/1.1\r\nHost: x\r\n", 0},    // head not ended yet
        ParseCase{"GET /api/version", 0}, ParseCase{"\r\n\r\n", -1}, // no request line
        ParseCase{"GET\r\n\r\n", -1},                                // no URI
        ParseCase{"GET  / HTTP/1.1\r\n\r\n", -1},                    // empty URI
        ParseCase{"G(T / HTTP/1.1\r\n\r\n", -1},                     // method not a token
        ParseCase{"GET / FTP/1.1\r\n\r\n", -1},                      // not HTTP
        ParseCase{"GET /a\x01 HTTP/1.1\r\n\r\n", -1},                // control character in the URI
        ParseCase{"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1},          // header without a colon
        ParseCase{"GET / HTTP/1.1\r\n: v\r\n\r\n", -1},              // header without a name
        ParseCase{"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", -1},
        ParseCase{"GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", -1}));

TEST(ParseHeaders, TooManyHeadersAreRefusedAndTheLastThatFitsIsKept) {
    std::string fits = "GET / HTTP/1.1\r\n";
    // Fills the header table to its last slot, with numbered names and values, so that a lookup
    // can tell which header it found.
    for(int i = 0; i < MG_MAX_HTTP_HEADERS; ++i)
        fits += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    // The message points into the text: it must outlive the checks.
    const std::string whole = fits + "\r\n";
    struct mg_http_message hm;
    ASSERT_GT(mg_http_parse(whole.data(), whole.size(), &hm), 0);
    // This is the last header only while MG_MAX_HTTP_HEADERS is 30; another limit needs another
    // number here. The lower-case h also relies on names being matched without regard to case.
    struct mg_str* last = mg_http_get_header(&hm, "h29");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last->buf, last->len), "v29");
    // One header above the limit refuses the whole request; the surplus is not dropped in silence.
    const std::string over = fits + "One-More: x\r\n\r\n";
    EXPECT_EQ(mg_http_parse(over.data(), over.size(), &hm), -1);
}

// The spaces on both sides of the value go, so "abcd" remains, and names are found in either
// direction of upper and lower case. A header that is not there gives null, which callers have to
// check.
TEST(ParseHeaders, NamesAreCaseInsensitiveAndValuesTrimmed) {
    const char* text = "GET / HTTP/1.1\r\nX-API-Token:   abcd  \r\nsec-websocket-key: k\r\n\r\n";
    struct mg_http_message hm;
    ASSERT_GT(mg_http_parse(text, std::strlen(text), &hm), 0);
    struct mg_str* token = mg_http_get_header(&hm, "x-api-token");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(token->buf, token->len), "abcd");
    EXPECT_NE(mg_http_get_header(&hm, "Sec-WebSocket-Key"), nullptr);
    EXPECT_EQ(mg_http_get_header(&hm, "Missing"), nullptr);
}

// A document, a path into it, and where the value found should start. The token is the raw text at
// that place, with the quotes of a string still on.
struct JsonCase {
    const char* json;
    const char* path;
    int offset; // or an MG_JSON_* error
    const char* token;
};

void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.json << " @ " << c.path;
}

class JsonGet : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonGet, FindsTheTokenByPath) {
    const JsonCase& c = GetParam();
    int len = -1;
    // The result is an offset into the original text and the length comes back beside it; nothing
    // is copied or decoded.
    const int ofs = mg_json_get(mg_str(c.json), c.path, &len);
    EXPECT_EQ(ofs, c.offset);
    if(ofs >= 0) {
        EXPECT_EQ(std::string(c.json + ofs, static_cast<size_t>(len)), c.token);
    }
}

// In {"ok":1} the value stands at index 6. Indexes in a path count from 0, so [1] is the "x" at
// offset 15. With "ab" before "a", the path $.a must skip the longer name and land at 12. Text
// after the closing brace makes the whole document invalid, even though the member asked for comes
// earlier.
INSTANTIATE_TEST_SUITE_P(
    Paths, JsonGet,
    ::testing::Values(
        JsonCase{"{\"ok\":1}", "$.ok", 6, "1"}, JsonCase{"{\"ok\":1}", "$", 0, "{\"ok\":1}"},
        JsonCase{" {\"a\":{\"b\":[1, \"x\", true]}} ", "$.a.b[1]", 15, "\"x\""},
        JsonCase{"{\"a\":{\"b\":[1,2]}}", "$.a.b[2]", MG_JSON_NOT_FOUND, ""},
        JsonCase{"{\"a\":1}", "$.b", MG_JSON_NOT_FOUND, ""},
        JsonCase{"{\"ab\":1,\"a\":2}", "$.a", 12, "2"}, JsonCase{"[1,[2,3]]", "$[1][0]", 4, "2"},
        JsonCase{"{\"a\":1", "$.a", MG_JSON_INVALID, ""},
        JsonCase{"{\"a\":1} x", "$.a", MG_JSON_INVALID, ""},
        JsonCase{"not json", "$", MG_JSON_INVALID, ""}, JsonCase{"", "$", MG_JSON_INVALID, ""},
        JsonCase{"{\"a\":01}", "$.a", MG_JSON_INVALID, ""},
        JsonCase{"{\"a\":\"\\q\"}", "$.a", MG_JSON_INVALID, ""},
        JsonCase{"-1.5e3", "$", 0, "-1.5e3"}, JsonCase{"null", "$", 0, "null"}));

TEST(JsonValues, TypedGettersReadOnlyTheirType) {
    const struct mg_str json =
        mg_str("{\"vorn\":1,\"ok\":0,\"name\":\"a\\\"b\\u00e9\\n\",\"t\":true,\"n\":-2.5}");
    EXPECT_EQ(mg_json_get_long(json, "$.vorn", -1), 1);
    EXPECT_EQ(mg_json_get_long(json, "$.ok", -1), 0);
    EXPECT_EQ(mg_json_get_long(json, "$.back", -1), -1);
    // A string is not converted to a number; like a missing member it gives the caller's default.
    // Here the default is -1, so it cannot be confused with the real values 1 and 0.
    EXPECT_EQ(mg_json_get_long(json, "$.name", -1), -1);
    double v = 0;
    EXPECT_TRUE(mg_json_get_num(json, "$.n", &v));
    EXPECT_DOUBLE_EQ(v, -2.5);
    bool b = false;
    EXPECT_TRUE(mg_json_get_bool(json, "$.t", &b));
    EXPECT_TRUE(b);
    // The number 1 does not count as true.
    EXPECT_FALSE(mg_json_get_bool(json, "$.vorn", &b));
    char* name = mg_json_get_str(json, "$.name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a\"b\xc3\xa9\n");
    mg_free(name);
    EXPECT_EQ(mg_json_get_str(json, "$.vorn"), nullptr);
}

// Each call returns the offset from which the next one goes on, and 0 after the last member, which
// ends the loop. Keys keep their quotes, and nested values come back whole, as raw text.
TEST(JsonValues, NextWalksMembersInOrder) {
    const struct mg_str obj = mg_str("{\"a\":1, \"b\":[2,3], \"c\":{}}");
    std::string seen;
    struct mg_str key, val;
    for(size_t ofs = mg_json_next(obj, 0, &key, &val); ofs > 0;
        ofs = mg_json_next(obj, ofs, &key, &val))
        seen += std::string(key.buf, key.len) + "=" + std::string(val.buf, val.len) + ";";
    EXPECT_EQ(seen, "\"a\"=1;\"b\"=[2,3];\"c\"={};");
}

struct Base64Case {
    const char* plain;
    const char* encoded;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesAndDecodesBothWays) {
    const Base64Case& c = GetParam();
    char out[64];
    // The returned length is used to build the string, so the comparison does not depend on a
    // terminator.
    const size_t n = mg_base64_encode(reinterpret_cast<const unsigned char*>(c.plain),
                                      std::strlen(c.plain), out, sizeof(out));
    EXPECT_EQ(std::string(out, n), c.encoded);
    char back[64];
    const size_t m = mg_base64_decode(c.encoded, std::strlen(c.encoded), back, sizeof(back));
    EXPECT_EQ(std::string(back, m), c.plain);
}

// The inputs grow byte by byte to cover both kinds of padding: one byte left over gives two equals
// signs, two bytes give one, and a full group of three gives none.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                           Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64Decode, RefusesBrokenInput) {
    char out[16];
    // Too short a group, too much padding, a stray character, data after the padding and a space
    // inside. All give a length of 0, which is also the result for empty input, so a caller that
    // must tell the two apart has to look at the input length.
    for(const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm9v Zg=="})
        EXPECT_EQ(mg_base64_decode(bad, std::strlen(bad), out, sizeof(out)), 0u) << bad;
}

struct SaneCase {
    const char* path;
    bool sane;
};

class PathSane : public ::testing::TestWithParam<SaneCase> {};

TEST_P(PathSane, RefusesComponentsThatClimb) {
    EXPECT_EQ(mg_path_is_sane(mg_str(GetParam().path)), GetParam().sane) << GetParam().path;
}

// A component is refused as soon as it starts with two dots, so "..x" fails as well, while one
// leading dot or a dot at the end passes. A backslash separates components just as a slash does.
// The empty path passes.
INSTANTIATE_TEST_SUITE_P(Paths, PathSane,
                         ::testing::Values(SaneCase{"/ext/a/b.txt", true}, SaneCase{"a.b", true},
                                           SaneCase{"/ext/.hidden", true},
                                           SaneCase{"/ext/a./b", true}, SaneCase{"..", false},
                                           SaneCase{"/ext/..", false},
                                           SaneCase{"/ext/../bkp", false}, SaneCase{"../x", false},
                                           SaneCase{"a\\..\\b", false}, SaneCase{"..x", false},
                                           SaneCase{"", true}));

// An address text, whether it is accepted, and the four bytes expected in the order in which they
// are written.
struct AtonCase {
    const char* text;
    bool ok;
    uint8_t ip[4];
};

class Aton : public ::testing::TestWithParam<AtonCase> {};

TEST_P(Aton, ReadsDottedAddresses) {
    const AtonCase& c = GetParam();
    struct mg_addr addr;
    // The assertion ends the test on a wrong verdict, so the bytes below are compared only after
    // the address has been filled in.
    ASSERT_EQ(mg_aton(mg_str(c.text), &addr), c.ok) << c.text;
    // For an IPv6 address such as "::1" only the acceptance is checked, as the table has no room
    // for its sixteen bytes.
    if(c.ok && !addr.is_ip6) {
        EXPECT_EQ(std::memcmp(addr.ip, c.ip, 4), 0) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, Aton,
                         ::testing::Values(AtonCase{"10.0.4.21", true, {10, 0, 4, 21}},
                                           AtonCase{"127.0.0.1", true, {127, 0, 0, 1}},
                                           AtonCase{"localhost", true, {127, 0, 0, 1}},
                                           AtonCase{"256.0.0.1", false, {}},
                                           AtonCase{"1.2.3", false, {}},
                                           AtonCase{"1.2.3.4.5", false, {}},
                                           AtonCase{"", false, {}}, AtonCase{"::1", true, {}},
                                           AtonCase{"x.y.z.w", false, {}}));

// Builds a 48-byte answer in which only four fields are set: the first byte, the stratum, and the
// transmit time at offset 40 with its fraction at 44. All other bytes stay zero.
std::string sntp_answer(uint8_t first, uint8_t stratum, uint32_t seconds, uint32_t fraction) {
    std::string p(48, '\0');
    p[0] = static_cast<char>(first);
    p[1] = static_cast<char>(stratum);
    // Both numbers are written high byte first, as the network order demands: the shifts are 24,
    // 16, 8 and 0.
    for(int i = 0; i < 4; ++i) {
        p[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));
        p[44 + i] = static_cast<char>(fraction >> (24 - 8 * i));
    }
    return p;
}

struct SntpCase {
    // From the top: two bits of leap indicator, three of version, three of mode. 0x24 is leap 0,
    // version 4, mode 4, a server; 0x1c is the same with version 3; 0x23 has mode 3; 0xe4 has leap
    // 3.
    uint8_t first;
    uint8_t stratum;
    uint32_t seconds;
    // In units of 1/2^32 of a second, so 0x80000000 is one half and adds 500 ms.
    uint32_t fraction;
    // The length told to the parser. The packet itself is always 48 bytes long, so 47 tests the
    // length check alone.
    size_t length;
    // Milliseconds since 1970, or -1 when the answer is refused.
    int64_t ms;
};

class SntpParse : public ::testing::TestWithParam<SntpCase> {};

// An accepted time is moved by the 2208988800 seconds between 1900 and 1970: 3944775845 becomes
// 1735787045, then times 1000. A count of 100 seconds would fall below zero after that step and is
// refused.
TEST_P(SntpParse, TakesOnlyServerAnswers) {
    const SntpCase& c = GetParam();
    const std::string p = sntp_answer(c.first, c.stratum, c.seconds, c.fraction);
    EXPECT_EQ(mg_sntp_parse(reinterpret_cast<const unsigned char*>(p.data()), c.length), c.ms);
}

// 3944775845 s since 1900 is 2025-01-02T03:04:05Z, 1735787045 s since 1970.
INSTANTIATE_TEST_SUITE_P(
    Answers, SntpParse,
    ::testing::Values(SntpCase{0x24, 2, 3944775845u, 0, 48, 1735787045000},
                      SntpCase{0x24, 2, 3944775845u, 0x80000000u, 48, 1735787045500},
                      SntpCase{0x1c, 1, 3944775845u, 0, 48, 1735787045000},
                      SntpCase{0x23, 2, 3944775845u, 0, 48, -1}, // client mode
                      SntpCase{0x24, 0, 3944775845u, 0, 48, -1}, // kiss of death
                      SntpCase{0xe4, 2, 3944775845u, 0, 48, -1}, // unsynchronised
                      SntpCase{0x24, 2, 3944775845u, 0, 47, -1}, // short
                      SntpCase{0x24, 2, 100u, 0, 48, -1}));      // before 1970

} // namespace
