// The IP stack stand-in: packet buffer chains and raw TCP over kernel
// sockets, as the firmware's callbacks rely on them.
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "network.h"

#include "core/kernel.h"
#include "mivo_core_test.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <ostream>
#include <string>

namespace {

// Checks packet buffer chains first, then raw TCP callbacks with a plain kernel socket as the
// peer. Each buffer case fills a chain with a pattern, copies a range out and strips the front,
// comparing both results with a flat string. The TCP tests share one static record that the
// callbacks write and the test bodies read, guarded by its own mutex. Stack calls from a test run
// on a helper thread that holds the core lock, and the record's mutex is only taken inside that
// lock, not around it. SetUp must finish before a body runs, since it leaves behind an accepted
// connection.
struct CopyCase {
    uint16_t length;
    uint16_t offset;
    uint16_t count;
};

// Gives GoogleTest a readable parameter in failure output, so the third case prints as
// 1530+20of4000.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.offset << "+" << c.count << "of" << c.length;
}

class PbufCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PbufCopy, CopiesAcrossPieces) {
    const CopyCase& c = GetParam();
    pbuf* p = pbuf_alloc(PBUF_RAW, c.length, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tot_len, c.length);
    std::string data;
    for(uint16_t i = 0; i < c.length; ++i)
        data.push_back(static_cast<char>(i * 13));
    ASSERT_EQ(pbuf_take(p, data.data(), c.length), ERR_OK);
    std::string out(c.count, '\0');
    const uint16_t copied = pbuf_copy_partial(p, out.data(), c.count, c.offset);
    // The copy is cut at the end of the chain: offset 3990 with count 50 of 4000 gives 10, and
    // offset 4000 gives 0.
    const size_t expected =
        c.offset >= c.length ? 0 : std::min<size_t>(c.count, c.length - c.offset);
    ASSERT_EQ(copied, expected);
    EXPECT_EQ(out.substr(0, copied), data.substr(std::min<size_t>(c.offset, c.length), copied));
    // The chain is handed over here, so p must not be used again. What remains is owned through
    // rest, which is null once the offset covers the whole length.
    pbuf* rest = pbuf_free_header(p, c.offset);
    if(c.offset < c.length) {
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest->tot_len, c.length - c.offset);
        std::string tail(rest->tot_len, '\0');
        pbuf_copy_partial(rest, tail.data(), rest->tot_len, 0);
        EXPECT_EQ(tail, data.substr(c.offset));
    } else {
        EXPECT_EQ(rest, nullptr);
    }
    pbuf_free(rest);
}

// The range 1530+20 straddles byte 1536, where other cases start exactly. 3990+50 runs past the
// end, and 4000+10 begins at the end, so nothing is copied and no chain remains.
INSTANTIATE_TEST_SUITE_P(Chains, PbufCopy,
                         ::testing::Values(CopyCase{100, 0, 100}, CopyCase{4000, 0, 4000},
                                           CopyCase{4000, 1530, 20}, CopyCase{4000, 1536, 1536},
                                           CopyCase{4000, 3990, 50}, CopyCase{4000, 4000, 10},
                                           CopyCase{3072, 1536, 1536}));

// A listener on a kernel-chosen port and a plain client.
class HostTcp : public mivo_test::CoreTest {
  protected:
    struct State {
        std::mutex mutex;
        std::string received;
        int refusals = 0;         // receive calls still to refuse
        uint32_t outstanding = 0; // delivered, not yet taken back with tcp_recved
        // High-water mark of outstanding, kept so that a brief overshoot of the window is still
        // visible after the data was taken back.
        uint32_t max_outstanding = 0;
        bool take = true; // call tcp_recved at once
        bool closed = false;
        err_t error = ERR_OK;
        uint32_t sent = 0;
        // Set by on_accept and cleared by on_err, after which the connection must not be used.
        tcp_pcb* pcb = nullptr;
    };

    // The callbacks are static and ignore their argument, so they reach the record through this
    // function. It outlives each test, which is why SetUp resets it.
    static State& state() {
        static State s;
        return s;
    }

    // A null buffer means the peer closed its side. Returning ERR_OK takes ownership of the
    // buffer, so that path frees it.
    static err_t on_recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if(p == nullptr) {
            s.closed = true;
            return ERR_OK;
        }
        if(s.refusals > 0) {
            --s.refusals;
            // A refused buffer still belongs to the stack, which offers it again; freeing it here
            // would release it twice.
            return ERR_MEM;
        }
        std::string piece(p->tot_len, '\0');
        pbuf_copy_partial(p, piece.data(), p->tot_len, 0);
        s.received += piece;
        s.outstanding += p->tot_len;
        // Raised before the data is given back below, so the peak also counts pieces that are
        // taken at once.
        s.max_outstanding = std::max(s.max_outstanding, s.outstanding);
        if(s.take) {
            tcp_recved(pcb, p->tot_len);
            s.outstanding -= p->tot_len;
        }
        pbuf_free(p);
        return ERR_OK;
    }

    static err_t on_sent(void*, tcp_pcb*, uint16_t len) {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Added up because one write may be reported in several parts.
        state().sent += len;
        return ERR_OK;
    }

    // By the time lwIP calls this, the connection is already gone, so the pointer is dropped along
    // with recording the reason.
    static void on_err(void*, err_t err) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().error = err;
        state().pcb = nullptr;
    }

    static err_t on_accept(void*, tcp_pcb* pcb, err_t) {
        tcp_recv(pcb, on_recv);
        tcp_sent(pcb, on_sent);
        tcp_err(pcb, on_err);
        // The connection is published only after its callbacks are registered, so a test that sees
        // it non-null can rely on them.
        std::lock_guard<std::mutex> lock(state().mutex);
        state().pcb = pcb;
        return ERR_OK;
    }

    void SetUp() override {
        CoreTest::SetUp();
        // The network is started once per process, by whichever test of this fixture runs first.
        static bool started = false;
        if(!started) {
            started = true;
            mivo_test::run_in_thread([] {
                network_on_system_start();
                return 0;
            });
        }
        {
            // Reset before the new listener exists, so the accept of this test cannot be wiped
            // out.
            std::lock_guard<std::mutex> lock(state().mutex);
            State& s = state();
            s.received.clear();
            s.refusals = 0;
            s.outstanding = s.max_outstanding = s.sent = 0;
            s.take = true;
            s.closed = false;
            s.error = ERR_OK;
            s.pcb = nullptr;
        }
        run_locked([this] {
            listener = tcp_new();
            tcp_bind(listener, IP_ADDR_ANY, 0);
            // Listening returns a different control block and gives up the one passed in, so the
            // pointer has to be replaced.
            listener = tcp_listen_with_backlog(listener, 4);
            tcp_accept(listener, on_accept);
        });
        // Binding to port 0 left the choice to the kernel, so the real number has to be asked for
        // before the client can connect.
        port = host_lwip_bound_port(0);
        ASSERT_NE(port, 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // A receive that gets nothing fails after 20 seconds instead of hanging the run.
        timeval limit{20, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        // The kernel can complete the connect before on_accept has run, so the test waits for the
        // callback as well.
        ASSERT_TRUE(wait_under_lock([] { return state().pcb != nullptr; }));
    }

    void TearDown() override {
        // Negative when SetUp stopped before making the socket or the test has closed it itself.
        if(client >= 0)
            close(client);
        run_locked([this] { tcp_close(listener); });
    }

    // Runs the body on a helper thread with the core lock held. Callers read what the body wrote
    // through references as soon as this returns.
    template <typename F> static void run_locked(F body) {
        mivo_test::run_in_thread([&] {
            LOCK_TCPIP_CORE();
            body();
            UNLOCK_TCPIP_CORE();
            return 0;
        });
    }

    // mivo_test::wait_until, the condition read under the stack's state lock.
    template <typename F> static bool wait_under_lock(F condition) {
        // The condition must not lock the mutex itself, as std::mutex is not recursive.
        return mivo_test::wait_until([&condition] {
            std::lock_guard<std::mutex> lock(state().mutex);
            return condition();
        });
    }

    void send_all(const std::string& data) {
        size_t done = 0;
        while(done < data.size()) {
            // A send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
            // connection into an error return instead of a SIGPIPE.
            const ssize_t n = send(client, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    uint16_t port = 0;
    int client = -1;
    tcp_pcb* listener = nullptr;
};

TEST_F(HostTcp, RefusedDataIsOfferedAgainThenTheClose) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The first three offers get ERR_MEM and the fourth is accepted, so the text must show up
        // once and the counter end at 0.
        state().refusals = 3;
    }
    send_all("abc");
    // Ends only the sending direction, so the close is queued behind data that is still being
    // refused.
    shutdown(client, SHUT_WR);
    ASSERT_TRUE(wait_under_lock([] { return state().closed; }));
    EXPECT_EQ(state().received, "abc");
    EXPECT_EQ(state().refusals, 0);
}

TEST_F(HostTcp, NoMoreThanTheWindowIsDeliveredUntilTaken) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().take = false;
    }
    std::string data;
    for(int i = 0; i < 20000; ++i)
        data.push_back(static_cast<char>('A' + i % 23));
    send_all(data);
    // With nothing taken back, delivery has to stall at exactly TCP_WND. This needs more data than
    // one window, which the 20000 bytes provide.
    ASSERT_TRUE(wait_under_lock([] { return state().outstanding == TCP_WND; }));
    // Reopen the window from another thread under the core lock.
    for(;;) {
        bool done = false;
        run_locked([&] {
            // Core lock first, then the record's mutex, the order to keep wherever both are
            // needed.
            std::lock_guard<std::mutex> lock(state().mutex);
            State& s = state();
            if(s.outstanding > 0) {
                tcp_recved(s.pcb, static_cast<uint16_t>(s.outstanding));
                s.outstanding = 0;
            }
            done = s.received.size() == data.size();
        });
        if(done)
            break;
        mivo_delay_ms(1);
    }
    EXPECT_EQ(state().max_outstanding, static_cast<uint32_t>(TCP_WND));
    EXPECT_EQ(state().received, data);
}

TEST_F(HostTcp, WritesWithinTheSendBufferReachThePeerAndAreReportedSent) {
    std::string data(TCP_SND_BUF, 'x');
    err_t too_much = ERR_OK;
    err_t written = ERR_VAL;
    run_locked([&] {
        tcp_pcb* pcb = state().pcb;
        // One byte above the free space must be refused whole. The full-size write that follows
        // succeeds only if this one used up no space.
        too_much = tcp_write(pcb, data.data(), static_cast<uint16_t>(tcp_sndbuf(pcb) + 1),
                             TCP_WRITE_FLAG_COPY);
        written =
            tcp_write(pcb, data.data(), static_cast<uint16_t>(data.size()), TCP_WRITE_FLAG_COPY);
        tcp_output(pcb);
    });
    EXPECT_EQ(too_much, ERR_MEM);
    EXPECT_EQ(written, ERR_OK);
    std::string got;
    char chunk[4096];
    while(got.size() < data.size()) {
        const ssize_t n = recv(client, chunk, sizeof(chunk), 0);
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, data);
    ASSERT_TRUE(wait_under_lock([&] { return state().sent == data.size(); }));
}

TEST_F(HostTcp, AbortTellsTheOwnerAndResetsThePeer) {
    run_locked([] { tcp_abort(state().pcb); });
    // Read without waiting, because the error callback runs inside tcp_abort.
    EXPECT_EQ(state().error, ERR_ABRT);
    char c;
    const ssize_t n = recv(client, &c, 1, 0);
    // The peer may see either an end of stream or a reset, and both are accepted.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET));
}

TEST_F(HostTcp, PeerResetReachesTheErrorCallback) {
    // Lingering switched on with a zero timeout makes close send a reset instead of an orderly
    // end.
    const linger reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(client);
    // Keeps TearDown from closing the same descriptor number again.
    client = -1;
    // An orderly close also ends the wait, so a wrong outcome fails on the next line rather than
    // by timeout.
    ASSERT_TRUE(wait_under_lock([] { return state().error != ERR_OK || state().closed; }));
    EXPECT_EQ(state().error, ERR_RST);
}

} // namespace
