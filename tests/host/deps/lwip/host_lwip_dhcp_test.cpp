// The stand-in's DHCP client on a netif with no kernel side: its frames
// leave through the driver's linkoutput, the server's come in through
// tcpip_input, as on the device.
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "network.h"

#include "host_lwip_worker.h"
#include "mivo_core_test.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a DHCP client through a full lease, rejected answers and a resend, with the test playing
// both the network driver and the server. Frames the client sends land in captured(), frame()
// waits for one by index, answer() builds a reply from it and feed() passes that to the stack.
// Stack state is touched under the core lock through run_locked, while the captured data has a
// mutex of its own. The captured list is never cleared, so indices carry on from one test to the
// next.
constexpr uint8_t kMac[6] = {0x02, 0x91, 0x70, 0, 0, 7};

struct Captured {
    std::mutex mutex;
    std::vector<Bytes> frames;
    // Number of pbufs in each frame's chain, under the same index as frames.
    std::vector<uint16_t> pieces;
    int status_calls = 0;
};

Captured& captured() {
    // Never destroyed, so the stack's thread can still report a frame while the process exits.
    static auto* c = new Captured;
    return *c;
}

err_t capture_output(netif*, pbuf* p) {
    // The pbuf starts with ETH_PAD_SIZE bytes of padding. They are dropped so that offsets in a
    // stored frame count from the destination MAC.
    Bytes frame(p->tot_len - ETH_PAD_SIZE);
    pbuf_copy_partial(p, frame.data(), static_cast<uint16_t>(frame.size()), ETH_PAD_SIZE);
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().frames.push_back(frame);
    captured().pieces.push_back(pbuf_clen(p));
    return ERR_OK;
}

err_t test_netif_init(netif* n) {
    n->name[0] = 'Z';
    n->name[1] = 'Z';
    n->mtu = 1005;
    // Neither up nor link-up is set here; the tests raise both before they start DHCP.
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP;
    n->output = etharp_output;
    n->linkoutput = capture_output;
    n->hwaddr_len = 6;
    std::memcpy(n->hwaddr, kMac, 6);
    return ERR_OK;
}

void on_status(netif*) {
    std::lock_guard<std::mutex> lock(captured().mutex);
    ++captured().status_calls;
}

template <typename F> void run_locked(F body) {
    mivo_test::run_in_thread([&] {
        LOCK_TCPIP_CORE();
        // A failed ASSERT in body returns from body alone, so the unlock still runs and the
        // calling test carries on.
        body();
        UNLOCK_TCPIP_CORE();
        return 0;
    });
}

// A frame of the given index once it was sent (empty after a generous wait).
Bytes frame(size_t index) {
    if(mivo_test::wait_until([index] {
           std::lock_guard<std::mutex> lock(captured().mutex);
           return captured().frames.size() > index;
       })) {
        // Locking a second time is fine because frames are only ever appended: an index once
        // present stays valid. A copy is returned since a later append may move the vector's
        // storage.
        std::lock_guard<std::mutex> lock(captured().mutex);
        return captured().frames[index];
    }
    return {};
}

// The value of a DHCP option of a frame the client sent.
Bytes option(const Bytes& f, uint8_t code) {
    // Ethernet, IP and UDP headers, then 240 bytes of BOOTP that end with the magic cookie:
    // options start at 282.
    size_t at = 14 + 20 + 8 + 240;
    while(at + 1 < f.size() && f[at] != 255) {
        if(f[at] == code)
            return Bytes(f.begin() + at + 2, f.begin() + at + 2 + f[at + 1]);
        // Skips code, length and value: 53, 1, 1 moves on by three bytes.
        at += 2 + f[at + 1];
    }
    return {};
}

// A server's answer to the client's transaction.
Bytes answer(const Bytes& request, uint8_t type, uint8_t last, const Bytes& extra = {},
             bool cookie = true) {
    // Whatever is not set below stays 0, including the IP and UDP lengths and checksums and the
    // high bytes of both ports.
    Bytes f(14 + 20 + 8 + 240, 0);
    std::memset(f.data(), 0xFF, 6);
    f[12] = 0x08;
    // IPv4 with a header of five 32-bit words, which is the 20 bytes the offsets assume.
    f[14] = 0x45;
    f[14 + 9] = 17;
    f[14 + 20 + 1] = 67;
    f[14 + 20 + 3] = 68;
    uint8_t* bootp = f.data() + 42;
    bootp[0] = 2;
    std::memcpy(bootp + 4, request.data() + 42 + 4, 4); // xid
    const uint8_t yiaddr[4] = {192, 168, 9, last};
    std::memcpy(bootp + 16, yiaddr, 4);
    std::memcpy(bootp + 28, kMac, 6);
    if(cookie) {
        const uint8_t magic[4] = {0x63, 0x82, 0x53, 0x63};
        std::memcpy(bootp + 236, magic, 4);
    }
    const Bytes options = {53,  1,   type, 54, 4, 192, 168, 9,   1, 1, 4,
                           255, 255, 255,  0,  3, 4,   192, 168, 9, 1};
    // Extra options go in front, so the client meets a malformed one before any good one. {12,
    // 250, 'x'} claims 250 bytes where 23 are left.
    f.insert(f.end(), extra.begin(), extra.end());
    f.insert(f.end(), options.begin(), options.end());
    f.push_back(255);
    return f;
}

void feed(netif* n, const Bytes& f) {
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(f.size() + ETH_PAD_SIZE), PBUF_POOL);
    // Puts back the padding that capture_output strips, as the stack expects it ahead of the
    // Ethernet header.
    Bytes padded(ETH_PAD_SIZE, 0);
    padded.insert(padded.end(), f.begin(), f.end());
    pbuf_take(p, padded.data(), static_cast<uint16_t>(padded.size()));
    // Once accepted, the pbuf belongs to the stack, so it is not freed here.
    ASSERT_EQ(tcpip_input(p, n), ERR_OK);
}

class HostDhcp : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The network is started once per process, by whichever test runs first.
        static bool started = false;
        if(!started) {
            started = true;
            mivo_test::run_in_thread([] {
                network_on_system_start();
                return 0;
            });
        }
    }
};

TEST_F(HostDhcp, LeaseThroughTheDriverAndMalformedAnswersIgnored) {
    // Static because the stack keeps a pointer to it after this test returns; it also lets the
    // lambda use it without a capture.
    static netif n;
    run_locked([] {
        ASSERT_NE(netif_add(&n, IP4_ADDR_ANY, IP4_ADDR_ANY, IP4_ADDR_ANY, nullptr, test_netif_init,
                            tcpip_input),
                  nullptr);
        // Registered before the netif goes up, so that change is counted too.
        netif_set_status_callback(&n, on_status);
        netif_set_link_up(&n);
        netif_set_up(&n);
        ASSERT_EQ(dhcp_start(&n), ERR_OK);
    });
    const Bytes discover = frame(0);
    ASSERT_FALSE(discover.empty());
    EXPECT_EQ(Bytes(discover.begin(), discover.begin() + 6), Bytes(6, 0xFF));
    EXPECT_EQ(Bytes(discover.begin() + 6, discover.begin() + 12), Bytes(kMac, kMac + 6));
    EXPECT_EQ(discover[14 + 9], 17);
    EXPECT_EQ(discover[14 + 20 + 1], 68);
    EXPECT_EQ(discover[14 + 20 + 3], 67);
    EXPECT_EQ(option(discover, 53), Bytes{1});
    {
        // Longer than the first piece: the driver gets a chain.
        std::lock_guard<std::mutex> lock(captured().mutex);
        EXPECT_EQ(captured().pieces[0], 2);
    }
    // Answers the client must not take, each offering .66; then a good one.
    Bytes wrong_xid = answer(discover, 2, 66);
    // Byte 46 is the first of the transaction id; the change below hits byte 75, the last of the
    // client's MAC.
    wrong_xid[42 + 4] ^= 0xFF;
    Bytes wrong_mac = answer(discover, 2, 66);
    wrong_mac[42 + 28 + 5] ^= 0xFF;
    const Bytes broken[] = {
        wrong_xid,
        wrong_mac,
        answer(discover, 2, 66, {}, false),      // no cookie
        answer(discover, 2, 66, {12, 250, 'x'}), // a length past the end
        answer(discover, 5, 66),                 // an ACK before any REQUEST
    };
    for(const Bytes& f : broken)
        feed(&n, f);
    feed(&n, answer(discover, 2, 50));
    Bytes request;
    // Skips DISCOVERs repeated in the meantime until a REQUEST (type 3) shows up. If none comes,
    // frame() returns empty and the assertion ends the loop.
    for(size_t i = 1; request.empty() || option(request, 53) != Bytes{3}; ++i) {
        request = frame(i);
        ASSERT_FALSE(request.empty());
    }
    // Asking for .50 shows that no .66 offer was taken.
    EXPECT_EQ(option(request, 50), (Bytes{192, 168, 9, 50}));
    EXPECT_EQ(option(request, 54), (Bytes{192, 168, 9, 1}));
    // Built from the DISCOVER, which works because the REQUEST carries on the same transaction id.
    feed(&n, answer(discover, 5, 50));
    bool supplied = false;
    mivo_test::wait_until([&] {
        // The answer is handled on the stack's thread, so each look at the lease takes the core
        // lock.
        run_locked([&] { supplied = dhcp_supplied_address(&n) != 0; });
        return supplied;
    });
    ASSERT_TRUE(supplied);
    uint8_t address[4], gateway[4], mask[4];
    run_locked([&] {
        // lwIP keeps addresses in network byte order, so the copied bytes read as the dotted
        // address does.
        std::memcpy(address, &n.ip_addr.addr, 4);
        std::memcpy(gateway, &n.gw.addr, 4);
        std::memcpy(mask, &n.netmask.addr, 4);
    });
    EXPECT_EQ(Bytes(address, address + 4), (Bytes{192, 168, 9, 50}));
    EXPECT_EQ(Bytes(gateway, gateway + 4), (Bytes{192, 168, 9, 1}));
    EXPECT_EQ(Bytes(mask, mask + 4), (Bytes{255, 255, 255, 0}));
    {
        std::lock_guard<std::mutex> lock(captured().mutex);
        EXPECT_GE(captured().status_calls, 2); // up, then the address
    }
    // Stopped: the addresses go, and the client is gone.
    run_locked([&] {
        dhcp_release_and_stop(&n);
        supplied = dhcp_supplied_address(&n) != 0;
        std::memcpy(address, &n.ip_addr.addr, 4);
    });
    EXPECT_FALSE(supplied);
    EXPECT_EQ(Bytes(address, address + 4), Bytes(4, 0));
}

// Started from another thread while the worker sleeps with no timer due, as
// the Wi-Fi service starts it: the worker must wait for the client's timer.
TEST_F(HostDhcp, WithoutAnAnswerTheDiscoverIsSentAgain) {
    ASSERT_TRUE(mivo_test::wait_until(host_lwip_test::worker_asleep_in_poll));
    // Index of the first frame this test will cause, read before DHCP starts: with three frames
    // left from earlier, it is 3.
    const size_t first = [] {
        std::lock_guard<std::mutex> lock(captured().mutex);
        return captured().frames.size();
    }();
    static netif n;
    run_locked([] {
        ASSERT_NE(netif_add(&n, IP4_ADDR_ANY, IP4_ADDR_ANY, IP4_ADDR_ANY, nullptr, test_netif_init,
                            tcpip_input),
                  nullptr);
        netif_set_link_up(&n);
        netif_set_up(&n);
        ASSERT_EQ(dhcp_start(&n), ERR_OK);
    });
    const Bytes discover = frame(first);
    ASSERT_FALSE(discover.empty());
    EXPECT_EQ(option(discover, 53), Bytes{1});
    // Nothing is fed in between, so only the client's own timer can produce this frame.
    const Bytes again = frame(first + 1);
    ASSERT_FALSE(again.empty()) << "no second DISCOVER";
    EXPECT_EQ(option(again, 53), Bytes{1});
    EXPECT_EQ(Bytes(again.begin() + 42 + 4, again.begin() + 42 + 8),
              Bytes(discover.begin() + 42 + 4, discover.begin() + 42 + 8)); // the same xid
    run_locked([] { netif_remove(&n); });
}

} // namespace
