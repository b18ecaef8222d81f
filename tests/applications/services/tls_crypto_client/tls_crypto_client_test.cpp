// The key client against the co-processor program's key slots over the real
// link, and the MQTT TLS profile against a TLS server that wants a client
// certificate: the handshake passes only when the co-processor signed the
// right structure with the right key. The co-processor is a second process:
// where a case expects its answer, the firmware's clock stands still.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coprocessor_peer.h"
#include "mivo_core_test.h"
#include "mongoose.h"
#include "tls_crypto_client/mqtt_tls.h"
#include "tls_crypto_client/tls_crypto_client.h"
#include "wait_until.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

// Each fixture case makes fresh certificates, wires a co-processor peer, starts the link and loads
// the "good" slots before its body runs. The body steers the peer with text commands, while the
// client calls run inside run_in_thread. The certificate, signature and handshake cases hold a
// ClockPause; the cases about a silent peer let the clock run. In the handshake case one mongoose
// manager drives both ends, and the handlers hand their results back through structs on the test's
// stack.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Test certificates, and the slot folders the co-processor loads: the right
// key in "good", another key with the same certificates in "wrong".
std::string make_pki() {
    char tmpl[] = "/tmp/orlume-tlskeys-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const char* src = std::getenv("ORLUME_SOURCE_DIR");
    const std::string cmd = std::string("/usr/bin/python3 ") + (src != nullptr ? src : ".") +
                            "/tests/support/test_pki.py " + dir;
    // A failed script gives an empty path, which SetUp turns into a fatal failure before anything
    // is started.
    if(std::system(cmd.c_str()) != 0)
        return "";
    namespace fs = std::filesystem;
    // Slot 1 gets the client certificate and a key, slot 0 the CA certificate alone. Only
    // slot1.key differs between the sets, so a failure with "wrong" points at the signature.
    for(const char* set : {"good", "wrong"}) {
        fs::create_directory(dir + "/" + set);
        fs::copy_file(dir + "/client.der", dir + "/" + set + "/slot1.der");
        fs::copy_file(dir + "/ca.der", dir + "/" + set + "/slot0.der");
        fs::copy_file(dir + (std::string(set) == "good" ? "/client.key" : "/wrong.key"),
                      dir + "/" + set + "/slot1.key");
    }
    return dir;
}

class TlsCryptoClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pki_ = make_pki();
        ASSERT_FALSE(pki_.empty());
        intercom_test::hal_start();
        ASSERT_TRUE(peer_.wire());
        ASSERT_NE(intercom_test::start_link(), nullptr);
        ASSERT_EQ(peer_.command("tls load " + pki_ + "/good").rfind("ok", 0), 0u);
    }

    std::string pki_;
    intercom_test::CoprocessorPeer peer_;
};

// On a loaded machine the co-processor's answer may come later than the 200
// ticks a call waits: with the clock standing still only a missing answer
// runs the wait out.
TEST_F(TlsCryptoClientTest, CertificatesOfTheSlotsComeBackNulTerminated) {
    mivo_test::ClockPause pause;
    for(const auto& [slot, file] :
        {std::pair<uint8_t, const char*>{1, "client.der"}, {0, "ca.der"}}) {
        const std::string expected = read_file(pki_ + "/" + file);
        mivo_test::run_in_thread([&] {
            size_t len = 0;
            uint8_t* cert = tls_crypto_client_get_cert(slot, &len);
            // ASSERT macros return without a value and do not compile in a lambda that returns
            // int, hence EXPECT plus a null check before the bytes are read.
            EXPECT_NE(cert, nullptr);
            if(cert != nullptr) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(cert), len), expected);
                // The terminator lies outside the reported length, so the buffer holds at least
                // len + 1 bytes. The caller frees it with std::free.
                EXPECT_EQ(cert[len], 0);
                std::free(cert);
            }
            // A slot without a certificate is the co-processor's Error.
            EXPECT_EQ(tls_crypto_client_get_cert(5, &len), nullptr);
            return 0;
        });
    }
}

TEST_F(TlsCryptoClientTest, SignaturesVerifyWithTheSlotCertificate) {
    const std::string cert_der = read_file(pki_ + "/client.der");
    gnutls_pubkey_t pub;
    ASSERT_GE(gnutls_pubkey_init(&pub), 0);
    // The datum only points into cert_der. The public key comes from the file on disk, so a
    // passing check ties the slot's key to that certificate.
    gnutls_datum_t der = {reinterpret_cast<unsigned char*>(const_cast<char*>(cert_der.data())),
                          static_cast<unsigned>(cert_der.size())};
    gnutls_x509_crt_t crt;
    ASSERT_GE(gnutls_x509_crt_init(&crt), 0);
    ASSERT_GE(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
    ASSERT_GE(gnutls_pubkey_import_x509(pub, crt, 0), 0);
    mivo_test::ClockPause pause;
    for(size_t size : {size_t{1}, size_t{130}, size_t{TLS_CRYPTO_MAX_DATA}}) {
        std::vector<uint8_t> data(size);
        // The cast wraps at 256, so byte 37 is 259 - 256 = 3. As 7 is odd, the pattern repeats
        // only after 256 bytes, and shifted pieces of a long input show up.
        for(size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        uint8_t sig[128];
        size_t sig_len = 0;
        bool ok = false;
        mivo_test::run_in_thread([&] {
            ok = tls_crypto_client_sign(1, data.data(), size, sig, sizeof(sig), &sig_len);
            return 0;
        });
        ASSERT_TRUE(ok) << size;
        gnutls_datum_t d = {data.data(), static_cast<unsigned>(size)};
        gnutls_datum_t s = {sig, static_cast<unsigned>(sig_len)};
        // GnuTLS hashes the raw data itself, so the signature has to cover the SHA-256 digest of
        // exactly these bytes. Failure is a negative code.
        EXPECT_GE(gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &d, &s), 0) << size;
    }
    gnutls_x509_crt_deinit(crt);
    gnutls_pubkey_deinit(pub);
}

TEST_F(TlsCryptoClientTest, MalformedOrMissingAnswersFailTheCall) {
    // "silent" is a switch of its own and comes last. No ClockPause is held here, since a call
    // left without an answer returns only when its wait in ticks runs out.
    for(const char* fault : {"size", "slot", "type", "oversize", "silent"}) {
        if(std::string(fault) == "silent")
            ASSERT_EQ(peer_.command("tls silent on"), "ok");
        else
            ASSERT_EQ(peer_.command(std::string("tls fault ") + fault), "ok");
        mivo_test::run_in_thread([&] {
            size_t len = 0;
            EXPECT_EQ(tls_crypto_client_get_cert(1, &len), nullptr) << fault;
            uint8_t data[32] = {1, 2, 3};
            uint8_t sig[128];
            EXPECT_FALSE(tls_crypto_client_sign(1, data, sizeof(data), sig, sizeof(sig), nullptr))
                << fault;
            // A signature larger than the caller's buffer fails as well.
            return 0;
        });
    }
    // Both switches are cleared so that the last call is about its 8-byte buffer and not about a
    // leftover fault.
    ASSERT_EQ(peer_.command("tls silent off"), "ok");
    ASSERT_EQ(peer_.command("tls fault none"), "ok");
    mivo_test::run_in_thread([&] {
        uint8_t data[32] = {1, 2, 3};
        uint8_t small[8];
        EXPECT_FALSE(tls_crypto_client_sign(1, data, sizeof(data), small, sizeof(small), nullptr));
        return 0;
    });
}

TEST_F(TlsCryptoClientTest, OtherDigestsAreUnavailableToTheSigningHook) {
    unsigned char sig[128];
    size_t len = 0;
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(tls_pk_sign_full(nullptr, 7, data, sizeof(data), sig, sizeof(sig), &len),
              MQTT_TLS_ERR_FEATURE_UNAVAILABLE);
}

// The TLS options only view these strings, so the struct has to outlive the set-up of its
// connections. Accepted connections get the listener's fn_data and so count into the same
// handshakes.
struct Server {
    std::string cert, key, ca;
    int handshakes = 0;
};

void server_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* srv = static_cast<Server*>(c->fn_data);
    if(ev == MG_EV_ACCEPT) {
        struct mg_tls_opts opts = {};
        opts.cert = mg_str_n(srv->cert.data(), srv->cert.size());
        opts.key = mg_str_n(srv->key.data(), srv->key.size());
        opts.ca = mg_str_n(srv->ca.data(), srv->ca.size());
        opts.require_verification = 1;
        mg_tls_init(c, &opts);
    } else if(ev == MG_EV_TLS_HS) {
        // Under TLS 1.3 a client can finish its handshake before the server has judged its
        // certificate. The greeting leaves only after the server's own handshake event, so
        // receiving it proves acceptance.
        ++srv->handshakes;
        mg_printf(c, "hello");
    }
    (void)ev_data;
}

struct Client {
    std::string ca;
    bool setup = false;
    std::string got;
    bool closed = false;
};

void client_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* cl = static_cast<Client*>(c->fn_data);
    if(ev == MG_EV_CONNECT) {
        struct mg_tls_opts opts = {};
        opts.ca = mg_str_n(cl->ca.data(), cl->ca.size());
        opts.name = mg_str("127.0.0.1");
        cl->setup = mqtt_tls_init(c, &opts);
    } else if(ev == MG_EV_READ) {
        // Nothing is removed from recv, so it holds all bytes so far and assign replaces the old
        // copy: "he" followed by "llo" gives "he", then "hello".
        cl->got.assign(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        if(cl->got == "hello")
            c->is_closing = 1;
    } else if(ev == MG_EV_CLOSE) {
        // Close follows success and failure alike, which lets the polling loops stop in both.
        cl->closed = true;
    }
    (void)ev_data;
}

TEST_F(TlsCryptoClientTest, HandshakePassesOnlyWithTheRightSlotKey) {
    struct Case {
        const char* slots;
        const char* ca;
        bool ok;
    };
    for(const Case& k :
        {Case{"good", "ca.pem", true}, Case{"wrong", "ca.pem", false}, Case{"good", "*", false}}) {
        ASSERT_EQ(peer_.command("tls load " + pki_ + "/" + k.slots).rfind("ok", 0), 0u);
        Server server{read_file(pki_ + "/server.pem"), read_file(pki_ + "/server.key"),
                      read_file(pki_ + "/ca.pem")};
        Client client;
        // "*" goes in as the CA text itself instead of naming a file; the handshake must fail
        // although the slot key is right.
        client.ca = std::string(k.ca) == "*" ? "*" : read_file(pki_ + "/" + k.ca);
        // Both ends run on real sockets; the key calls wait for the
        // co-processor with the clock standing still.
        mivo_test::ClockPause pause;
        mivo_test::run_in_thread([&] {
            struct mg_mgr mgr;
            mg_mgr_init(&mgr);
            struct mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", server_handler, &server);
            // Port 0 lets the system pick a free port, and loc.port is in network byte order.
            const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(l->loc.port));
            mg_connect(&mgr, url.c_str(), client_handler, &client);
            mivo_test::wait_until([&] {
                mg_mgr_poll(&mgr, 10);
                return client.closed;
            });
            // Freeing the manager closes what is still open and calls the handlers again, so
            // server and client must still exist.
            mg_mgr_free(&mgr);
            return 0;
        });
        // Set-up has to succeed even with the wrong key or CA; the mismatch may show only in the
        // handshake.
        EXPECT_TRUE(client.setup) << k.slots;
        EXPECT_TRUE(client.closed) << k.slots;
        EXPECT_EQ(client.got, k.ok ? "hello" : "") << k.slots << " " << k.ca;
        EXPECT_EQ(server.handshakes, k.ok ? 1 : 0) << k.slots << " " << k.ca;
    }
}

TEST_F(TlsCryptoClientTest, ASilentCoprocessorFailsTheSetUp) {
    ASSERT_EQ(peer_.command("tls silent on"), "ok");
    Client client;
    client.ca = read_file(pki_ + "/ca.pem");
    mivo_test::run_in_thread([&] {
        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        // A plain TCP listener is enough, because the client's set-up starts on MG_EV_CONNECT,
        // before any TLS answer from the server is needed.
        struct mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", nullptr, nullptr);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(l->loc.port));
        mg_connect(&mgr, url.c_str(), client_handler, &client);
        mivo_test::wait_until([&] {
            mg_mgr_poll(&mgr, 10);
            return client.closed;
        });
        mg_mgr_free(&mgr);
        return 0;
    });
    EXPECT_FALSE(client.setup);
}

TEST(TlsCryptoClientDeath, SignInputOver800BytesHalts) {
    std::vector<uint8_t> data(TLS_CRYPTO_MAX_DATA + 1);
    uint8_t sig[128];
    EXPECT_DEATH(tls_crypto_client_sign(1, data.data(), data.size(), sig, sizeof(sig), nullptr),
                 "");
}

struct ValidCase {
    std::vector<uint8_t> bytes;
    bool ok;
};

TEST(TlsCryptoClientMessage, OnlyWholeBoundedMessagesAreTaken) {
    // Builds a 12-byte header with the declared size at offset 4 in host byte order, then the
    // actual payload. Two separate numbers let them disagree: msg(5, 4) is 16 bytes long but
    // declares 17.
    auto msg = [](uint32_t size, size_t actual) {
        std::vector<uint8_t> m(12 + actual);
        m[0] = 3;
        std::memcpy(&m[4], &size, 4);
        return m;
    };
    // {1, 2, 3} ends before the size field. For 0xFFFFFFF4, adding the 12 header bytes in 32 bits
    // wraps to 0, which would pass any upper limit, so the size itself has to be bounded.
    const ValidCase cases[] = {
        {msg(0, 0), true},  {msg(5, 5), true},  {msg(800, 800), true}, {msg(801, 801), false},
        {msg(5, 4), false}, {msg(5, 6), false}, {{1, 2, 3}, false},    {msg(0xFFFFFFF4u, 0), false},
    };
    for(const ValidCase& c : cases)
        EXPECT_EQ(tls_crypto_client_message_is_valid(c.bytes.data(), c.bytes.size()), c.ok)
            << c.bytes.size();
}

} // namespace
