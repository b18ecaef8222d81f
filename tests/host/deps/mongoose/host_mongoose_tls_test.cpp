// The web library stand-in's TLS and HTTP client against its own TLS
// server on loopback, with certificates made at test time.
#include "mongoose.h"

#include "mivo_core_test.h"
#include "wait_until.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the DER certificates byte for byte. A file that can't be opened gives an empty
// string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One set of test certificates per process (each case runs in its own).
const std::string& pki_dir() {
    // The first call fills it and later calls return the same directory. After a failed run it is
    // empty again, so the next call makes a new attempt, and SetUp turns an empty result into a
    // failed assertion.
    static std::string dir;
    if(dir.empty()) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orlume-pki-XXXXXX";
        dir = mkdtemp(tmpl);
        const char* src = std::getenv("ORLUME_SOURCE_DIR");
        // Without ORLUME_SOURCE_DIR the script is looked up relative to the current directory.
        const std::string cmd = std::string("/usr/bin/python3 ") + (src != nullptr ? src : ".") +
                                "/tests/support/test_pki.py " + dir;
        if(std::system(cmd.c_str()) != 0)
            dir.clear();
    }
    return dir;
}

std::string pki(const char* name) {
    return read_file(pki_dir() + "/" + name);
}

// The result is only a pointer and a length into `s`. The string must stay alive and unchanged for
// as long as the view is used.
struct mg_str as_str(const std::string& s) {
    return mg_str_n(s.data(), s.size());
}

// Shared by the listener and the connections it accepts through fn_data. The fields are read when
// a connection is accepted, so a test has to set require_client before it calls fetch.
struct Server {
    std::string cert, key, ca;
    bool require_client = false;
    int handshakes = 0;
};

void server_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* srv = static_cast<Server*>(c->fn_data);
    if(ev == MG_EV_ACCEPT) {
        // Starts from all zeros: unless require_client is set, no CA is given and no certificate
        // is demanded from the client.
        struct mg_tls_opts opts = {};
        opts.cert = as_str(srv->cert);
        opts.key = as_str(srv->key);
        if(srv->require_client) {
            opts.ca = as_str(srv->ca);
            opts.require_verification = 1;
        }
        mg_tls_init(c, &opts);
    } else if(ev == MG_EV_TLS_HS) {
        ++srv->handshakes;
    } else if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        const std::string uri(hm->uri.buf, hm->uri.len);
        // A TLS record carries at most 16384 bytes of plaintext, so this body of 100000 bytes
        // needs at least seven records and tests reassembly on the client side.
        if(uri == "/big")
            mg_http_reply(c, 200, "", "%s", std::string(100000, 'b').c_str());
        else
            mg_http_reply(c, 200, "", "hello %s", uri.c_str());
    }
}

// One request and its outcome. The test fills in ca, name, path, hook and any extra opts;
// client_handler writes the rest. The connection keeps a pointer to it, so it has to live until
// closed is true.
struct Client {
    struct mg_tls_opts opts = {};
    std::string ca, name;
    const struct mg_tls_sign_hook* hook = nullptr;
    std::string path = "/x";
    int status = 0;
    std::string body, error;
    bool handshake = false, closed = false;
};

void client_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* cl = static_cast<Client*>(c->fn_data);
    if(ev == MG_EV_CONNECT) {
        // The views are taken here, once the test has finished setting the strings. Other options
        // that the test put in opts, such as tls13_only, are left as they are.
        cl->opts.ca = as_str(cl->ca);
        cl->opts.name = as_str(cl->name);
        cl->opts.sign_hook = cl->hook;
        mg_tls_init(c, &cl->opts);
        // Queued before the handshake has finished; the bytes wait in the send buffer until the
        // session can encrypt them.
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: x\r\n\r\n", cl->path.c_str());
    } else if(ev == MG_EV_TLS_HS) {
        cl->handshake = true;
    } else if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        cl->status = mg_http_status(hm);
        cl->body.assign(hm->body.buf, hm->body.len);
        // Closing after the first full response leads to MG_EV_CLOSE, the event that ends the loop
        // in fetch.
        c->is_closing = 1;
    } else if(ev == MG_EV_ERROR) {
        // Copied into a string, because the test reads the message after the event is over. status
        // stays 0 if no response came before.
        cl->error = static_cast<const char*>(ev_data);
    } else if(ev == MG_EV_CLOSE) {
        cl->closed = true;
    }
}

// What the co-processor does with its slot key: sign the whole input with SHA-256.
struct Signer {
    // Must be released with gnutls_privkey_deinit and then set to null, since TearDown releases
    // any key that is still set here.
    gnutls_privkey_t key = nullptr;
    std::vector<std::string> certs;
    // Views into the strings of certs. Replacing certs makes them stale, so they have to be
    // cleared and rebuilt together.
    std::vector<struct mg_str> cert_strs;
    struct mg_tls_sign_hook hook = {};
    size_t last_len = 0;
    std::string last_input;
};

// Returns 0 with sig and sig_len filled in, or -1 for a digest other than SHA-256, a failed
// signature, or one that is larger than sig_size. On failure sig_len is not written.
int signer_sign(void* context, int digest, const unsigned char* data, size_t len,
                unsigned char* sig, size_t sig_size, size_t* sig_len) {
    auto* s = static_cast<Signer*>(context);
    if(digest != MG_TLS_DIGEST_SHA256)
        return -1;
    // Recorded before signing, so the test can inspect the input even when the server later
    // rejects the signature. Each call replaces the previous record.
    s->last_len = len;
    s->last_input.assign(reinterpret_cast<const char*>(data), len);
    gnutls_datum_t in = {const_cast<unsigned char*>(data), static_cast<unsigned>(len)};
    gnutls_datum_t out = {nullptr, 0};
    // GnuTLS hashes the data itself, which is why the whole input goes in and not a digest. It
    // allocates the output, so out.data has to be freed whether or not it fits.
    if(gnutls_privkey_sign_data(s->key, GNUTLS_DIG_SHA256, 0, &in, &out) < 0)
        return -1;
    const bool fits = out.size <= sig_size;
    if(fits) {
        std::memcpy(sig, out.data, out.size);
        *sig_len = out.size;
    }
    gnutls_free(out.data);
    return fits ? 0 : -1;
}

class MgTls : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_FALSE(pki_dir().empty()) << "test certificates could not be made";
        mg_mgr_init(&mgr);
        server.cert = pki("server.pem");
        server.key = pki("server.key");
        server.ca = pki("ca.pem");
        // Port 0 lets the system pick a free port. The URL says http because TLS is started by
        // server_handler for each accepted connection.
        struct mg_connection* l =
            mg_http_listen(&mgr, "http://127.0.0.1:0", server_handler, &server);
        ASSERT_NE(l, nullptr);
        // The stored port is in network byte order.
        port = ntohs(l->loc.port);
    }
    void TearDown() override {
        // The manager goes first, so its connections close while the server and signer they point
        // to still exist.
        mg_mgr_free(&mgr);
        if(signer.key != nullptr)
            gnutls_privkey_deinit(signer.key);
    }

    void load_signer(const char* key_file) {
        const std::string pem = pki(key_file);
        gnutls_datum_t datum = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                                static_cast<unsigned>(pem.size())};
        ASSERT_GE(gnutls_privkey_init(&signer.key), 0);
        ASSERT_GE(
            gnutls_privkey_import_x509_raw(signer.key, &datum, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
        // The client's own certificate comes first and its issuer second, the order in which TLS
        // sends a chain.
        signer.certs = {pki("client.der"), pki("ca.der")};
        // Has to loop by reference: a view of a loop copy would dangle as soon as the iteration
        // ends.
        for(const std::string& c : signer.certs)
            signer.cert_strs.push_back(as_str(c));
        // Set last, since push_back may move the array that data() points to.
        signer.hook = {signer.cert_strs.data(), signer.cert_strs.size(), signer_sign, &signer};
    }

    // Client and server connections belong to the same manager, so this one loop drives both ends
    // on one thread. It returns once the client's connection has closed, whether by success or
    // failure.
    void fetch(Client* cl) {
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + cl->path;
        ASSERT_NE(mg_http_connect(&mgr, url.c_str(), client_handler, cl), nullptr);
        // A stuck handshake runs into this limit and fails the assertion below instead of hanging.
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(!cl->closed && std::chrono::steady_clock::now() < limit)
            mg_mgr_poll(&mgr, 10);
        ASSERT_TRUE(cl->closed) << "the client never finished";
    }

    struct mg_mgr mgr;
    Server server;
    Signer signer;
    uint16_t port = 0;
};

TEST_F(MgTls, TrustedServerAnswersOverTls) {
    for(const char* path : {"/x", "/big"}) {
        Client cl;
        cl.ca = pki("ca.pem");
        cl.name = "127.0.0.1";
        cl.path = path;
        fetch(&cl);
        EXPECT_TRUE(cl.handshake) << path;
        EXPECT_EQ(cl.error, "") << path;
        EXPECT_EQ(cl.status, 200) << path;
        EXPECT_EQ(cl.body, std::string(path) == "/big" ? std::string(100000, 'b') : "hello /x");
    }
}

struct TrustCase {
    const char* ca_file;
    const char* name;
    bool ok;
};

class MgTlsTrust : public MgTls, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(MgTlsTrust, PeerIsCheckedAgainstTheBundleAndTheName) {
    const TrustCase& tc = GetParam();
    Client cl;
    cl.ca = pki(tc.ca_file);
    cl.name = tc.name;
    fetch(&cl);
    // A refused peer must fail within the handshake itself: no handshake event, no status, and an
    // error that names the handshake.
    EXPECT_EQ(cl.handshake, tc.ok);
    EXPECT_EQ(cl.status, tc.ok ? 200 : 0);
    if(!tc.ok) {
        EXPECT_NE(cl.error.find("TLS handshake"), std::string::npos) << cl.error;
    }
}

// Two names are accepted for the same server certificate. The third case changes only the CA
// bundle, the last two only the expected name.
INSTANTIATE_TEST_SUITE_P(Cases, MgTlsTrust,
                         ::testing::Values(TrustCase{"ca.pem", "127.0.0.1", true},
                                           TrustCase{"ca.pem", "localhost", true},
                                           TrustCase{"other_ca.pem", "127.0.0.1", false},
                                           TrustCase{"ca.pem", "10.9.9.9", false},
                                           TrustCase{"ca.pem", "example.org", false}));

TEST_F(MgTls, ClientKeySignsOutsideTheTls13Session) {
    server.require_client = true;
    struct Case {
        const char* key;
        bool ok;
    };
    // Both rounds present the same client certificate; only the signing key differs, so the second
    // signature must not verify.
    for(const Case& k : {Case{"client.key", true}, Case{"wrong.key", false}}) {
        load_signer(k.key);
        Client cl;
        cl.ca = pki("ca.pem");
        cl.name = "127.0.0.1";
        cl.opts.tls13_only = 1;
        cl.hook = &signer.hook;
        fetch(&cl);
        EXPECT_EQ(cl.status, k.ok ? 200 : 0) << k.key << " " << cl.error;
        // The whole verify structure: 64 spaces, the context text, a zero, the
        // transcript hash (SHA-256 or SHA-384, by the suite).
        ASSERT_TRUE(signer.last_len == 64u + 34u + 32u || signer.last_len == 64u + 34u + 48u)
            << k.key << " " << signer.last_len;
        // The length is 64 + 34 + 32 = 130 bytes with a SHA-256 transcript, or 64 + 34 + 48 = 146
        // with SHA-384.
        EXPECT_EQ(signer.last_input.substr(0, 64), std::string(64, ' '));
        // The text has 33 characters and the added zero makes 34.
        EXPECT_EQ(signer.last_input.substr(64, 34),
                  std::string("TLS 1.3, client CertificateVerify") + '\0');
        // load_signer initialises the key anew and appends to cert_strs. Without this reset the
        // second round would lose the first key and offer four entries, two of them pointing into
        // replaced strings.
        gnutls_privkey_deinit(signer.key);
        signer.key = nullptr;
        signer.cert_strs.clear();
    }
    // Only the round with the matching key completes on the server.
    EXPECT_EQ(server.handshakes, 1);
}

TEST_F(MgTls, ServerWantingACertificateRefusesAClientWithout) {
    server.require_client = true;
    Client cl;
    cl.ca = pki("ca.pem");
    cl.name = "127.0.0.1";
    fetch(&cl);
    EXPECT_EQ(cl.status, 0);
    // Counted on the server because in TLS 1.3 a client can finish its side of the handshake
    // before the server turns it down.
    EXPECT_EQ(server.handshakes, 0);
}

struct UrlCase {
    const char* url;
    const char* host;
    unsigned short port;
    const char* uri;
    int ssl;
};

TEST(MgUrl, PiecesOfAUrl) {
    // Covers default ports (80, 443 and 8883), a missing path that becomes "/", user and password
    // left out of the host, and a URL without a scheme, which counts as plain.
    const UrlCase cases[] = {
        {"https://10.0.0.2:8443/a/b?x=1", "10.0.0.2", 8443, "/a/b?x=1", 1},
        {"http://example.org", "example.org", 80, "/", 0},
        {"https://u:p@host/dir.json", "host", 443, "/dir.json", 1},
        {"mqtts://broker", "broker", 8883, "/", 1},
        {"host:81/p", "host", 81, "/p", 0},
    };
    for(const UrlCase& c : cases) {
        // The host is a length-bound piece of the URL with no terminator of its own, so the string
        // is built from pointer and length.
        const struct mg_str host = mg_url_host(c.url);
        EXPECT_EQ(std::string(host.buf, host.len), c.host) << c.url;
        EXPECT_EQ(mg_url_port(c.url), c.port) << c.url;
        EXPECT_STREQ(mg_url_uri(c.url), c.uri) << c.url;
        EXPECT_EQ(mg_url_is_ssl(c.url), c.ssl) << c.url;
    }
    const struct mg_str user = mg_url_user("https://u:p@host/");
    EXPECT_EQ(std::string(user.buf, user.len), "u");
}

} // namespace
