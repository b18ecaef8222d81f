// The web library stand-in's manager: timers on the controllable clock,
// wake-ups by id, and the HTTP and WebSocket server against real sockets.
#include "mongoose.h"

#include "host_kernel.h"
#include "host_mongoose.h"
#include "mivo_core_test.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Time moves in these tests only through host_kernel_clock_advance, and a timer is seen to fire
// only at the mg_mgr_poll that follows. Callbacks therefore run on the test thread, inside the
// poll, and no test has to sleep.
class MgClock : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        // The base sets up the clock first so that the manager starts on the controlled tick;
        // TearDown goes in the reverse order, so the clock is still there while the manager is
        // freed.
        CoreClockTest::SetUp();
        mg_mgr_init(&mgr);
    }
    void TearDown() override {
        mg_mgr_free(&mgr);
        CoreClockTest::TearDown();
    }
    struct mg_mgr mgr;
};

// The same timers from a start at 0 and from starts short of the 32-bit
// tick's wrap, which the steps then cross.
class MgClockFrom : public MgClock, public ::testing::WithParamInterface<uint32_t> {
  protected:
    // The parameter is the tick at which the clock starts, so every test on this fixture runs once
    // for each start listed under Starts.
    uint32_t start_tick() const override {
        return GetParam();
    }
};

// Three kinds of timer share one manager: a plain repeat, a repeat that also runs at once, and a
// one-shot. Counters are compared after each jump of the clock, so both a missed and an extra
// firing show.
TEST_P(MgClockFrom, TimersFireOnTheCoreTick) {
    int repeat = 0;
    int now_first = 0;
    int once = 0;
    // The lambda captures nothing, so it converts to the plain function pointer that the timer
    // calls want; the counter travels in the argument instead.
    auto count = [](void* arg) { ++*static_cast<int*>(arg); };
    mg_timer_add(&mgr, 100, MG_TIMER_REPEAT, count, &repeat);
    mg_timer_add(&mgr, 500, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, count, &now_first);
    mg_timer_add(&mgr, 250, MG_TIMER_ONCE, count, &once);
    // No time has passed at this poll, which tells the two repeating kinds apart: the run-now
    // timer has fired once, the plain one still waits for its first period.
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(repeat, 0);
    EXPECT_EQ(now_first, 1);
    // The advance is relative to the step before, while the three counters are running totals.
    struct Step {
        uint32_t advance;
        int repeat, now_first, once;
    };
    // The steps end at 99, 100, 250, 500 and 1500 ms. At 99 nothing is due; at 100 the first
    // repeat comes; at 250 the one-shot joins. The last jump of 1000 ms spans ten periods of the
    // 100 ms timer but adds one firing, from 3 to 4: a late poll does not make up for missed
    // periods.
    const Step steps[] = {
        {99, 0, 1, 0}, {1, 1, 1, 0}, {150, 2, 1, 1}, {250, 3, 2, 1}, {1000, 4, 3, 1}};
    for(const Step& s : steps) {
        host_kernel_clock_advance(s.advance);
        mg_mgr_poll(&mgr, 0);
        EXPECT_EQ(repeat, s.repeat) << "after +" << s.advance;
        EXPECT_EQ(now_first, s.now_first) << "after +" << s.advance;
        EXPECT_EQ(once, s.once) << "after +" << s.advance;
    }
    // The one-shot timer freed itself; the two repeating ones remain.
    int timers = 0;
    for(struct mg_timer* t = mgr.timers; t != nullptr; t = t->next)
        ++timers;
    EXPECT_EQ(timers, 2);
}

// A repeating timer of 500 ms over 4 s, and a one-shot of 2 s, both set
// 1000, 300 or 1 ms before the tick wraps (or at 0): each period comes
// once, on time.
TEST_P(MgClockFrom, PeriodsKeepTheirLengthAcrossTheWrap) {
    // The clock moves 1 ms at a time here, so no firing can hide in a jump: the repeat must reach
    // 8 after 4000 ms, and the one-shot must stay at 1 for the whole second half.
    int repeat = 0;
    int once = 0;
    auto count = [](void* arg) { ++*static_cast<int*>(arg); };
    mg_timer_add(&mgr, 500, MG_TIMER_REPEAT, count, &repeat);
    mg_timer_add(&mgr, 2000, MG_TIMER_ONCE, count, &once);
    for(int ms = 1; ms <= 4000; ++ms) {
        host_kernel_clock_advance(1);
        mg_mgr_poll(&mgr, 0);
        // Integer division gives the expected total: 499 / 500 is 0 and 500 / 500 is 1. A firing
        // one millisecond early or late fails at that very step, and the assertion stops the loop
        // there instead of reporting thousands of follow-up failures.
        ASSERT_EQ(repeat, ms / 500) << "at +" << ms << " ms";
        ASSERT_EQ(once, ms >= 2000 ? 1 : 0) << "at +" << ms << " ms";
    }
}

// A start of 0xFFFFFFFF - 299 reaches tick 0 after 300 steps, so a 500 ms period set there ends at
// tick 200, a smaller number than its start. From 0xFFFFFFFF - 999 the second 500 ms period ends
// exactly on tick 0.
INSTANTIATE_TEST_SUITE_P(Starts, MgClockFrom,
                         ::testing::Values(0U, 0xFFFFFFFFU - 299U, 0xFFFFFFFFU - 999U, 0xFFFFFFFFU),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Unsigned subtraction from 0 wraps to the distance from the wrap, so
                             // 0xFFFFFFFF - 299 is named WrapIn300. A start of 0 is named apart,
                             // since the same sum would give a distance of 0.
                             return info.param == 0 ? std::string("AtZero")
                                                    : "WrapIn" + std::to_string(0U - info.param);
                         });

// The timer's memory belongs to the caller here, unlike with mg_timer_add. It fires at 10 and 20
// ms, is taken off the list, and the third period passes without a call, so the count stays at 2.
TEST_F(MgClock, TimersOnAnOwnListAreLeftToTheirOwner) {
    // This lives on the stack, so it has to be off the manager's list before the test returns;
    // TearDown would otherwise meet a pointer into a dead frame.
    struct mg_timer own;
    int fired = 0;
    mg_timer_init(
        &mgr.timers, &own, 10, MG_TIMER_REPEAT, [](void* arg) { ++*static_cast<int*>(arg); },
        &fired);
    host_kernel_clock_advance(10);
    mg_mgr_poll(&mgr, 0);
    host_kernel_clock_advance(10);
    mg_mgr_poll(&mgr, 0);
    mg_timer_free(&mgr.timers, &own);
    host_kernel_clock_advance(10);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(fired, 2);
    // An empty list shows that mg_timer_free unlinked the entry, not merely stopped it.
    EXPECT_EQ(mgr.timers, nullptr);
}

// A listener and client sockets on loopback; the test thread polls.
class MgNet : public mivo_test::CoreTest {
  protected:
    // The wake-up channel has to be set up before a test calls mg_wakeup, and the fatal assertion
    // keeps a test body from running without it.
    void SetUp() override {
        CoreTest::SetUp();
        mg_mgr_init(&mgr);
        ASSERT_TRUE(mg_wakeup_init(&mgr));
    }
    // Descriptors still in the list are closed here. A test that closes one itself must also take
    // it off the list, or the same number would be closed twice, by then perhaps naming another
    // socket.
    void TearDown() override {
        for(int fd : clients)
            ::close(fd);
        mg_mgr_free(&mgr);
    }

    // Port 0 lets the kernel pick a free port, so tests do not collide; the choice is read back
    // from the listener, where it is held in network byte order. The data pointer reaches the
    // handlers as fn_data of the accepted connections. A failed listen records a failure and
    // returns 0.
    uint16_t listen_http(mg_event_handler_t fn, void* data) {
        struct mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", fn, data);
        EXPECT_NE(l, nullptr);
        return l == nullptr ? 0 : ntohs(l->loc.port);
    }

    // The blocking connect returns although the same thread has not polled yet, because the kernel
    // completes a loopback connection into the listener's backlog before the server accepts it.
    int connect_to(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        // Non-blocking mode comes after the connect, which would otherwise return at once with
        // EINPROGRESS. From here on reads must not block: the thread that waits for an answer is
        // also the one that has to poll the server.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
        return fd;
    }

    /** Connects and sends RFC 6455's example handshake; -1 when the head of
     *  the answer does not come. */
    int websocket_handshake(uint16_t port, std::string* reply) {
        const int fd = connect_to(port);
        const std::string hs =
            "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // A short send counts as failure too. In both failure cases the descriptor is already in
        // the clients list, so the caller has nothing to close.
        if(::send(fd, hs.data(), hs.size(), 0) != static_cast<ssize_t>(hs.size()))
            return -1;
        // The reply may be filled beyond the blank line if more bytes have arrived, and it is
        // appended to; callers clear it before they compare frames.
        const bool head = pump_until([&] {
            drain(fd, reply);
            return reply->find("\r\n\r\n") != std::string::npos;
        });
        return head ? fd : -1;
    }

    // Polls until the condition holds; the limit only ends a broken build.
    bool pump_until(const std::function<bool()>& done) {
        // The limit uses the real steady clock, not the controlled tick, so it also ends a wait in
        // which the core's time stands still.
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        // The condition is tested before the first poll and again after each one. Callers rely on
        // this to send or drain inside it, so it may run many times and must tolerate that.
        while(!done()) {
            if(std::chrono::steady_clock::now() > limit)
                return false;
            // The poll waits up to 10 ms for socket activity, which keeps the loop from spinning
            // while nothing arrives.
            mg_mgr_poll(&mgr, 10);
        }
        return true;
    }

    // Reads what arrived; true once the peer closed (or reset: *reset set).
    static bool drain(int fd, std::string* into, bool* reset = nullptr) {
        // Reading goes on until the socket is empty, closed or broken, and what arrives is
        // appended, so a reply split over several polls builds up in the same string.
        char buf[65536];
        for(;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if(n > 0) {
                into->append(buf, static_cast<size_t>(n));
                continue;
            }
            // Zero bytes mean an orderly close. The caller can then take the collected text as
            // complete.
            if(n == 0)
                return true;
            if(errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            // Whatever error is left after the would-block cases is reported as a reset, for
            // callers that passed a place for it.
            if(reset != nullptr)
                *reset = true;
            return true;
        }
    }

    // The listener sits on the same list and is skipped, so 0 means that the server has let go of
    // all its accepted connections.
    size_t connections() const {
        size_t n = 0;
        for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next)
            if(!c->is_listening)
                ++n;
        return n;
    }

    struct mg_mgr mgr;
    // Client descriptors the fixture still has to close.
    std::vector<int> clients;
};

// What a handler saw, in order, as short strings such as "hdrs /x" or "msg abcde", so that one
// comparison checks kind, content, order and count together.
struct Seen {
    std::vector<std::string> events;
    // Makes the recording handler answer 403 as soon as the head is in, without waiting for the
    // body.
    bool refuse_at_head = false;
};

// The record is touched only for the head, message and wake-up events. Keep it so: TearDown frees
// the manager after a test's local Seen is gone, and an event raised then still carries the old
// pointer.
void recording_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* seen = static_cast<Seen*>(c->fn_data);
    if(ev == MG_EV_HTTP_HDRS) {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        // The parsed parts are a pointer and a length into the received bytes, not terminated
        // strings, so the length has to be passed on.
        seen->events.push_back("hdrs " + std::string(hm->uri.buf, hm->uri.len));
        if(seen->refuse_at_head) {
            // The order matters. The reply is queued first; then the head is removed from the
            // receive buffer, after which the pointers in hm no longer hold; clearing pfn keeps
            // the HTTP parser off the body bytes still to come; draining lets the queued reply go
            // out before the close.
            mg_http_reply(c, 403, "", "{\"error\":\"Forbidden\"}\n");
            mg_iobuf_del(&c->recv, 0, hm->head.len);
            c->pfn = nullptr;
            c->is_draining = 1;
        }
    } else if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        seen->events.push_back("msg " + std::string(hm->body.buf, hm->body.len));
        // The reply always has the same three-byte body and one extra header, so tests can compare
        // the answer byte for byte.
        mg_http_reply(c, 200, "X-A: 1\r\n", "%s", "ok\n");
    } else if(ev == MG_EV_WAKEUP) {
        auto* data = static_cast<struct mg_str*>(ev_data);
        seen->events.push_back("wakeup " + std::string(data->buf, data->len));
    }
}

TEST_F(MgNet, HeadEventComesOnceBeforeTheCompleteRequest) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    const int fd = connect_to(port);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Nothing but the head has been sent at this point, so an event now proves that the head is
    // reported without waiting for the five body bytes.
    ASSERT_TRUE(pump_until([&] { return !seen.events.empty(); }));
    // The body in two pieces: the head event is not repeated.
    ASSERT_EQ(::send(fd, "ab", 2, 0), 2);
    // This poll gives the server a look at the incomplete body "ab" before the rest is sent, which
    // is when a repeated head event would show.
    mg_mgr_poll(&mgr, 10);
    ASSERT_EQ(::send(fd, "cde", 3, 0), 3);
    std::string reply;
    ASSERT_TRUE(pump_until([&] {
        drain(fd, &reply);
        return reply.find("ok\n") != std::string::npos;
    }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"hdrs /x", "msg abcde"}));
    // The extra header stands before Content-Length, and the length of 3 counts the line feed of
    // "ok\n".
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nok\n");
}

TEST_F(MgNet, PipelinedRequestsAreAnsweredInOrder) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    const int fd = connect_to(port);
    // Both requests go out in one write, so the server has to find where the first ends. The first
    // has no body and gives an empty "msg "; the Z after the second head is its one declared byte.
    const std::string two = "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nZ";
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    // Two events for each request make four; the second pair comes from bytes already buffered
    // when the first request was answered.
    ASSERT_TRUE(pump_until([&] { return seen.events.size() == 4; }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"hdrs /a", "msg ", "hdrs /b", "msg Z"}));
}

TEST_F(MgNet, ARefusalAtTheHeadReachesTheClientBeforeTheClose) {
    // The client sends a large body it was told nothing about; a plain
    // close with those bytes unread would reset the connection and could
    // destroy the reply in flight.
    Seen seen;
    seen.refuse_at_head = true;
    const uint16_t port = listen_http(recording_handler, &seen);
    const int fd = connect_to(port);
    // One MiB is sent piece by piece from the non-blocking socket, with the server polled in
    // between by the same thread.
    const size_t body = 1 << 20;
    std::string request =
        "POST /bkp HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    request.append(body, 'x');
    size_t sent = 0;
    std::string reply;
    bool reset = false;
    bool closed = false;
    ASSERT_TRUE(pump_until([&] {
        if(sent < request.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // signal that would end the test program. A failed or partial send leaves the rest for
            // the next round.
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if(n > 0)
                sent += static_cast<size_t>(n);
        }
        // Once the close has been seen, the short circuit keeps the socket from being read again,
        // so a later error cannot change the reset flag.
        closed = closed || drain(fd, &reply, &reset);
        // Both halves are needed: the server has to take in the whole body even though it has
        // already refused it, and then close.
        return closed && sent == request.size();
    })) << sent
        << " " << closed << " " << reset << " " << reply;
    EXPECT_FALSE(reset);
    // The length of 22 is the 21 characters of the JSON object plus its line feed.
    EXPECT_EQ(reply,
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 22\r\n\r\n{\"error\":\"Forbidden\"}\n");
    // No message event may follow, since the body was discarded without being parsed.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"hdrs /bkp"}));
    EXPECT_TRUE(pump_until([&] { return connections() == 0; }));
}

// One chunked body as it goes over the wire and as the handler should get it. The label also
// becomes the test's name, so it may hold only letters, digits and underscores.
struct ChunkedCase {
    const char* label;
    const char* body; // after a chunked head, before a pipelined GET
    const char* joined;
};

// GoogleTest finds this overload through the type's namespace and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const ChunkedCase& c, std::ostream* os) {
    *os << c.label;
}

class MgNetChunked : public MgNet, public ::testing::WithParamInterface<ChunkedCase> {};

TEST_P(MgNetChunked, TheBodyArrivesJoinedAndTheNextRequestFollows) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    const int fd = connect_to(port);
    // The follow-up GET stands directly behind the body. It is recognised only if the parser
    // consumes the chunks, the trailer and the last blank line exactly.
    const std::string request =
        std::string("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + GetParam().body +
        "GET /next HTTP/1.1\r\n\r\n";
    // Byte by byte: no piece of the body is taken for a request of its own.
    for(char ch : request) {
        // Polling after each byte lets the parser run on bodies cut inside a size line, a line end
        // or the data, where it has to wait for more.
        ASSERT_EQ(::send(fd, &ch, 1, 0), 1);
        mg_mgr_poll(&mgr, 0);
    }
    // At least four, not exactly four: a surplus event then shows up in the comparison below
    // instead of as a timeout.
    ASSERT_TRUE(pump_until([&] { return seen.events.size() >= 4; }));
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"hdrs /c", std::string("msg ") + GetParam().joined,
                                        "hdrs /next", "msg "}));
}

// Sizes are hexadecimal, so "A" announces ten bytes, and the text after the semicolon is skipped.
// Three chunks of 3, 2 and 1 bytes join to "abcdef". A trailer line does not become part of the
// body, and bare line feeds are accepted as line ends.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MgNetChunked,
    ::testing::Values(ChunkedCase{"one_chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
                      ChunkedCase{"several_chunks", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n",
                                  "abcdef"},
                      ChunkedCase{"upper_hex_and_extension",
                                  "A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
                      ChunkedCase{"trailer", "2\r\nhi\r\n0\r\nX-Check: 1\r\n\r\n", "hi"},
                      ChunkedCase{"bare_line_feeds", "2\nhi\n0\n\n", "hi"},
                      ChunkedCase{"no_data", "0\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<ChunkedCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(MgNet, MalformedChunksGetAnErrorAndTheConnectionEnds) {
    // The first has no hexadecimal size. The second has an X where the line end after its two data
    // bytes belongs. The third announces 0x123456789 bytes, more than 32 bits can hold, and must
    // be refused on its size line alone, as no data follows.
    const char* bodies[] = {"zz\r\n", "2\r\nhiX0\r\n\r\n", "123456789\r\n"};
    for(const char* body : bodies) {
        Seen seen;
        const uint16_t port = listen_http(recording_handler, &seen);
        const int fd = connect_to(port);
        const std::string request =
            std::string("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::string reply;
        // Waiting for the close, not for some text, proves that the connection ends and that the
        // reply is complete.
        ASSERT_TRUE(pump_until([&] { return drain(fd, &reply); })) << body;
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request") << body;
        // The head was well formed, so its event has already come; the broken body must not lead
        // to a message event.
        EXPECT_EQ(seen.events, (std::vector<std::string>{"hdrs /c"})) << body;
    }
    EXPECT_TRUE(pump_until([&] { return connections() == 0; }));
}

// A request whose head is refused, and the first line of the expected answer; the rest of the
// answer is left open.
struct BadCase {
    const char* request;
    const char* status_line;
};

class MgNetBad : public MgNet, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MgNetBad, MalformedHeadsGetAnErrorAndTheConnectionEnds) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    const int fd = connect_to(port);
    std::string request = GetParam().request;
    // The word is a marker, replaced by a head with one header value of 20000 bytes and no blank
    // line. The server must answer on size alone, since the end of the head never comes.
    if(request == "huge")
        request = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a');
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    ASSERT_TRUE(pump_until([&] { return drain(fd, &reply); }));
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), GetParam().status_line);
    // Unlike with a broken chunked body, not even the head event may reach the handler.
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(pump_until([&] { return connections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MgNetBad,
    ::testing::Values(BadCase{"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                      BadCase{"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                      BadCase{"huge", "HTTP/1.1 431 Request Header Fields Too Large"}),
    mivo_test::CaseIndexName());

TEST_F(MgNet, WakeupsReachTheirConnectionAndAreDroppedOnceItIsGone) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    connect_to(port);
    // The connection gets its id when the server accepts it, so the test has to wait for that
    // before it can look one up.
    ASSERT_TRUE(pump_until([&] { return connections() == 1; }));
    unsigned long id = 0;
    for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next)
        if(!c->is_listening)
            id = c->id;
    // Posted from another thread, many more than a pipe holds: never blocks.
    std::thread poster([&] {
        // The thread is joined before the next poll, so nobody empties the queue while it posts.
        // An mg_wakeup that waited for room would hang the test here.
        for(int i = 0; i < 20000; ++i)
            mg_wakeup(&mgr, id, "x", 1);
        // This text marks the end. Wake-ups keep their order, so once it is the newest event, all
        // those posted before it have been delivered.
        mg_wakeup(&mgr, id, "last", 4);
        // No connection has this id; the message must vanish without reaching the one that is
        // open.
        mg_wakeup(&mgr, id + 1000, "nobody", 6);
    });
    poster.join();
    ASSERT_TRUE(
        pump_until([&] { return !seen.events.empty() && seen.events.back() == "wakeup last"; }));
    // 20000 single letters plus "last"; one more would mean that the message to the unknown id was
    // delivered.
    EXPECT_EQ(seen.events.size(), 20001u);
    ::close(clients.back());
    // Taken off the list because it has just been closed by hand.
    clients.pop_back();
    ASSERT_TRUE(pump_until([&] { return connections() == 0; }));
    // The id was valid a moment ago. The wake-up is now for a connection that is gone, and after
    // another poll the newest event must still be "last".
    mg_wakeup(&mgr, id, "late", 4);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(seen.events.back(), "wakeup last");
}

// WebSocket: upgraded inside the complete-request event; data and control
// frames reach the handler, pings are answered.
void ws_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* seen = static_cast<Seen*>(c->fn_data);
    if(ev == MG_EV_HTTP_MSG) {
        // The upgrade answers the request itself, so no HTTP reply may be sent as well; further
        // input then arrives as WebSocket events.
        mg_ws_upgrade(c, static_cast<struct mg_http_message*>(ev_data), nullptr);
    } else if(ev == MG_EV_WS_OPEN) {
        seen->events.push_back("open");
    } else if(ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
        auto* wm = static_cast<struct mg_ws_message*>(ev_data);
        // The low four bits of the flags are the frame's opcode: 1 is text, 2 binary, 8 close, 9
        // ping and 10 pong. A text frame thus becomes "msg 1 ..." and a ping "ctl 9 ...".
        seen->events.push_back((ev == MG_EV_WS_MSG ? "msg " : "ctl ") +
                               std::to_string(wm->flags & 0x0f) + " " +
                               std::string(wm->data.buf, wm->data.len));
        // Data frames alone are echoed, always as text, even if they came as binary. Control
        // frames are just recorded, which is how a test can tell that a pong to a ping came from
        // the library.
        if(ev == MG_EV_WS_MSG)
            mg_ws_send(c, wm->data.buf, wm->data.len, WEBSOCKET_OP_TEXT);
    }
}

// Builds one unfragmented client frame: the final bit with the opcode, the length, the masking key
// and the masked payload. The payload may be at most 65535 bytes, as the 64-bit length form is not
// built.
std::string client_frame(int op, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | op));
    // Up to 125 the length fits the seven bits beside the mask bit. Above that, 126 announces a
    // 16-bit length, high byte first: 300 becomes 0x01 0x2C.
    if(payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    // RFC 6455 requires clients to mask, by XOR with the four key bytes in turn. A "p", 0x70, at
    // position 0 goes out as 0x61.
    for(size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

TEST_F(MgNet, WebSocketFramesBothWays) {
    Seen seen;
    const uint16_t port = listen_http(ws_handler, &seen);
    std::string reply;
    const int fd = websocket_handshake(port, &reply);
    ASSERT_GE(fd, 0);
    // The accept key of RFC 6455's example handshake.
    EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    // Drops the handshake answer, so that what follows can be compared as frames alone.
    reply.clear();
    // Both frames leave in one write, so the server has to split them by their lengths.
    const std::string frames =
        client_frame(WEBSOCKET_OP_TEXT, "{\"ok\":1}") + client_frame(WEBSOCKET_OP_PING, "p");
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), 0), static_cast<ssize_t>(frames.size()));
    // Server frames are not masked: 0x81 is a final text frame, followed by the length 8 and the
    // plain text. In the same way 0x8a is a final pong.
    const std::string echo = std::string("\x81\x08", 2) + "{\"ok\":1}";
    const std::string pong = std::string("\x8a\x01", 2) + "p";
    ASSERT_TRUE(pump_until([&] {
        drain(fd, &reply);
        return reply.size() >= echo.size() + pong.size();
    }));
    EXPECT_EQ(reply, echo + pong);
    // The ping is reported to the handler as well as answered.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"open", "msg 1 {\"ok\":1}", "ctl 9 p"}));
    // The payload is the close code 1000, normal closure, high byte first.
    const std::string close = client_frame(WEBSOCKET_OP_CLOSE, std::string("\x03\xe8", 2));
    ASSERT_EQ(::send(fd, close.data(), close.size(), 0), static_cast<ssize_t>(close.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(pump_until([&] { return connections() == 0; }));
}

TEST_F(MgNet, BinaryFramesAndPongsFromTheClientReachTheRoute) {
    Seen seen;
    const uint16_t port = listen_http(ws_handler, &seen);
    std::string reply;
    const int fd = websocket_handshake(port, &reply);
    ASSERT_GE(fd, 0);
    // A match at position 0 means that the answer starts with the status 101.
    ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0U);
    reply.clear();
    // Every byte value, and a frame past the 7-bit length; then pongs with
    // and without a payload, all in one write.
    std::string bytes;
    // The bytes run from 0 to 255 and then again from 0 to 43, so NUL, line ends and high values
    // are all included, and 300 bytes need the 16-bit length.
    for(int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<char>(i & 0xFF));
    // The length of 3 is given because the text starts with a NUL, at which a plain C string would
    // end.
    const std::string frames = client_frame(WEBSOCKET_OP_BINARY, std::string("\x00\xff\x0a", 3)) +
                               client_frame(WEBSOCKET_OP_BINARY, bytes) +
                               client_frame(WEBSOCKET_OP_PONG, "") +
                               client_frame(WEBSOCKET_OP_PONG, "p1");
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), 0), static_cast<ssize_t>(frames.size()));
    // One open, two data frames and two pongs.
    ASSERT_TRUE(pump_until([&] { return seen.events.size() == 5; }));
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"open", "msg 2 " + std::string("\x00\xff\x0a", 3),
                                        "msg 2 " + bytes, "ctl 10 ", "ctl 10 p1"}));
    // A pong is not answered: only the two echoes come back.
    ASSERT_TRUE(pump_until([&] {
        drain(fd, &reply);
        // The echoes are 2 header bytes with 3 of data and 4 header bytes with 300 of data, 309 in
        // all.
        return reply.size() >= 2 + 3 + 4 + 300;
    }));
    // One more poll gives an unwanted answer to the pongs time to arrive before the exact size is
    // checked.
    mg_mgr_poll(&mgr, 10);
    drain(fd, &reply);
    EXPECT_EQ(reply.size(), 2U + 3U + 4U + 300U);
}

// Files served through a file-system table: an in-memory one here.
std::map<std::string, std::string>& files() {
    // The table lives as long as the process, so entries from one test are still there in the
    // next.
    static std::map<std::string, std::string> f;
    return f;
}

// An open file: a copy of the content taken at the open, so later changes to the table do not
// reach a reader, and the position of the next read.
struct MemFile {
    std::string data;
    size_t pos;
};

// The members are filled by position, so their order must match that of struct mg_fs. The
// functions present answer what a path is and open, close and read files; the null entries have
// nothing behind them, so this table serves only code that reads files by name.
struct mg_fs mem_fs = {
    [](const char* path, size_t* size, time_t* mtime) -> int {
        const std::string p(path);
        // An exact key is a file, and its size is reported along with the flag.
        if(files().count(p)) {
            *size = files()[p].size();
            return MG_FS_READ;
        }
        // Directories are not stored. A path is one if some key lies below it: "/www/a" because of
        // "/www/a/b.css", and "/www/" because the slash is already there.
        for(const auto& [name, data] : files())
            if(name.rfind(p + "/", 0) == 0 ||
               (name.rfind(p, 0) == 0 && !p.empty() && p.back() == '/'))
                return MG_FS_READ | MG_FS_DIR;
        return 0;
    },
    nullptr,
    [](const char* path, int flags) -> void* {
        if(!files().count(path))
            return nullptr;
        // Ownership goes to the caller as a plain pointer; the close function below deletes it.
        return new MemFile{files()[path], 0};
    },
    [](void* fd) { delete static_cast<MemFile*>(fd); },
    [](void* fd, void* buf, size_t len) -> size_t {
        auto* f = static_cast<MemFile*>(fd);
        // The count is cut to what is left, so the position never passes the end and a read at the
        // end returns 0.
        const size_t n = std::min(len, f->data.size() - f->pos);
        std::memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void dir_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_HTTP_MSG)
        return;
    // Zeroed first, so that the options not set below stay empty.
    struct mg_http_serve_opts opts = {};
    opts.root_dir = "/www/";
    opts.extra_headers = "X-E: 1\r\n";
    // With this table the root directory names keys in the map, and nothing is read from the disk.
    opts.fs = &mem_fs;
    mg_http_serve_dir(c, static_cast<struct mg_http_message*>(ev_data), &opts);
}

struct ServeCase {
    const char* uri;
    const char* expected;
};

class MgNetServe : public MgNet, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(MgNetServe, ServesFilesAndIndexesOrNotFound) {
    files()["/www/index.html"] = "<p>hi</p>";
    files()["/www/a/b.css"] = "b{}";
    // This entry lies outside the root. Its content must not appear in an answer, whichever way
    // the URI tries to climb to it.
    files()["/secret"] = "no";
    const uint16_t port = listen_http(dir_handler, nullptr);
    const int fd = connect_to(port);
    const std::string request = std::string("GET ") + GetParam().uri + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    const std::string expected = GetParam().expected;
    ASSERT_TRUE(pump_until([&] {
        drain(fd, &reply);
        // Waiting for the expected length is enough, since any difference in the text, or surplus
        // already read, fails the comparison below.
        return reply.size() >= expected.size();
    }));
    EXPECT_EQ(reply, expected);
}

// "/" is a directory and yields its index file of 9 bytes. The last case hides the two dots as
// %2e%2e, so the path has to be checked after decoding; like the plain form it gives 400, not 404.
INSTANTIATE_TEST_SUITE_P(
    Uris, MgNetServe,
    ::testing::Values(
        ServeCase{"/", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-E: "
                       "1\r\nContent-Length: 9\r\n\r\n<p>hi</p>"},
        ServeCase{"/a/b.css", "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nX-E: "
                              "1\r\nContent-Length: 3\r\n\r\nb{}"},
        ServeCase{"/missing",
                  "HTTP/1.1 404 Not Found\r\nX-E: 1\r\nContent-Length: 10\r\n\r\nNot found\n"},
        ServeCase{"/../secret",
                  "HTTP/1.1 400 Bad Request\r\nX-E: 1\r\nContent-Length: 12\r\n\r\nInvalid URI\n"},
        ServeCase{"/%2e%2e/secret",
                  "HTTP/1.1 400 Bad Request\r\nX-E: 1\r\nContent-Length: 12\r\n\r\nInvalid URI\n"}),
    mivo_test::CaseIndexName());

// Ten rounds of a hundred connections that send nothing. Each round must start from zero again, so
// an entry left behind would show in the next count.
TEST_F(MgNet, AThousandDroppedConnectionsLeaveNothingBehind) {
    Seen seen;
    const uint16_t port = listen_http(recording_handler, &seen);
    for(int round = 0; round < 10; ++round) {
        for(int i = 0; i < 100; ++i)
            connect_to(port);
        ASSERT_TRUE(pump_until([&] { return connections() == 100; }));
        // The library's own counter must agree with a walk over the list, both when full and when
        // empty.
        EXPECT_EQ(host_mongoose_accepted_connections(), 100U);
        for(int fd : clients)
            ::close(fd);
        // These are closed already; left in the list, they would be closed again in the next round
        // or in TearDown.
        clients.clear();
        ASSERT_TRUE(pump_until([&] { return connections() == 0; }));
        EXPECT_EQ(host_mongoose_accepted_connections(), 0U);
    }
    EXPECT_TRUE(seen.events.empty());
}

// A peer whose message the handler cannot take yet, on a plain TCP
// connection: the bytes wait in the receive buffer.
struct Held {
    // The receive buffer's length at the latest read event. The handler never removes anything, so
    // this is also the total received so far.
    size_t buffered = 0;
    std::string error;
    bool closed = false;
};

void holding_handler(struct mg_connection* c, int ev, void* ev_data) {
    auto* held = static_cast<Held*>(c->fn_data);
    // The listener carries the same data pointer and must not write into the record. The null case
    // is for connections that the test has detached before it ends.
    if(held == nullptr || c->is_listening)
        return;
    if(ev == MG_EV_READ)
        held->buffered = c->recv.len;
    else if(ev == MG_EV_ERROR)
        held->error = static_cast<const char*>(ev_data);
    else if(ev == MG_EV_CLOSE)
        held->closed = true;
}

// How many bytes the client offers, and whether the server is expected to end the connection over
// them.
struct LimitCase {
    const char* name;
    size_t bytes;
    bool closes;
};

class MgNetReceiveLimit : public MgNet, public ::testing::WithParamInterface<LimitCase> {};

// Up to the 256 KiB limit the bytes wait for the handler; past it the
// connection ends with an error event and its close, which the peer sees,
// instead of staying unread for good.
TEST_P(MgNetReceiveLimit, AMessageThatOutgrowsTheLimitEndsTheConnection) {
    const LimitCase& lc = GetParam();
    Held held;
    // A plain TCP listener has no protocol parser, so nothing takes bytes out of the receive
    // buffer.
    struct mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", holding_handler, &held);
    ASSERT_NE(l, nullptr);
    const int fd = connect_to(ntohs(l->loc.port));
    const std::string data(lc.bytes, 'm');
    size_t sent = 0;
    std::string answer;
    bool peer_closed = false;
    ASSERT_TRUE(pump_until([&] {
        // Sends until the kernel's buffers are full, then lets the poll make room. Past the limit
        // the server closes and further sends fail, so the whole text may never be sent.
        while(sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if(n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        peer_closed = peer_closed || drain(fd, &answer);
        // The end differs by case: past the limit both sides must see the close, the handler by
        // its event and the client by its socket; otherwise all bytes must be waiting in the
        // buffer.
        return lc.closes ? held.closed && peer_closed : held.buffered == lc.bytes;
    }));
    if(lc.closes) {
        EXPECT_NE(held.error.find("receive limit of 262144 bytes reached"), std::string::npos)
            << held.error;
        // Even past the limit, no read event may have shown a buffer above it.
        EXPECT_LE(held.buffered, MG_MAX_RECV_SIZE);
    } else {
        // A full buffer must not end the connection by itself. Twenty more polls give a wrong
        // close time to happen.
        for(int i = 0; i < 20; ++i)
            mg_mgr_poll(&mgr, 1);
        EXPECT_EQ(held.error, "");
        EXPECT_FALSE(held.closed);
        EXPECT_EQ(connections(), 1U);
    }
    EXPECT_EQ(answer, "");
    // The manager outlives `held`: its closes at the end find no handler data.
    for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next)
        c->fn_data = nullptr;
}

// The two middle cases lie one byte apart: 262144 bytes still wait, 262145 end the connection.
INSTANTIATE_TEST_SUITE_P(Sizes, MgNetReceiveLimit,
                         ::testing::Values(LimitCase{"Small", 1000, false},
                                           LimitCase{"UpToTheLimit", MG_MAX_RECV_SIZE, false},
                                           LimitCase{"PastTheLimit", MG_MAX_RECV_SIZE + 1, true},
                                           LimitCase{"FarPastTheLimit", 300000, true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
