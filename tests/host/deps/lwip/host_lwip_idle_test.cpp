// The stand-in's worker sleeps in poll whatever its descriptors hold: a
// condition poll reports (a socket error, a hang-up) is read or the
// descriptor dropped, so it is not reported again at once, and a descriptor
// added from another thread is waited on from then on. A worker that poll
// keeps returning to never sleeps; the kernel's view of its thread and the
// count of its passes show it.
//
// As root the program runs in a network namespace of its own (taken before
// any thread starts), where a veth pair stands for an interface and its
// link, as the Wi-Fi interface has in the device's network.
#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "network.h"

#include "core/log.h"
#include "mivo_core_test.h"
#include "host_lwip_worker.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

namespace {

bool own_network = false;

// Passes a worker makes to take a condition and go back to sleep; one that
// spins makes thousands before the wait for its sleep gives up.
constexpr uint32_t kFewPasses = 12;

template <typename F> void run_locked(F body) {
    mivo_test::run_in_thread([&] {
        LOCK_TCPIP_CORE();
        body();
        UNLOCK_TCPIP_CORE();
        return 0;
    });
}

// A queued call has run: from then on the worker waits on every descriptor
// the stand-in holds.
void barrier() {
    static std::atomic<int> ran{0};
    const int before = ran.load();
    ASSERT_EQ(tcpip_callback([](void*) { ran.fetch_add(1); }, nullptr), ERR_OK);
    ASSERT_TRUE(mivo_test::wait_until([&] { return ran.load() != before; }));
}

class HostLwipIdle : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static bool started = false;
        if(!started) {
            started = true;
            mivo_test::run_in_thread([] {
                network_on_system_start();
                return 0;
            });
        }
        ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("before the case"));
    }

    // The worker, waiting on all it holds, comes to sleep after a few passes.
    void expect_worker_sleeps(const char* when) {
        const uint32_t before = host_lwip_worker_passes();
        ASSERT_NO_FATAL_FAILURE(barrier());
        ASSERT_TRUE(mivo_test::wait_until(host_lwip_test::worker_asleep_in_poll))
            << when << ": the worker never sleeps, " << host_lwip_worker_passes() - before
            << " passes";
        EXPECT_LE(host_lwip_worker_passes() - before, kFewPasses) << when;
    }
};

/* The link of an interface ---------------------------------------------- */

struct Frames {
    std::mutex mutex;
    int count = 0;
};

Frames& frames() {
    static auto* f = new Frames;
    return *f;
}

err_t count_output(netif*, pbuf*) {
    std::lock_guard<std::mutex> lock(frames().mutex);
    ++frames().count;
    return ERR_OK;
}

err_t link_netif_init(netif* n) {
    n->name[0] = 'Z';
    n->name[1] = 'Q';
    n->mtu = 1005;
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP;
    n->output = etharp_output;
    n->linkoutput = count_output;
    n->hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0x91, 0x70, 0, 0, 9};
    std::memcpy(n->hwaddr, mac, 6);
    return ERR_OK;
}

int run_ip(const char* const* args) {
    const pid_t child = fork();
    if(child == 0) {
        execvp(args[0], const_cast<char* const*>(args));
        _exit(127);
    }
    int status = 0;
    if(child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int frames_seen() {
    std::lock_guard<std::mutex> lock(frames().mutex);
    return frames().count;
}

// A broadcast frame the kernel sends out of ZQ; it comes out of ZQlink,
// where the stand-in's packet socket reads it for the driver.
void send_on_kernel_side(int fd) {
    uint8_t frame[60] = {};
    std::memset(frame, 0xFF, 6);
    frame[6] = 0x02;
    frame[12] = 0x88;
    frame[13] = 0xB5; // a local experimental EtherType
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("ZQ"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    sendto(fd, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Until the kernel has its queue on the link it drops what is sent (it
// attaches it a while after the link is up), so a frame is sent again
// until one reaches the driver.
bool a_frame_reaches_the_driver(int sender) {
    const int seen = frames_seen();
    for(int attempt = 0; attempt < 100; ++attempt) {
        send_on_kernel_side(sender);
        if(mivo_test::wait_until([&] { return frames_seen() > seen; },
                                 std::chrono::milliseconds(200)))
            return true;
    }
    return false;
}

TEST_F(HostLwipIdle, PacketSocketOfALinkThatIsDownIsReadAndKept) {
    if(!own_network)
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    const char* const add[] = {"ip",   "link", "add",  "ZQ",     "type",
                               "veth", "peer", "name", "ZQlink", nullptr};
    if(run_ip(add) != 0)
        GTEST_SKIP() << "no veth pair (ip link add)";
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_test::LogCapture log;
    static netif n;
    // The link is down when the netif is added: its packet socket starts
    // with ENETDOWN pending.
    run_locked([] {
        ASSERT_NE(netif_add(&n, IP4_ADDR_ANY, IP4_ADDR_ANY, IP4_ADDR_ANY, nullptr, link_netif_init,
                            tcpip_input),
                  nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("added with its link down"));
    run_locked([] {
        netif_set_up(&n);
        netif_set_link_up(&n);
    });
    ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("link up"));
    const int sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    EXPECT_TRUE(a_frame_reaches_the_driver(sender))
        << "a frame of the kernel never reached the driver";
    // Every time the link goes down the socket gets ENETDOWN.
    for(int round = 0; round < 2; ++round) {
        run_locked([] { netif_set_link_down(&n); });
        ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("link down"));
        run_locked([] { netif_set_link_up(&n); });
        ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("link up again"));
    }
    // The descriptor was kept: frames flow again once the link is back.
    EXPECT_TRUE(a_frame_reaches_the_driver(sender)) << "no frame after the link came back";
    close(sender);
    const std::string text = log.text();
    size_t lines = 0;
    for(size_t at = text.find("ZQlink"); at != std::string::npos; at = text.find("ZQlink", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << "the link's error is logged once:\n" << text;
    run_locked([] { netif_remove(&n); });
    mivo_log_set_level(MivoLogLevelInfo);
}

/* Connections ------------------------------------------------------------- */

struct ResetCase {
    const char* name;
    bool take;     // the owner takes what it is given (tcp_recved)
    bool refuse;   // the owner refuses every delivery
    size_t amount; // bytes the peer sends before it resets
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

struct Connection {
    std::mutex mutex;
    tcp_pcb* pcb = nullptr;
    bool take = true;
    bool refuse = false;
    size_t delivered = 0;
    size_t offered = 0;
    err_t error = ERR_OK;
};

Connection& connection() {
    static auto* c = new Connection;
    return *c;
}

err_t on_recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    Connection& c = connection();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(p == nullptr)
        return ERR_OK;
    ++c.offered;
    if(c.refuse)
        return ERR_MEM;
    c.delivered += p->tot_len;
    if(c.take)
        tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

void on_err(void*, err_t err) {
    std::lock_guard<std::mutex> lock(connection().mutex);
    connection().error = err;
    connection().pcb = nullptr;
}

err_t on_accept(void*, tcp_pcb* pcb, err_t) {
    tcp_recv(pcb, on_recv);
    tcp_err(pcb, on_err);
    std::lock_guard<std::mutex> lock(connection().mutex);
    connection().pcb = pcb;
    return ERR_OK;
}

class PeerReset : public HostLwipIdle, public ::testing::WithParamInterface<ResetCase> {};

// The peer resets while the owner cannot take more: the reset is no data to
// read, yet poll reports it until it is read.
TEST_P(PeerReset, EndsTheConnectionAndTheWorkerSleeps) {
    const ResetCase& param = GetParam();
    {
        Connection& c = connection();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.pcb = nullptr;
        c.take = param.take;
        c.refuse = param.refuse;
        c.delivered = c.offered = 0;
        c.error = ERR_OK;
    }
    tcp_pcb* listener = nullptr;
    run_locked([&] {
        listener = tcp_new();
        tcp_bind(listener, IP_ADDR_ANY, 0);
        listener = tcp_listen_with_backlog(listener, 4);
        tcp_accept(listener, on_accept);
    });
    const uint16_t port = host_lwip_bound_port(0);
    ASSERT_NE(port, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_TRUE(mivo_test::wait_until([] {
        std::lock_guard<std::mutex> lock(connection().mutex);
        return connection().pcb != nullptr;
    }));
    const std::string data(param.amount, 'x');
    ASSERT_EQ(send(client, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
    // Until the owner can take no more.
    ASSERT_TRUE(mivo_test::wait_until([&] {
        std::lock_guard<std::mutex> lock(connection().mutex);
        return param.refuse ? connection().offered > 0 : connection().delivered == TCP_WND;
    }));
    const linger reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(client);
    EXPECT_TRUE(mivo_test::wait_until([] {
        std::lock_guard<std::mutex> lock(connection().mutex);
        return connection().error != ERR_OK;
    })) << "the owner was never told of the reset";
    EXPECT_EQ(connection().error, ERR_RST);
    ASSERT_NO_FATAL_FAILURE(expect_worker_sleeps("after the reset"));
    run_locked([&] { tcp_close(listener); });
}

INSTANTIATE_TEST_SUITE_P(WhileTheOwnerTakesNoMore, PeerReset,
                         ::testing::Values(ResetCase{"window_closed", false, false, 2 * TCP_WND},
                                           ResetCase{"data_refused", true, true, 100}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                             return std::string(info.param.name);
                         });

/* Descriptors added from another thread --------------------------------- */

struct Datagrams {
    std::atomic<int> count{0};
};

Datagrams& datagrams() {
    static auto* d = new Datagrams;
    return *d;
}

void on_datagram(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
    datagrams().count.fetch_add(1);
    pbuf_free(p);
}

// A free port of loopback (a namespace of its own has nobody else on it).
uint16_t free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

TEST_F(HostLwipIdle, UdpReceiverSetWhileTheWorkerSleepsGetsItsDatagrams) {
    const uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    udp_pcb* pcb = nullptr;
    // From this thread under the core lock, as a service does it.
    run_locked([&] {
        pcb = udp_new();
        ASSERT_NE(pcb, nullptr);
        ip_addr_t loopback{htonl(INADDR_LOOPBACK)};
        ASSERT_EQ(udp_bind(pcb, &loopback, port), ERR_OK);
        udp_recv(pcb, on_datagram, nullptr);
    });
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    close(sender);
    EXPECT_TRUE(mivo_test::wait_until([] { return datagrams().count.load() > 0; }))
        << "the datagram was never read";
    run_locked([&] { udp_remove(pcb); });
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts: every thread shares the namespace.
    own_network = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    if(own_network) {
        // Loopback up; no IPv6, whose router solicitations would wake the
        // worker with frames of their own.
        std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            ioctl(fd, SIOCSIFFLAGS, &ifr);
        }
        close(fd);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
