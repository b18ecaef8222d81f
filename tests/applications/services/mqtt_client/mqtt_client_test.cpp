// The cloud client against a real broker (mosquitto) with paho-mqtt as the
// cloud: Wi-Fi gating, the link flow, the HTTP bridge and screen streaming;
// the back-off against a broker of the test's own on the controllable clock.
#include "mqtt_client_i.h"

#include "host_kernel.h"
#include "mcu_saes.h"
#include "mivo_core_test.h"
#include "mivo_hal_crypto.h"
#include "mivo_hal_random.h"
#include "mivo_hal_version.h"
#include "mongoose.h"
#include "mqtt_broker.h"
#include "storage_test_env.h"
#include "wait_until.h"
#include "wifi/wifi.h"

#include "core/core.h"
#include "core/memmgr.h"
#include "toolbox/load_limit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests spell this serial out again in their "devices/0011223344556677/..." topics, so a
// change here has to be made in those strings too.
constexpr const char* kSerial = "0011223344556677";
constexpr const char* kSessionPath = "/ext/mqtt_session.json";

// The client names the session file by its board path; the tests reach the same file through the
// host's file system with this one.
std::string session_host_file() {
    return storage_test::host_path(kSessionPath);
}

// A web server stand-in on loopback: records each request and answers it.
class LocalApi {
  public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname() then
    // reads back which. The socket listens before the thread starts, so a client that connects
    // early waits in the queue instead of being refused.
    LocalApi() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(fd_, 16);
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: stop_ is set first, shutdown() then wakes the thread out of accept(), and
    // the descriptor is closed only after the join, when the thread can no longer use it. In
    // silent mode the thread may sit in recv() until its peer closes, and the join waits for that
    // as well.
    ~LocalApi() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }
    // Returns a copy made under the lock, because the server thread may append while the test
    // looks at the result.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    std::atomic<bool> silent{false}; // read the request, never answer

  private:
    // Handles one connection at a time and one request per connection. The answer echoes the
    // request line, so a test can tell from the body which request was answered: "GET /api/version
    // HTTP/1.1" has 25 characters and gives a body of 36, the 11 more being the JSON around it.
    void serve() {
        while(!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if(c < 0)
                return;
            std::string got;
            char buf[4096];
            ssize_t n;
            // Every request of these tests has its whole head in the first bytes.
            while(got.find("\r\n\r\n") == std::string::npos &&
                  (n = ::recv(c, buf, sizeof(buf), 0)) > 0)
                got.append(buf, static_cast<size_t>(n));
            {
                // The request is recorded before the reply goes out. A test that has seen an
                // answer can therefore count on finding its request in the list.
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(got);
            }
            if(!silent) {
                const std::string line = got.substr(0, got.find("\r\n"));
                const std::string body = "{\"seen\":\"" + line + "\"}";
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else {
                // Reading on without answering keeps the connection open until the peer gives up
                // and closes it, which is what a hung server looks like to the client.
                while(!stop_ && ::recv(c, buf, sizeof(buf), 0) > 0) {
                }
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Turns the client's events into short texts that the tests compare as a whole: "status 2" for a
// status change to value 2, "pin 482913 1700000000" for a code with its expiry, "done" for
// whatever other type arrives. The list grows for the life of the fixture, also across several
// clients built in one test.
struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    // The text is built from the message before the callback returns, so the list holds no pointer
    // into the event.
    static void callback(void* message, void* context) {
        auto* self = static_cast<Events*>(context);
        auto* e = static_cast<MqttClientEvent*>(message);
        std::string text;
        if(e->type == MqttClientEventStatusChange)
            text = "status " + std::to_string(e->status);
        else if(e->type == MqttClientEventLinkPin)
            text = std::string("pin ") + e->code + " " + std::to_string(e->expires_at);
        else
            text = "done";
        std::lock_guard<std::mutex> guard(self->mutex);
        self->list.push_back(text);
    }
    // Looks through the whole history, not only the latest event. A text that was already seen
    // satisfies a later wait at once; a test that needs a new occurrence must remember the list's
    // length first.
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        for(const std::string& e : list)
            if(e == text)
                return true;
        return false;
    }
};

// Shifts the pattern by one per frame so that consecutive frames differ. It wraps after 255 and is
// not reset between tests, so no test may count on a certain first value.
uint8_t g_frame_counter = 0;
bool test_frame(uint8_t* frame, void* context) {
    (void)context;
    ++g_frame_counter;
    for(size_t i = 0; i < MQTT_SCREEN_FRAME_SIZE; ++i)
        frame[i] = static_cast<uint8_t>(i + g_frame_counter);
    return true;
}

// The client polled by the test thread; calls into it run on a helper
// thread meanwhile, as another service's would.
class MqttClientFixture {
  protected:
    // Makes the client from the fixture's paths and subscribes to its events. It may be called
    // again in the same test after destroy(). The subscription can only follow the allocation,
    // since the pubsub belongs to the client: whatever is published while the client is being made
    // is not in the event list.
    void build(const std::string& broker_url, const std::string& http_url = "http://127.0.0.1:9") {
        // The random source and the key block are set up once per process and shared by later
        // fixtures; a second client must not initialise them again.
        static bool random_ready = false;
        if(!random_ready) {
            mivo_hal_random_init();
            mivo_hal_crypto_init();
            random_ready = true;
        }
        wifi_cell = mivo_state_alloc(sizeof(WifiInfo));
        MqttClientConfig config{};
        config.broker_url = broker_url.c_str();
        config.server_name = "127.0.0.1";
        config.session_path = session_path.c_str();
        // No test here writes this file, and the TLS test depends on its absence.
        config.ca_path = "/ext/mqtt_test_cacert.pem";
        config.http_url = http_url.c_str();
        config.wifi_state = wifi_cell;
        config.frame_source = test_frame;
        client = mqtt_client_alloc(&config, kSerial);
        sub = mivo_pubsub_subscribe(mqtt_client_get_pubsub(client), Events::callback, &events);
    }
    // Safe to call twice: the null check lets a test destroy its client early and TearDown() call
    // this again. The subscription goes before the client that owns the pubsub, and the Wi-Fi cell
    // goes last because the client was given a pointer to it.
    void destroy() {
        if(client == nullptr)
            return;
        mivo_pubsub_unsubscribe(mqtt_client_get_pubsub(client), sub);
        mqtt_client_free(client);
        mivo_state_free(wifi_cell);
        client = nullptr;
    }
    void set_wifi(WifiState state) {
        WifiInfo info{};
        info.state = state;
        mivo_state_set(wifi_cell, &info);
    }
    // The broker and the cloud's peers are processes of their own: waiting
    // for them lasts as long as the case may.
    bool pump_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(!done()) {
            if(std::chrono::steady_clock::now() > limit)
                return false;
            mqtt_client_poll(client, 10);
        }
        return true;
    }
    // A fixed number of polls, for checks that something does not happen: there is no condition to
    // wait for then.
    void pump(int polls) {
        for(int i = 0; i < polls; ++i)
            mqtt_client_poll(client, 10);
    }
    // Runs f on another thread while this one keeps polling, so a call that needs the client's
    // loop to answer it can finish. Called directly from the test thread, such a call would wait
    // for a poll that nobody makes. Do not use it inside a pump_until() condition, which would
    // nest one poll loop in another.
    template <typename F> auto call(F f) -> decltype(f()) {
        auto future = std::async(std::launch::async, f);
        pump_until(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return future.get();
    }
    MqttClientStatus status() {
        return call([this] { return mqtt_client_get_status(client); });
    }
    // Reads the field instead of using status(), because the condition already runs on the polling
    // thread between two polls.
    bool wait_status(MqttClientStatus want) {
        return pump_until([&] { return client->status == want; });
    }

    std::string session_path = kSessionPath;
    MqttClient* client = nullptr;
    MivoState* wifi_cell = nullptr;
    MivoPubSubSubscription* sub = nullptr;
    Events events;
};

class MqttClientBroker : public mivo_test::CoreTest, public MqttClientFixture {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    // The session file outlives a client, so it is removed here: a test starts unlinked unless it
    // writes a file of its own before build().
    void SetUp() override {
        CoreTest::SetUp();
        std::filesystem::remove(session_host_file());
        ASSERT_TRUE(broker.start("allow_anonymous true\n"));
    }
    // Runs before the fixture's members are destroyed, so the client is gone while the broker is
    // still there.
    void TearDown() override {
        destroy();
    }
    // The peer script takes the broker's port as its first argument; this puts it in front of the
    // rest.
    std::vector<std::string> args(std::initializer_list<std::string> rest) {
        std::vector<std::string> out{std::to_string(broker.port())};
        out.insert(out.end(), rest);
        return out;
    }
    // Reads the log from the start on each call and looks for a part of a line. The tests use it
    // to see which topics the client really subscribed to, as the broker understood them.
    bool broker_log_has(const std::string& text) {
        std::ifstream in(broker.dir() + "/broker.log");
        std::string line;
        while(std::getline(in, line))
            if(line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Publishes as the cloud and waits for its QoS 2 handshake to end.
    void cloud_publish(std::initializer_list<std::string> rest) {
        mivo_test::MqttPeer cloud(MQTT_PEER_SCRIPT, args(rest));
        ASSERT_TRUE(pump_until([&] { return cloud.has("published"); }));
    }
    // Writes a session with a token in clear, which the client seals when it loads it. It has to
    // come before build(), since the file is read while the client is being made; the session
    // topics of the test are then those of "s1".
    void link() {
        storage_test::write_file(kSessionPath, R"({"client_id":"orlume-0000000100000002",)"
                                               R"("session_id":"s1","token":"tok"})");
    }
    mivo_test::MqttBroker broker;
};

TEST_F(MqttClientBroker, NoConnectionUntilWifiIsConnectedThenNotLinkedOnTheDeviceTopic) {
    build(broker.url());
    // Each state short of connected gets its own round of polls, and the attempt counter must stay
    // at zero through them all; it counts attempts begun, so even a failed one would show.
    for(WifiState state : {WifiStateDisconnected, WifiStateConnecting, WifiStateReconnecting}) {
        set_wifi(state);
        pump(20);
        EXPECT_EQ(client->connect_attempts, 0u) << int(state);
    }
    EXPECT_EQ(status(), MqttClientStatusNotConnected);
    // A PIN request without a connection is turned down at once and not kept for later.
    EXPECT_FALSE(call([this] { return mqtt_client_request_link_pin(client); }));
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
    // Exactly one attempt: polling on while the connection comes up must not start a second.
    EXPECT_EQ(client->connect_attempts, 1u);
    EXPECT_TRUE(events.has("status 2"));
    EXPECT_TRUE(broker_log_has("devices/0011223344556677/down/v1/#"));
    // A fresh session file got a client id of the device's form.
    const std::string file = storage_test::read_file(kSessionPath);
    EXPECT_TRUE(std::regex_search(file, std::regex("\"client_id\":\\s*\"orlume-[0-9a-f]{16}\"")))
        << file;
}

TEST_F(MqttClientBroker, LinkFlowFromPinToTheSessionTopicAndBackByUnlinking) {
    build(broker.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
    // Copied into a string of its own, because unlinking replaces the client's id further down and
    // the two are compared.
    const std::string first_id = mivo_string_get_cstr(client->client_id);

    mivo_test::MqttPeer requests(MQTT_PEER_SCRIPT,
                                 args({"sub", "devices/+/up/v1/link/request", "1"}));
    // The broker does not keep an ordinary message for a subscriber that comes later, so the
    // request is made only once the subscription stands.
    ASSERT_TRUE(pump_until([&] { return requests.has("ready"); }));
    EXPECT_TRUE(call([this] { return mqtt_client_request_link_pin(client); }));
    // The first line a peer prints is "ready"; its messages start at index 1.
    ASSERT_TRUE(pump_until([&] { return requests.lines().size() >= 2; }));
    EXPECT_NE(requests.lines()[1].find(R"("topic": "devices/0011223344556677/up/v1/link/request")"),
              std::string::npos);
    EXPECT_NE(requests.lines()[1].find(R"("payload": "7b7d")"), std::string::npos); // "{}"

    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/otp",
                   R"({"code":"482913","expires_at":1700000000})"});
    ASSERT_TRUE(pump_until([&] { return events.has("pin 482913 1700000000"); }));
    // The same message without "expires_at" is still taken, with -1 standing for the absent time
    // in the event.
    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/otp", R"({"code":"11"})"});
    ASSERT_TRUE(pump_until([&] { return events.has("pin 11 -1"); }));

    // Without "email" nothing changes.
    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/token",
                   R"({"session_id":"s9","token":"t9","user_id":"u9"})"});
    EXPECT_EQ(status(), MqttClientStatusConnectedNotLinked);
    EXPECT_FALSE(events.has("done"));

    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/token",
                   R"({"session_id":"s9","token":"t9","email":"a@b.c","user_id":"u9"})"});
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    EXPECT_TRUE(events.has("done"));
    EXPECT_TRUE(broker_log_has("sessions/s9/down/v1/#"));
    // The token is kept sealed, never in clear.
    const std::string file = storage_test::read_file(kSessionPath);
    // The search cannot hit the sealed form by chance: that is hexadecimal, and "t" is not a
    // hexadecimal digit. The next check includes both quotes, so "token_sealed" does not match it.
    EXPECT_EQ(file.find("t9"), std::string::npos) << file;
    EXPECT_EQ(file.find("\"token\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"token_sealed\""), std::string::npos) << file;
    MivoString* id = mivo_string_alloc();
    MivoString* email = mivo_string_alloc();
    MivoString* user = mivo_string_alloc();
    call([&] {
        mqtt_client_get_session_info(client, id, email, user);
        return 0;
    });
    EXPECT_STREQ(mivo_string_get_cstr(id), "s9");
    EXPECT_STREQ(mivo_string_get_cstr(email), "a@b.c");
    EXPECT_STREQ(mivo_string_get_cstr(user), "u9");

    // Unlinking drops the session and gives the client a new id, then brings it back to the device
    // topic. The ids are compared to show that the new connection does not go on under the old
    // one.
    call([this] {
        mqtt_client_unlink(client);
        return 0;
    });
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
    const std::string second_id = mivo_string_get_cstr(client->client_id);
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(std::regex_match(second_id, std::regex("orlume-[0-9a-f]{16}")));
    // The strings still hold the linked session's values, so finding them empty shows that the
    // call overwrites them and does not merely leave them alone.
    call([&] {
        mqtt_client_get_session_info(client, id, email, user);
        return 0;
    });
    EXPECT_STREQ(mivo_string_get_cstr(id), "");
    EXPECT_STREQ(mivo_string_get_cstr(email), "");
    mivo_string_free(id);
    mivo_string_free(email);
    mivo_string_free(user);
}

// What an older firmware kept as "token_enc": sealed under a key made from
// the unique id, which the device tells everyone.
std::vector<uint8_t> uid_key() {
    MivoString* uid = mivo_string_alloc();
    mivo_hal_version_get_uid_str(uid);
    // The unique id is the HMAC key and this label the message. The label's 23 characters go in
    // without the terminating zero; one byte more or less gives another key, and the stored tokens
    // of the older form would no longer open.
    static const char label[] = "orlume session token v1";
    std::vector<uint8_t> key(32);
    mg_hmac_sha256(key.data(),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(mivo_string_get_cstr(uid))),
                   mivo_string_size(uid), reinterpret_cast<uint8_t*>(const_cast<char*>(label)),
                   sizeof(label) - 1);
    mivo_string_free(uid);
    return key;
}

// Builds an older token entry: 12 bytes of nonce, 16 of tag, then the ciphertext, all written as
// lower-case hexadecimal. "tok-from-card" has 13 bytes, so the result is 41 bytes or 82 digits.
// The nonce is fixed, which gives the same text on each run.
std::string uid_seal(const std::string& token) {
    std::vector<uint8_t> key = uid_key();
    std::vector<uint8_t> sealed(12 + 16 + token.size());
    for(size_t i = 0; i < 12; ++i)
        sealed[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(mg_aes_gcm_encrypt(sealed.data() + 28,
                                 reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                                 key.data(), key.size(), sealed.data(), 12, nullptr, 0,
                                 sealed.data() + 12, 16),
              0);
    std::string hex;
    char digits[3];
    for(uint8_t b : sealed) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        hex += digits;
    }
    return hex;
}

// Whether the unique id's key opens `hex`, laid out as "token_enc" was.
bool uid_opens(const std::string& hex) {
    // Nonce and tag take 28 bytes, so anything under 56 digits has no room for them. The input
    // must be hexadecimal, since std::stoi throws on a pair that does not start with a digit.
    if(hex.size() % 2 != 0 || hex.size() / 2 < 28)
        return false;
    std::vector<uint8_t> bytes(hex.size() / 2);
    for(size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::vector<uint8_t> key = uid_key();
    // One byte more than the token needs, so that the buffer is not empty when the token is.
    std::vector<unsigned char> clear(bytes.size() - 28 + 1, 0);
    return mg_aes_gcm_decrypt(clear.data(), bytes.data() + 28, bytes.size() - 28, key.data(),
                              key.size(), bytes.data(), 12, bytes.data() + 12, 16) == 0;
}

TEST_F(MqttClientBroker, StoredTokenIsSealedWithTheChipKeyAndOlderFormsAreSealedOnLoad) {
    build(broker.url()); // the random source and the key block are ready from here
    MivoString* sealed = mivo_string_alloc();
    ASSERT_TRUE(mqtt_session_seal_token("tok-from-card", sealed));
    const std::string good = mivo_string_get_cstr(sealed);
    mivo_string_free(sealed);
    destroy();
    // The last digit belongs to the ciphertext and the first to the nonce. Swapping '0' for '1',
    // and anything else for '0', makes sure that the digit really changes and stays valid, so
    // these cases fail on the authentication and not on the parsing.
    std::string flipped = good;
    flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';
    std::string other_nonce = good;
    other_nonce[0] = other_nonce[0] == '0' ? '1' : '0';
    const std::string by_uid = uid_seal("tok-from-card");
    std::string by_uid_altered = by_uid;
    by_uid_altered[by_uid_altered.size() - 1] = by_uid_altered.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string stored; // the token's entry in the file
        bool linked;
    };
    // The failing entries cover different stages: altered ones are well formed but do not
    // authenticate, the cut one keeps 40 digits or 20 bytes, less than a nonce and a tag, and the
    // one with "zz" keeps its length but cannot be decoded.
    const Case cases[] = {
        {"clear token from before", R"("token":"tok-from-card")", true},
        {"sealed under the unique id from before", R"("token_enc":")" + by_uid + "\"", true},
        {"sealed under the unique id, altered", R"("token_enc":")" + by_uid_altered + "\"", false},
        {"sealed by this chip", R"("token_sealed":")" + good + "\"", true},
        {"sealed, ciphertext altered", R"("token_sealed":")" + flipped + "\"", false},
        {"sealed, nonce altered", R"("token_sealed":")" + other_nonce + "\"", false},
        {"sealed, cut short", R"("token_sealed":")" + good.substr(0, 40) + "\"", false},
        {"sealed, not hexadecimal", R"("token_sealed":"zz)" + good.substr(2) + "\"", false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a line logged by an earlier one cannot satisfy this one.
        mivo_test::LogCapture log;
        storage_test::write_file(kSessionPath, R"({"client_id":"orlume-0000000100000002",)"
                                               R"("session_id":"s1",)" +
                                                   c.stored + "}");
        build(broker.url());
        // Read without a single poll and without Wi-Fi: whether the client is linked is decided
        // while it is being made.
        EXPECT_EQ(client->is_linked, c.linked);
        EXPECT_STREQ(mivo_string_get_cstr(client->link_token), c.linked ? "tok-from-card" : "");
        // Loading also rewrites the file. A token that opened is left only as "token_sealed",
        // whatever its form was; one that did not open is gone from the file, so the next start
        // does not meet it again.
        const std::string file = storage_test::read_file(kSessionPath);
        EXPECT_EQ(file.find("tok-from-card"), std::string::npos) << file;
        EXPECT_EQ(file.find("\"token\""), std::string::npos) << file;
        EXPECT_EQ(file.find("\"token_enc\""), std::string::npos) << file;
        EXPECT_EQ(file.find("\"token_sealed\"") != std::string::npos, c.linked) << file;
        // Not opening is no token, never a halt.
        EXPECT_EQ(log.text().find("Session token cannot be opened") != std::string::npos,
                  !c.linked && c.stored.find("token_") != std::string::npos)
            << log.text();
        destroy();
    }
    // The unique id, which everyone may know, opens none of it any more.
    EXPECT_TRUE(uid_opens(by_uid));
    EXPECT_FALSE(uid_opens(good));
    MivoString* opened = mivo_string_alloc();
    EXPECT_TRUE(mqtt_session_open_token(good.c_str(), opened));
    EXPECT_STREQ(mivo_string_get_cstr(opened), "tok-from-card");
    // The string still holds the token from the successful call, so the empty result after this
    // one shows that a failure clears the output.
    EXPECT_FALSE(mqtt_session_open_token(flipped.c_str(), opened));
    EXPECT_STREQ(mivo_string_get_cstr(opened), "");
    mivo_string_free(opened);
}

// The same file on another chip (a copied card, or the same unique id on
// other hardware): the token does not open and the client starts unlinked.
TEST_F(MqttClientBroker, ASealedTokenOpensOnlyWithTheChipThatSealedIt) {
    build(broker.url());
    MivoString* sealed = mivo_string_alloc();
    ASSERT_TRUE(mqtt_session_seal_token("tok-from-card", sealed));
    const std::string good = mivo_string_get_cstr(sealed);
    // The first client is released before its key is replaced, so the second one meets the new key
    // from its start, as after moving the card.
    destroy();
    mcu_saes_replace_key();
    mivo_test::LogCapture log;
    storage_test::write_file(kSessionPath, R"({"client_id":"orlume-0000000100000002",)"
                                           R"("session_id":"s1","token_sealed":")" +
                                               good + "\"}");
    build(broker.url());
    EXPECT_FALSE(client->is_linked);
    EXPECT_STREQ(mivo_string_get_cstr(client->link_token), "");
    EXPECT_NE(log.text().find("Session token cannot be opened"), std::string::npos);
    EXPECT_TRUE(mqtt_session_open_token(good.c_str(), sealed) == false);
    mivo_string_free(sealed);
}

// The check works on the id as a whole: a separator or wildcard anywhere spoils it, also behind a
// good beginning as in "a/#", and so does an empty id, while dots, dashes and underscores are
// fine.
TEST(MqttSessionId, OnlyOneTopicLevelWithoutWildcards) {
    EXPECT_TRUE(mqtt_session_id_is_valid("s9"));
    EXPECT_TRUE(mqtt_session_id_is_valid("3f1c-77aa_b.c"));
    for(const char* bad : {"", "a/b", "#", "s+", "+", "a/#", "/"})
        EXPECT_FALSE(mqtt_session_id_is_valid(bad)) << bad;
}

// The cloud's session id becomes a level of the subscription: a wildcard or
// a separator there would widen it to other sessions' topics.
TEST_F(MqttClientBroker, ASessionIdThatIsNotOneTopicLevelIsRefused) {
    build(broker.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
    // One client takes the refusals in turn without being rebuilt, so each also shows that the one
    // before left it connected and unlinked.
    for(const char* id : {"#", "a/#", "+", "x/y"}) {
        SCOPED_TRACE(id);
        mivo_test::LogCapture log;
        cloud_publish({"pub", "devices/0011223344556677/down/v1/link/token",
                       std::string(R"({"session_id":")") + id +
                           R"(","token":"t9","email":"a@b.c","user_id":"u9"})"});
        // The log line tells that the message has been handled. Without this wait the checks
        // below, which look for things that did not happen, could pass before the client had even
        // read it.
        EXPECT_TRUE(pump_until(
            [&] { return log.text().find("Link token message refused") != std::string::npos; }));
        EXPECT_EQ(status(), MqttClientStatusConnectedNotLinked);
        EXPECT_FALSE(events.has("done"));
        EXPECT_FALSE(broker_log_has(std::string("sessions/") + id));
        EXPECT_EQ(storage_test::read_file(kSessionPath).find("session_id"), std::string::npos);
    }
    destroy();

    // One stored so by another firmware is not taken either.
    MivoString* sealed = mivo_string_alloc();
    build(broker.url());
    // The token is sealed properly with the present key, so the session id is the only thing in
    // the file that can be refused.
    ASSERT_TRUE(mqtt_session_seal_token("tok", sealed));
    destroy();
    mivo_test::LogCapture log;
    storage_test::write_file(kSessionPath, R"({"client_id":"orlume-0000000100000002",)"
                                           R"("session_id":"s1/#","token_sealed":")" +
                                               std::string(mivo_string_get_cstr(sealed)) + "\"}");
    mivo_string_free(sealed);
    build(broker.url());
    EXPECT_FALSE(client->is_linked);
    EXPECT_NE(log.text().find("Stored session id refused"), std::string::npos);
}

// A card without the session's folder, or with a folder where the file
// should be: logged, no halt, and the client goes on without the file.
TEST_F(MqttClientBroker, AnUnusableSessionPathLeavesTheLinkToThisRun) {
    struct Case {
        const char* name;
        const char* path;
        bool folder_in_its_place;
    };
    const Case cases[] = {
        {"missing folder", "/ext/no_such_folder/session.json", false},
        {"folder in the file's place", "/ext/mqtt_session_folder.json", true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_test::LogCapture log;
        const std::string host = storage_test::host_path(c.path);
        // Clears what an interrupted earlier run may have left, so each case starts from the state
        // it describes.
        std::filesystem::remove_all(host);
        if(c.folder_in_its_place) {
            std::filesystem::create_directories(host);
            // A file inside keeps the folder from being empty. An empty one could be deleted by a
            // plain remove, and the unlinking below would then succeed where it has to fail.
            std::ofstream(host + "/keep") << "x";
        }
        // Taken up by the next build(); the member holds the path for as long as the client lives.
        session_path = c.path;
        build(broker.url());
        EXPECT_NE(log.text().find("Running without a session file"), std::string::npos);
        set_wifi(WifiStateConnected);
        ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
        const std::string first_id = mivo_string_get_cstr(client->client_id);
        EXPECT_TRUE(std::regex_match(first_id, std::regex("orlume-[0-9a-f]{16}"))) << first_id;

        // The link works in memory alone: the session topic is subscribed as usual, and only the
        // log tells that it will not outlast this run.
        cloud_publish({"pub", "devices/0011223344556677/down/v1/link/token",
                       R"({"session_id":"s7","token":"t7","email":"a@b.c","user_id":"u7"})"});
        ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
        EXPECT_TRUE(broker_log_has("sessions/s7/down/v1/#"));
        EXPECT_NE(log.text().find("Link kept until the next start"), std::string::npos);

        call([this] {
            mqtt_client_unlink(client);
            return 0;
        });
        ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
        EXPECT_FALSE(client->is_linked);
        const std::string second_id = mivo_string_get_cstr(client->client_id);
        EXPECT_NE(second_id, first_id);
        EXPECT_TRUE(std::regex_match(second_id, std::regex("orlume-[0-9a-f]{16}"))) << second_id;
        // With the folder missing there is no file to remove and nothing to report; with a folder
        // in its place the removal fails and is logged. In both cases the client has unlinked all
        // the same.
        EXPECT_EQ(log.text().find("session file not removed") != std::string::npos,
                  c.folder_in_its_place);
        // Nothing was written where the file could not be.
        EXPECT_EQ(std::filesystem::is_directory(host), c.folder_in_its_place);
        EXPECT_EQ(std::filesystem::exists(host + "/keep"), c.folder_in_its_place);
        destroy();
        std::filesystem::remove_all(host);
    }
}

TEST_F(MqttClientBroker, PayloadLoggingNeverShowsTheLinkSecrets) {
    mivo_test::LogCapture log;
    const MivoLogLevel level = mivo_log_get_level();
    // The payload logging is looked at with debug output on. The test also checks that the
    // message's topic was logged, since finding no secret in an empty log would prove nothing.
    mivo_log_set_level(MivoLogLevelDebug);
    build(broker.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedNotLinked));
    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/otp",
                   R"({"code":"SECRETPIN","expires_at":5})"});
    // The code, token, e-mail and user id all begin with the same word, so one search of the log
    // covers the four of them.
    cloud_publish({"pub", "devices/0011223344556677/down/v1/link/token",
                   R"({"session_id":"s9","token":"SECRETTOKEN","email":"SECRETMAIL",)"
                   R"("user_id":"SECRETUSER"})"});
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    EXPECT_NE(log.text().find("Link done!"), std::string::npos);
    EXPECT_NE(log.text().find("MQTT MSG QOS2 devices/0011223344556677/down/v1/link/token"),
              std::string::npos);
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
    // The level is global to the process and is put back for the tests that follow.
    mivo_log_set_level(level);
}

struct CaBundleCase {
    const char* name;
    // The file's exact length in bytes; the buffer needs one more for the terminating zero.
    size_t size;
    bool low_heap; // the heap left with too little room for the bundle
    bool read;
};

class MqttCaBundle : public mivo_test::CoreTest, public testing::WithParamInterface<CaBundleCase> {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
};

// The bundle is read whole into one buffer: a file bigger than the bound or
// than the heap can give is refused with a line, never allocated.
TEST_P(MqttCaBundle, ReadWholeOnlyWithinTheBoundAndTheFreeHeap) {
    const CaBundleCase& c = GetParam();
    const std::string path = std::string("/ext/ca_") + c.name + ".pem";
    const std::string content(c.size, 'C');
    storage_test::write_file(path, content);
    std::vector<void*> taken;
    // Takes memory until the largest free block is smaller than the reserve plus the file. Each
    // step leaves the reserve and half the file's size of the block it takes from: for 65536 bytes
    // that is the reserve and about 32768, too little for the bundle. It repeats because another
    // free block may still be large enough. Without low_heap the loop ends at once.
    while(c.low_heap && memmgr_heap_get_max_free_block() >= LOAD_LIMIT_HEAP_RESERVE + c.size) {
        taken.push_back(
            memmgr_malloc(memmgr_heap_get_max_free_block() - LOAD_LIMIT_HEAP_RESERVE - c.size / 2));
    }
    mivo_test::LogCapture log;
    char* data = nullptr;
    // Starts at 1 so that the zero expected after a refusal must have been written by the call.
    size_t len = 1;
    const bool read = mqtt_client_read_file(path.c_str(), &data, &len);
    // Given back before the checks, because a failed ASSERT leaves the test and the blocks would
    // stay taken.
    for(void* block : taken)
        memmgr_free(block);
    EXPECT_EQ(read, c.read);
    if(c.read) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(data, len), content);
        // The zero lies just past the reported length, so the data can be used as a C string while
        // len counts the file alone.
        EXPECT_EQ(data[len], '\0');
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 0U);
        // The logged need includes the terminating zero: one byte more than the file.
        EXPECT_NE(log.text().find(path + " needs " + std::to_string(c.size + 1) + " bytes"),
                  std::string::npos)
            << log.text();
    }
    // The buffer belongs to the caller after a success; after a refusal the pointer is null and
    // this does nothing.
    std::free(data);
}

// The bound itself still counts as allowed and one byte more does not, so an off-by-one in the
// comparison shows in one of the two cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttCaBundle,
    testing::Values(CaBundleCase{"small", 4096, false, true},
                    CaBundleCase{"at_the_bound", MQTT_CLIENT_CA_BUNDLE_MAX, false, true},
                    CaBundleCase{"over_the_bound", MQTT_CLIENT_CA_BUNDLE_MAX + 1, false, false},
                    CaBundleCase{"more_than_the_free_heap", 64 * 1024, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MqttClientBroker, TlsSetUpFailureStaysErrorUntilTheNextAttempt) {
    // A "mqtts://" broker without a CA bundle: the set-up fails.
    build(broker.url("mqtts"));
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(pump_until([&] { return events.has("status 0"); }));
    ASSERT_TRUE(pump_until([&] { return client->conn == nullptr; }));
    // Goes on polling after the connection has closed, to show that the close does not replace the
    // error by "not connected" while the timer for the next attempt is running.
    for(int i = 0; i < 20; ++i)
        mqtt_client_poll(client, 10);
    EXPECT_EQ(status(), MqttClientStatusError);
    EXPECT_FALSE(events.has("status 1"));
    EXPECT_NE(client->reconnect_delay_timer, nullptr);
}

// One request as the cloud sends it, byte for byte, and whether the local server may see it.
struct BridgeCase {
    const char* name;
    const char* request;
    bool forwarded;
};

class MqttBridge : public MqttClientBroker, public testing::WithParamInterface<BridgeCase> {};

TEST_P(MqttBridge, AllowListDecidesWhatReachesTheLocalApi) {
    const BridgeCase& c = GetParam();
    LocalApi api;
    // The session is written before the client is made, which then goes straight to the session's
    // topics without the link flow.
    link();
    build(broker.url(), api.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    // The peer subscribes to the response topic that the requests name; the client publishes its
    // answer there with the request's correlation data.
    mivo_test::MqttPeer answers(MQTT_PEER_SCRIPT,
                                args({"sub", "cloud/answer", c.forwarded ? "2" : "1"}));
    ASSERT_TRUE(pump_until([&] { return answers.has("ready"); }));
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", c.request, "cloud/answer", "a1b2"});
    // A version request behind it shows that the first one was dealt with.
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", "GET /api/version HTTP/1.1\r\n\r\n",
                   "cloud/answer", "ffff"});
    // "ready", then an answer for each forwarded request.
    const size_t lines = c.forwarded ? 3 : 2;
    ASSERT_TRUE(pump_until([&] { return answers.lines().size() >= lines; }));
    const std::vector<std::string> got = api.requests();
    if(c.forwarded) {
        // The two exchanges run side by side: either may end first.
        ASSERT_EQ(got.size(), 2u);
        // Requests are compared as whole strings, since the bridge has to pass the bytes on as
        // they came, without rewriting the path or the headers.
        EXPECT_TRUE(got[0] == c.request || got[1] == c.request); // unchanged
        std::string first;
        for(const std::string& line : answers.lines())
            if(line.find(R"("correlation": "a1b2")") != std::string::npos)
                first = line;
        ASSERT_FALSE(first.empty());
        // The whole response: status line, headers and body.
        std::string hex;
        // The expected reply is put together here the way LocalApi does it, then turned into
        // lower-case hexadecimal, the form in which the peer prints a payload.
        const std::string line =
            std::string(c.request).substr(0, std::string(c.request).find('\r'));
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  std::to_string(line.size() + 11) + "\r\n\r\n{\"seen\":\"" + line +
                                  "\"}";
        for(unsigned char ch : reply) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", ch);
            hex += two;
        }
        EXPECT_NE(first.find("\"payload\": \"" + hex + "\""), std::string::npos) << first;
    } else {
        // Only the second request may have arrived. Its answer is also the first message the
        // subscriber got, which shows that the refused one was not answered with an error either.
        ASSERT_EQ(got.size(), 1u) << got[0];
        EXPECT_EQ(got[0], "GET /api/version HTTP/1.1\r\n\r\n");
        EXPECT_NE(answers.lines()[1].find(R"("correlation": "ffff")"), std::string::npos);
    }
}

// A path must match as a whole and with its method; one slash at the end or a query does not
// matter. The message must hold exactly one request: "{a}" fits its length of 3, while bytes
// behind the stated 2, or only 2 of the stated 20, refuse it. A second request behind the first
// would otherwise reach the server without having been checked against the list.
INSTANTIATE_TEST_SUITE_P(
    Routes, MqttBridge,
    testing::Values(
        BridgeCase{"Version", "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n", true},
        BridgeCase{"TrailingSlash", "GET /api/status/ HTTP/1.1\r\n\r\n", true},
        BridgeCase{"Query", "GET /api/storage/list?path=/ext HTTP/1.1\r\n\r\n", true},
        BridgeCase{"PostWithBody",
                   "POST /api/display/brightness HTTP/1.1\r\nContent-Length: 3\r\n\r\n{a}", true},
        BridgeCase{"Removal", "DELETE /api/storage/remove?path=/ext/x HTTP/1.1\r\n\r\n", true},
        BridgeCase{"WrongMethod", "POST /api/version HTTP/1.1\r\n\r\n", false},
        BridgeCase{"TwoSlashes", "GET /api/status// HTTP/1.1\r\n\r\n", false},
        BridgeCase{"NotUnderApi", "GET /version HTTP/1.1\r\n\r\n", false},
        BridgeCase{"OnlyTheRoot", "GET /api/ HTTP/1.1\r\n\r\n", false},
        BridgeCase{"Prefix", "GET /api/versionx HTTP/1.1\r\n\r\n", false},
        BridgeCase{"NotHttp", "hello", false},
        BridgeCase{"Pipelined",
                   "GET /api/version HTTP/1.1\r\n\r\nDELETE /api/storage/remove?path=/ext/x "
                   "HTTP/1.1\r\n\r\n",
                   false},
        BridgeCase{"BodyLongerThanItsLength",
                   "POST /api/input HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /api/access "
                   "HTTP/1.1\r\n\r\n",
                   false},
        BridgeCase{"BodyShorterThanItsLength",
                   "POST /api/input HTTP/1.1\r\nContent-Length: 20\r\n\r\n{}", false}),
    [](const testing::TestParamInfo<BridgeCase>& info) { return std::string(info.param.name); });

// A message larger than the receive limit (an allowed upload of 300 kB)
// ends the connection with an error instead of leaving it unread: the
// status says so at once, the client connects again, and the next request
// gets its answer.
TEST_F(MqttClientBroker, AnOversizedMessageEndsTheConnectionAndTheNextRequestIsAnswered) {
    mivo_test::LogCapture log;
    LocalApi api;
    link();
    build(broker.url(), api.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    mivo_test::MqttPeer answers(MQTT_PEER_SCRIPT, args({"sub", "cloud/answer", "1"}));
    ASSERT_TRUE(pump_until([&] { return answers.has("ready"); }));
    // With its head the message is over 300000 bytes, clearly more than the limit of 262144 that
    // the log line names.
    const std::string body(300000, 'u');
    const std::string upload = "POST /api/storage/write?path=/ext/big.bin HTTP/1.1\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // The request would pass the allow list, so what stops it below can only be its size.
    ASSERT_TRUE(mqtt_api_request_is_acceptable(upload.data(), upload.size()));
    // The "@" makes the peer read the payload from a file: Linux does not take a single
    // command-line argument of this length.
    const std::string file = broker.dir() + "/upload.http";
    std::ofstream(file, std::ios::binary) << upload;
    // Remembers how many events there were. "status 3" is already among them from the first
    // connection, and only a later one proves that the client came back.
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> guard(events.mutex);
        seen = events.list.size();
    }
    auto status_after = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(events.mutex);
        for(size_t i = seen; i < events.list.size(); ++i)
            if(events.list[i] == text)
                return true;
        return false;
    };
    // The publisher's handshake is with the broker, so it ends normally even though the client
    // then fails on the message.
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", "@" + file, "cloud/answer", "0b"});
    ASSERT_TRUE(pump_until([&] { return status_after("status 1"); }));
    EXPECT_NE(log.text().find("MQTT error: receive limit of 262144 bytes reached"),
              std::string::npos)
        << log.text();
    ASSERT_TRUE(pump_until([&] { return status_after("status 3"); }));
    // One more attempt was enough: the message that broke the first connection did not break the
    // second.
    EXPECT_EQ(client->connect_attempts, 2u);
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", "GET /api/version HTTP/1.1\r\n\r\n",
                   "cloud/answer", "0c"});
    ASSERT_TRUE(pump_until([&] { return answers.lines().size() >= 2; }));
    EXPECT_NE(answers.lines()[1].find(R"("correlation": "0c")"), std::string::npos)
        << answers.lines()[1];
    const std::vector<std::string> got = api.requests();
    // The upload did not reach the local server, neither before the connection broke nor after it
    // was made again.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "GET /api/version HTTP/1.1\r\n\r\n");
}

TEST_F(MqttClientBroker, BridgeDropsARequestWithoutCorrelationData) {
    mivo_test::LogCapture log;
    LocalApi api;
    link();
    build(broker.url(), api.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    // The "-" leaves out the correlation data. Without it the cloud could not tell which request
    // an answer belongs to, so the request is dropped before the local server is asked.
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", "GET /api/version HTTP/1.1\r\n\r\n",
                   "cloud/answer", "-"});
    ASSERT_TRUE(
        pump_until([&] { return log.text().find("Missing msg properties") != std::string::npos; }));
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(MqttClientBroker, BridgeGivesUpOnASilentLocalAnswerWithoutPublishing) {
    mivo_test::LogCapture log;
    LocalApi api;
    // Set before the client exists, so that the first connection already finds a silent server.
    api.silent = true;
    link();
    build(broker.url(), api.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(wait_status(MqttClientStatusConnectedLinked));
    mivo_test::MqttPeer answers(MQTT_PEER_SCRIPT, args({"sub", "cloud/answer", "1"}));
    ASSERT_TRUE(pump_until([&] { return answers.has("ready"); }));
    cloud_publish({"pub", "sessions/s1/down/v1/http-request", "GET /api/version HTTP/1.1\r\n\r\n",
                   "cloud/answer", "01"});
    ASSERT_TRUE(pump_until([&] { return log.text().find("HTTP timeout") != std::string::npos; }));
    // Some more polls after the timeout give a late answer the chance to show itself before the
    // count is taken.
    for(int i = 0; i < 30; ++i)
        mqtt_client_poll(client, 10);
    EXPECT_EQ(answers.lines().size(), 1u); // "ready" only
}

// Streaming on the controllable clock: one frame at once, then one per 500 ms.
class MqttStreaming : public mivo_test::CoreClockTest, public MqttClientFixture {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    void TearDown() override {
        destroy();
    }
    mivo_test::MqttBroker broker;
};

TEST_F(MqttStreaming, PublishesTheFrontFrameEvery500MsToTheLatestTopic) {
    ASSERT_TRUE(broker.start("allow_anonymous true\n"));
    storage_test::write_file(kSessionPath, R"({"client_id":"orlume-0000000100000002",)"
                                           R"("session_id":"s1","token":"tok"})");
    build(broker.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(pump_until([&] { return client->status == MqttClientStatusConnectedLinked; }));
    const std::string port = std::to_string(broker.port());
    mivo_test::MqttPeer first(MQTT_PEER_SCRIPT, {port, "sub", "view/one", "100"});
    mivo_test::MqttPeer second(MQTT_PEER_SCRIPT, {port, "sub", "view/two", "100"});
    ASSERT_TRUE(pump_until([&] { return first.has("ready") && second.has("ready"); }));
    // Takes off the "ready" line. It may only be called after that line is there: with no lines at
    // all the unsigned subtraction would give a huge number.
    auto frames = [](mivo_test::MqttPeer& p) { return p.lines().size() - 1; };
    {
        mivo_test::MqttPeer cloud(
            MQTT_PEER_SCRIPT,
            {port, "pub", "sessions/s1/down/v1/stream-request", "go", "view/one", "-"});
        ASSERT_TRUE(pump_until([&] { return cloud.has("published"); }));
    }
    // The first frame comes without the clock having moved, so it is sent on the request itself
    // and not on the timer.
    ASSERT_TRUE(pump_until([&] { return frames(first) == 1; }));
    const std::string line = first.lines()[1];
    const size_t at = line.find("\"payload\": \"");
    ASSERT_NE(at, std::string::npos);
    // The text searched for is 12 characters long, so at + 12 is where the payload begins. The
    // peer prints two digits per byte, hence twice the frame's size for one whole frame.
    EXPECT_EQ(line.find('"', at + 12) - (at + 12), 2 * MQTT_SCREEN_FRAME_SIZE);
    EXPECT_NE(line.find("\"qos\": 0"), std::string::npos);
    for(size_t n = 2; n <= 4; ++n) {
        // Checks both sides of the edge: nothing new after 499 ms, the next frame with the 500th.
        // Each round starts from the last frame, so an interval that drifted would show in a later
        // one.
        host_kernel_clock_advance(499);
        for(int i = 0; i < 10; ++i)
            mqtt_client_poll(client, 5);
        EXPECT_EQ(frames(first), n - 1);
        host_kernel_clock_advance(1);
        ASSERT_TRUE(pump_until([&] { return frames(first) == n; })) << n;
    }
    // A second request re-targets the one stream.
    {
        mivo_test::MqttPeer cloud(
            MQTT_PEER_SCRIPT,
            {port, "pub", "sessions/s1/down/v1/stream-request", "go", "view/two", "-"});
        ASSERT_TRUE(pump_until([&] { return cloud.has("published"); }));
    }
    // The new viewer gets its first frame with the next 500 ms step, not at once: the request
    // changes the topic of the running stream and does not start another. The count of 2 at the
    // end would be higher if it had sent an extra frame.
    host_kernel_clock_advance(500);
    ASSERT_TRUE(pump_until([&] { return frames(second) == 1; }));
    host_kernel_clock_advance(500);
    ASSERT_TRUE(pump_until([&] { return frames(second) == 2; }));
    EXPECT_EQ(frames(first), 4u);
    // An empty request stops it.
    {
        mivo_test::MqttPeer cloud(
            MQTT_PEER_SCRIPT, {port, "pub", "sessions/s1/down/v1/stream-request", "", "-", "-"});
        ASSERT_TRUE(pump_until([&] { return cloud.has("published"); }));
    }
    ASSERT_TRUE(pump_until([&] { return client->screen_stream_topic == nullptr; }));
    // Time for four more frames, had the timer gone on running.
    host_kernel_clock_advance(2000);
    for(int i = 0; i < 20; ++i)
        mqtt_client_poll(client, 5);
    EXPECT_EQ(frames(second), 2u);
}

// A broker of the test's own that answers as the case says, never blocking
// (the client runs on this thread too).
enum class Answer {
    Refuse,              // closes at once
    SubscribeThenDrop,   // grants the QoS 2 subscription, then drops the line
    SubscribeThenSilent, // grants it, then answers nothing more (hung)
    Nothing,             // takes the connection and never answers it
};

class FakeBroker {
  public:
    // Listens on a port the kernel picks. The socket is non-blocking, so accept() returns at once
    // when nobody waits; a blocking one would stop the client as well, which is polled by the same
    // thread.
    FakeBroker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(fd_, 16);
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~FakeBroker() {
        for(const Open& o : open_)
            ::close(o.fd);
        ::close(fd_);
    }
    std::string url() const {
        return "mqtt://127.0.0.1:" + std::to_string(port_);
    }
    // Serves what is waiting.
    void serve(Answer answer) {
        for(;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if(c < 0)
                break;
            if(answer == Answer::Refuse) {
                ::close(c);
                continue;
            }
            // An accepted socket does not inherit the listener's non-blocking mode on Linux, so it
            // is set again here.
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
            if(answer != Answer::Nothing) {
                // Sent right after accepting, without waiting for the CONNECT; it stays in the
                // client's socket until the client reads.
                const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
                ::send(c, connack, sizeof(connack), MSG_NOSIGNAL);
            }
            open_.push_back({c, {}});
        }
        for(auto it = open_.begin(); it != open_.end();) {
            unsigned char buf[512];
            const ssize_t n = ::recv(it->fd, buf, sizeof(buf), 0);
            // Zero means that the client has closed, and the connection leaves the list. A
            // negative result mostly means that nothing has come yet; the loop then goes on with
            // the bytes it already has.
            if(n == 0) {
                ::close(it->fd);
                it = open_.erase(it);
                continue;
            }
            if(n > 0)
                it->got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            // CONNECT, then SUBSCRIBE: answer the latter's packet id.
            const std::string& g = it->got;
            // A packet's second byte holds the length of what follows its two-byte header: 32
            // there makes a CONNECT of 34 bytes. This holds for packets with fewer than 128 bytes
            // after the header, since longer ones use more length bytes.
            const size_t connect_len = g.size() >= 2 ? 2u + static_cast<uint8_t>(g[1]) : 0;
            // Four bytes of the second packet are needed, its header and the packet id. The type
            // is in the upper half of the first byte. The id goes back in the answer, because the
            // client matches it with its own request.
            if(answer != Answer::Nothing && connect_len > 0 && g.size() >= connect_len + 4 &&
               (static_cast<uint8_t>(g[connect_len]) >> 4) == MQTT_CMD_SUBSCRIBE) {
                const unsigned char suback[] = {0x90,
                                                0x04,
                                                static_cast<unsigned char>(g[connect_len + 2]),
                                                static_cast<unsigned char>(g[connect_len + 3]),
                                                0x00,
                                                0x02};
                // The received bytes are kept from the start, so the same SUBSCRIBE is found again
                // on each later call; the flag keeps it from being answered more than once.
                if(!it->subscribed)
                    ::send(it->fd, suback, sizeof(suback), MSG_NOSIGNAL);
                it->subscribed = true;
                if(answer == Answer::SubscribeThenSilent) {
                    pings_ += count_pings(*it, connect_len);
                    ++it;
                    continue;
                }
                ::close(it->fd);
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
    }
    /** PINGREQs the silent broker got and left unanswered. */
    size_t pings() const {
        return pings_;
    }
    /** Connections the broker still holds open. */
    size_t open() const {
        return open_.size();
    }

  private:
    // One client connection with all it has sent so far; nothing is cut off, and positions in it
    // stay valid.
    struct Open {
        int fd;
        std::string got;
        bool subscribed = false;
        size_t counted = 0; // bytes after the SUBSCRIBE already looked at
    };
    // Two-byte PINGREQs after CONNECT and SUBSCRIBE.
    static size_t count_pings(Open& o, size_t connect_len) {
        const size_t subscribe_len = 2u + static_cast<uint8_t>(o.got[connect_len + 1]);
        size_t at = connect_len + subscribe_len + o.counted;
        size_t n = 0;
        // Waits for both header bytes; a packet of which only one has arrived is left for the next
        // call.
        while(at + 2 <= o.got.size()) {
            n += static_cast<uint8_t>(o.got[at]) == 0xC0 ? 1 : 0;
            at += 2u + static_cast<uint8_t>(o.got[at + 1]);
            o.counted = at - connect_len - subscribe_len;
        }
        return n;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Open> open_;
    size_t pings_ = 0;
};

// From a start at 0 or short of the 32-bit tick's wrap, which the waits
// then cross.
class MqttBackoff : public mivo_test::CoreClockTest,
                    public MqttClientFixture,
                    public testing::WithParamInterface<uint32_t> {
  protected:
    uint32_t start_tick() const override {
        return GetParam();
    }
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    void TearDown() override {
        destroy();
    }
    // Polls until the client has no connection and waits for its timer.
    bool idle() {
        return pump_until([&] {
            fake.serve(Answer::Refuse);
            return client->conn == nullptr && client->reconnect_delay_timer != nullptr;
        });
    }
    FakeBroker fake;
};

TEST_P(MqttBackoff, DelaysDoubleToAMinuteAndASubscriptionResetsThem) {
    build(fake.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(pump_until([&] { return client->connect_attempts == 1; }));
    ASSERT_TRUE(idle());
    // Doubling 32000 would give 64000, so the sixth wait is held at 60000, and the seventh shows
    // that it stays there.
    const uint32_t waits[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    uint32_t attempts = 1;
    for(uint32_t wait : waits) {
        // The attempt must not come one millisecond early and must come with the last one. The few
        // polls in between give an early attempt the chance to show.
        host_kernel_clock_advance(wait - 1);
        for(int i = 0; i < 5; ++i)
            mqtt_client_poll(client, 2);
        EXPECT_EQ(client->connect_attempts, attempts) << "before " << wait;
        host_kernel_clock_advance(1);
        ASSERT_TRUE(pump_until([&] { return client->connect_attempts == attempts + 1; })) << wait;
        ++attempts;
        ASSERT_TRUE(idle());
    }
    // One connection that gets its subscription: the next wait is 2 s again.
    host_kernel_clock_advance(60000);
    // "status 2" comes once the subscription is granted, and that is what resets the delay. A bare
    // connection has not been enough to do so.
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::SubscribeThenDrop);
        return events.has("status 2");
    }));
    // Counts the connection just served: the first, seven in the loop and this one make nine.
    ++attempts;
    ASSERT_TRUE(idle());
    // The field holds the wait after the one now running, which is why it is already 4000 while
    // the timer below fires at 2000.
    EXPECT_EQ(client->reconnect_delay, 4000u); // 2000 armed, doubled
    host_kernel_clock_advance(1999);
    for(int i = 0; i < 5; ++i)
        mqtt_client_poll(client, 2);
    EXPECT_EQ(client->connect_attempts, attempts);
    host_kernel_clock_advance(1);
    ASSERT_TRUE(pump_until([&] { return client->connect_attempts == attempts + 1; }));
}

TEST_P(MqttBackoff, WifiGoingDownEndsTheRetries) {
    build(fake.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(pump_until([&] { return client->connect_attempts == 1; }));
    ASSERT_TRUE(idle());
    set_wifi(WifiStateDisconnected);
    // The pending timer is cancelled, not merely ignored when it fires.
    ASSERT_TRUE(pump_until([&] { return client->reconnect_delay_timer == nullptr; }));
    // Twice the longest back-off wait, so a retry of any step would have come by then.
    host_kernel_clock_advance(120000);
    for(int i = 0; i < 10; ++i)
        mqtt_client_poll(client, 2);
    EXPECT_EQ(client->connect_attempts, 1u);
}

// A connection whose broker stops answering stays open on its own: the
// next ping finds the last one unanswered, the connection closes, and the
// client connects again after the first back-off wait.
TEST_P(MqttBackoff, AnUnansweredPingEndsTheConnectionAndTheClientReconnects) {
    build(fake.url());
    set_wifi(WifiStateConnected);
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::SubscribeThenSilent);
        return events.has("status 2");
    }));
    EXPECT_EQ(client->connect_attempts, 1u);
    // A bounded number of rounds for both sides, used where the test expects that nothing changes.
    auto serve_for = [&](int polls) {
        for(int i = 0; i < polls; ++i) {
            fake.serve(Answer::SubscribeThenSilent);
            mqtt_client_poll(client, 2);
        }
    };
    // Ten minutes at a time: straight from one deadline to the next.
    host_kernel_clock_skip(MQTT_CLIENT_PING_INTERVAL_MS);
    // The first interval ends with a ping, which the broker takes in and leaves unanswered.
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::SubscribeThenSilent);
        return fake.pings() == 1;
    }));
    host_kernel_clock_skip(MQTT_CLIENT_PING_INTERVAL_MS - 1);
    // One millisecond before the second deadline the missing answer has no effect yet: the
    // connection stands and the status is unchanged.
    serve_for(5);
    EXPECT_EQ(client->status, MqttClientStatusConnectedNotLinked);
    EXPECT_NE(client->conn, nullptr);
    host_kernel_clock_advance(1);
    // Waits for both ends: the client has let go of its connection and the broker has seen it
    // close.
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::SubscribeThenSilent);
        return client->conn == nullptr && fake.open() == 0;
    }));
    EXPECT_EQ(fake.pings(), 1u); // the second round closed instead of asking again
    EXPECT_EQ(client->status, MqttClientStatusNotConnected);
    EXPECT_TRUE(events.has("status 1"));
    host_kernel_clock_advance(MQTT_CLIENT_RECONNECT_DELAY_MS - 1);
    serve_for(5);
    EXPECT_EQ(client->connect_attempts, 1u);
    host_kernel_clock_advance(1);
    // The broker behaves on the second connection as on the first, so this shows a complete
    // recovery up to the granted subscription and not only a new attempt.
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::SubscribeThenSilent);
        return client->connect_attempts == 2 &&
               client->status == MqttClientStatusConnectedNotLinked;
    }));
}

// A broker that takes the connection and never sends its CONNACK: the
// connection ends one ping interval after it began, and the client
// connects again after the first back-off wait.
TEST_P(MqttBackoff, AConnectionWithoutAConnackEndsAfterOnePingInterval) {
    build(fake.url());
    set_wifi(WifiStateConnected);
    // Waits until the broker has accepted, so that the clock is moved with a connection that is
    // open but has had no answer.
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::Nothing);
        return client->connect_attempts == 1 && fake.open() == 1;
    }));
    auto serve_for = [&](int polls) {
        for(int i = 0; i < polls; ++i) {
            fake.serve(Answer::Nothing);
            mqtt_client_poll(client, 2);
        }
    };
    host_kernel_clock_skip(MQTT_CLIENT_PING_INTERVAL_MS - 1);
    serve_for(5);
    EXPECT_NE(client->conn, nullptr);
    // The open socket does not count as connected; without the CONNACK the status has not moved
    // from its start.
    EXPECT_EQ(client->status, MqttClientStatusNotConnected);
    host_kernel_clock_advance(1);
    ASSERT_TRUE(pump_until([&] {
        fake.serve(Answer::Nothing);
        return client->conn == nullptr && fake.open() == 0;
    }));
    EXPECT_EQ(fake.pings(), 0u);
    host_kernel_clock_advance(MQTT_CLIENT_RECONNECT_DELAY_MS - 1);
    serve_for(5);
    EXPECT_EQ(client->connect_attempts, 1u);
    host_kernel_clock_advance(1);
    ASSERT_TRUE(pump_until([&] {
        // From here the broker answers again, so the second attempt gets as far as its
        // subscription.
        fake.serve(Answer::SubscribeThenSilent);
        return client->connect_attempts == 2 &&
               client->status == MqttClientStatusConnectedNotLinked;
    }));
}

// The unsigned subtraction gives ticks just below 2^32: 0U - 10000U is 4294957296, ten seconds
// before the wrap. In the doubling test the first two waits add up to 6000, so the third, of 8000,
// crosses it. The last start wraps 300 ms after the first ping interval: in the second interval,
// or in the back-off wait after a missing CONNACK.
INSTANTIATE_TEST_SUITE_P(Starts, MqttBackoff,
                         testing::Values(0U, 0U - 10000U, 0U - MQTT_CLIENT_PING_INTERVAL_MS - 300U),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             // Subtracting again gives the distance to the wrap, so the second
                             // case is named "WrapIn10000".
                             return info.param == 0 ? std::string("AtZero")
                                                    : "WrapIn" + std::to_string(0U - info.param);
                         });

} // namespace
