// The screen stream's heartbeat on the controllable clock: the route, the
// frame thread and the server's manager as the firmware runs them, over a
// stand-in of the GUI, with WebSocket peers on real sockets. The test
// thread plays the server thread: it polls the manager between ticks.
#include "web_server/screen_frame.h"
#include "web_server_i.h"

#include "gui/gui.h"

#include "core/log.h"
#include "core/record.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "network.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The GUI's buffers as the frame thread reads them: blank displays.
struct Gui {
    std::vector<uint8_t> front = std::vector<uint8_t>(72 * 16 * 3);
    std::vector<uint8_t> back = std::vector<uint8_t>(160 * 80);
};

extern "C" {
void gui_lock(Gui*) {}
void gui_unlock(Gui*) {}
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    return display_id == GuiDisplayIdFront ? gui->front.data() : gui->back.data();
}
size_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id) {
    return display_id == GuiDisplayIdFront ? gui->front.size() : gui->back.size();
}
// The IP stack's per-thread set-up has nothing to do over host sockets.
void network_init_current_thread(void) {}
void network_deinit_current_thread(void) {}
}

namespace {

constexpr uint32_t kHeartbeat = 10000;
constexpr uint32_t kFramePeriod = 100;

struct Frame {
    int op;
    std::string data;
};

// A WebSocket client: masked frames out, the server's frames parsed as
// they arrive; it answers pings itself unless told to stay silent.
class Peer {
  public:
    explicit Peer(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        const std::string hs =
            "GET /api/screen/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send_raw(hs);
    }
    ~Peer() {
        if(fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send_frame(int op, const std::string& payload) {
        std::string f;
        f.push_back(static_cast<char>(0x80 | op));
        f.push_back(static_cast<char>(0x80 | payload.size()));
        const char key[4] = {0x31, 0x42, 0x53, 0x64};
        f.append(key, 4);
        for(size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
        send_raw(f);
    }
    void send_text(const std::string& text) {
        send_frame(WEBSOCKET_OP_TEXT, text);
    }

    // Reads what arrived; pings are answered at once when answering.
    void read() {
        char chunk[65536];
        for(;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if(n > 0) {
                in_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed_ = true;
            break;
        }
        if(!upgraded_) {
            const size_t end = in_.find("\r\n\r\n");
            if(end == std::string::npos)
                return;
            EXPECT_EQ(in_.rfind("HTTP/1.1 101 ", 0), 0U) << in_;
            in_.erase(0, end + 4);
            upgraded_ = true;
        }
        while(parse_one()) {
        }
    }

    bool upgraded() const {
        return upgraded_;
    }
    bool closed() const {
        return closed_;
    }
    const std::vector<Frame>& frames() const {
        return frames_;
    }
    bool answer_pings = true;

  private:
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    bool parse_one() {
        if(in_.size() < 2)
            return false;
        const auto b1 = static_cast<uint8_t>(in_[1]);
        size_t len = b1 & 0x7F;
        size_t head = 2;
        if(len == 126) {
            if(in_.size() < 4)
                return false;
            len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
            head = 4;
        }
        if(len == 127) {
            ADD_FAILURE() << "a frame over 64 KiB";
            return false;
        }
        if(in_.size() < head + len)
            return false;
        const int op = static_cast<uint8_t>(in_[0]) & 0x0F;
        frames_.push_back(Frame{op, in_.substr(head, len)});
        in_.erase(0, head + len);
        if(op == WEBSOCKET_OP_PING && answer_pings)
            send_frame(WEBSOCKET_OP_PONG, frames_.back().data);
        return true;
    }

    int fd_ = -1;
    std::string in_;
    bool upgraded_ = false;
    bool closed_ = false;
    std::vector<Frame> frames_;
};

// Frames a span of ticks holds at least: a round takes a period and the
// tick the delay adds.
size_t rounds_in(uint32_t ticks) {
    return ticks / (kFramePeriod + 1) - 1;
}

size_t count(const std::vector<Frame>& frames, int op) {
    size_t n = 0;
    for(const Frame& f : frames)
        n += f.op == op ? 1 : 0;
    return n;
}

const HttpHandler screen_route[] = {
    {.uri = "/api/screen/ws",
     .method = "*",
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_streaming_ws_alloc,
     .ctx_free = http_api_streaming_ws_free,
     .on_request = http_api_streaming_ws_callback},
};

class ScreenStreamHeartbeat : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        mivo_record_create(RECORD_NETWORK, nullptr);
        mivo_record_create(RECORD_GUI, &gui_);
        mg_mgr_init(&mgr_);
        ASSERT_TRUE(mg_wakeup_init(&mgr_));
        http_handler_add_table(&handlers_, screen_route, 1);
        struct mg_connection* l =
            mg_http_listen(&mgr_, "http://127.0.0.1:0", http_event_handler, &handlers_);
        ASSERT_NE(l, nullptr);
        port_ = ntohs(l->loc.port);
    }

    void TearDown() override {
        peers_.clear();
        {
            // The last close stops the frame thread, which sleeps on the clock.
            mivo_test::ClockPump pump;
            EXPECT_TRUE(pump_until([&] { return connections() == 0; }));
        }
        http_handlers_free(&handlers_);
        mg_mgr_free(&mgr_);
        EXPECT_TRUE(mivo_record_destroy(RECORD_GUI));
        EXPECT_TRUE(mivo_record_destroy(RECORD_NETWORK));
        CoreClockTest::TearDown();
    }

    size_t connections() const {
        size_t n = 0;
        for(struct mg_connection* c = mgr_.conns; c != nullptr; c = c->next)
            n += c->is_listening ? 0 : 1;
        return n;
    }

    void read_peers() {
        for(auto& p : peers_)
            p->read();
    }

    // Polls until the condition holds; the limit only ends a broken build.
    bool pump_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(std::chrono::steady_clock::now() < end) {
            read_peers();
            if(done())
                return true;
            mg_mgr_poll(&mgr_, 10);
        }
        return done();
    }

    // A connected stream client (handshake done, no display chosen).
    Peer& connect() {
        peers_.push_back(std::make_unique<Peer>(port_));
        Peer& p = *peers_.back();
        EXPECT_TRUE(pump_until([&] { return p.upgraded(); }));
        return p;
    }

    Peer& connect_on(int display) {
        Peer& p = connect();
        p.send_text("{\"display\":" + std::to_string(display) + "}");
        EXPECT_TRUE(pump_until(
            [&] { return !p.frames().empty() && p.frames().back().data == "Start streaming..."; }));
        return p;
    }

    // The clock moves on; what the ticks woke is served.
    void step(uint32_t ticks) {
        for(uint32_t t = 0; t < ticks; t += kFramePeriod) {
            host_kernel_clock_advance(kFramePeriod);
            // Timers fire at the end of a poll, their wake-ups go out in the next.
            for(int i = 0; i < 3; ++i)
                mg_mgr_poll(&mgr_, 0);
            read_peers();
        }
    }

    // Everything the server sent the peer up to now, since the last sync:
    // a text it answers in any state marks the end.
    std::vector<Frame> sync(Peer& p) {
        const size_t from = synced_[&p];
        p.send_text("{\"display\":5}");
        size_t marker = 0;
        EXPECT_TRUE(pump_until([&] {
            for(size_t i = from; i < p.frames().size(); ++i) {
                if(p.frames()[i].data == "Wrong display value") {
                    marker = i;
                    return true;
                }
            }
            return false;
        }));
        synced_[&p] = marker + 1;
        return std::vector<Frame>(p.frames().begin() + static_cast<long>(from),
                                  p.frames().begin() + static_cast<long>(marker));
    }

    // A pong the server has taken in by the time this returns.
    void pong(Peer& p) {
        p.send_frame(WEBSOCKET_OP_PONG, "");
        sync(p);
    }

    Gui gui_;
    struct mg_mgr mgr_;
    HttpHandlersList handlers_{};
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::map<Peer*, size_t> synced_;
};

TEST_F(ScreenStreamHeartbeat, AClientThatPicksNoDisplayGetsOnlyPingsAndStaysWhileItAnswers) {
    Peer& idle = connect();
    Peer& watcher = connect_on(0);
    for(int period = 1; period <= 3; ++period) {
        step(kHeartbeat - kFramePeriod);
        EXPECT_EQ(sync(idle).size(), 0U) << "period " << period << ": before its ping";
        step(kFramePeriod);
        const std::vector<Frame> got = sync(idle);
        ASSERT_EQ(got.size(), 1U) << "period " << period;
        EXPECT_EQ(got[0].op, WEBSOCKET_OP_PING);
        EXPECT_EQ(got[0].data, "");
        // Frames went out all the while, to the client that watches.
        EXPECT_GE(count(sync(watcher), WEBSOCKET_OP_BINARY), rounds_in(kHeartbeat) - 1)
            << "period " << period;
    }
    EXPECT_FALSE(idle.closed());
    EXPECT_EQ(connections(), 2U);
}

TEST_F(ScreenStreamHeartbeat, FramesPauseWhileAPingIsOutAndASilentClientIsClosedTwentySecondsOn) {
    mivo_test::LogCapture log;
    Peer& client = connect_on(0);
    client.answer_pings = false;
    // A second client, half a period behind, keeps frames flowing.
    step(kHeartbeat / 2);
    Peer& watcher = connect_on(0);
    step(kHeartbeat / 2 - kFramePeriod);
    std::vector<Frame> got = sync(client);
    EXPECT_EQ(count(got, WEBSOCKET_OP_PING), 0U);
    EXPECT_GE(count(got, WEBSOCKET_OP_BINARY), rounds_in(kHeartbeat - kFramePeriod));

    // 10 s: the ping; while it is unanswered no frame reaches the client.
    step(kFramePeriod);
    got = sync(client);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().op, WEBSOCKET_OP_PING);
    EXPECT_EQ(count(got, WEBSOCKET_OP_PING), 1U);
    sync(watcher);
    step(1000);
    got = sync(client);
    EXPECT_EQ(got.size(), 0U) << "frames sent while the ping was out";
    EXPECT_GE(count(sync(watcher), WEBSOCKET_OP_BINARY), rounds_in(1000));

    // The pong makes it Active again: frames resume with the next round.
    pong(client);
    step(2 * kFramePeriod);
    EXPECT_GE(count(sync(client), WEBSOCKET_OP_BINARY), 1U);

    // Silent from now: pinged 10 s after its pong, closed 20 s after it.
    step(kHeartbeat - 3 * kFramePeriod);
    got = sync(client);
    EXPECT_EQ(count(got, WEBSOCKET_OP_PING), 0U);
    EXPECT_GE(count(got, WEBSOCKET_OP_BINARY), rounds_in(kHeartbeat - 3 * kFramePeriod));
    step(kFramePeriod);
    got = sync(client);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().op, WEBSOCKET_OP_PING);
    step(kHeartbeat - kFramePeriod);
    EXPECT_EQ(sync(client).size(), 0U);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(connections(), 2U);
    step(kFramePeriod);
    EXPECT_TRUE(pump_until([&] { return client.closed(); }));
    EXPECT_TRUE(pump_until([&] { return connections() == 1; }));
    EXPECT_NE(log.text().find("did not answer the ping"), std::string::npos);

    // The other client goes on receiving.
    step(2 * kFramePeriod);
    EXPECT_GT(count(sync(watcher), WEBSOCKET_OP_BINARY), 0U);
    EXPECT_FALSE(watcher.closed());
}

} // namespace
