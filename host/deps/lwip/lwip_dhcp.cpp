// The DHCP client of an interface, as the stack's own: it builds its
// frames (Ethernet, IPv4, UDP) and sends them out of the interface, and
// reads the answers from the frames the interface receives, so it works
// the same whether a kernel interface stands behind the netif or not.
#include "lwip/dhcp.h"
#include "lwip/sys.h"
#include "lwip_host_i.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

// State of one interface's exchange. It moves from Selecting to Requesting on an offer and to
// Bound on the matching acknowledgement; a refusal before Bound goes back to Selecting.
struct dhcp {
    enum class Phase { Selecting, Requesting, Bound } phase = Phase::Selecting;
    // Chosen anew by each dhcp_start and kept through retries; parse drops answers that carry
    // another one.
    uint32_t xid = 0;
    uint32_t offered = 0; // network order
    uint32_t server = 0;
    // Time of the next resend on the wrapping 32-bit millisecond clock, so compare it by signed
    // difference only.
    uint32_t next_send_ms = 0;
    uint32_t backoff_ms = 0;
    bool supplied = false;
};

namespace {

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint32_t kMagicCookie = 0x63825363;
constexpr uint32_t kFirstBackoffMs = 1000;
constexpr uint32_t kLongestBackoffMs = 8000;
constexpr size_t kEthernet = 14;
constexpr size_t kIp = 20;
constexpr size_t kUdp = 8;
constexpr size_t kBootp = 236;
constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kRequest = 3;
constexpr uint8_t kAck = 5;
constexpr uint8_t kNak = 6;

// Ones' complement sum over big-endian 16-bit words. Carries are folded back in: 0x1FFFE becomes
// 0xFFFF, whose complement is 0. An odd last byte would be left out; the IP header passed here is
// 20 bytes.
uint16_t ip_checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for(size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    while(sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
}

uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void send_message(netif* n, uint8_t type) {
    dhcp& d = *n->dhcp;
    uint8_t frame[kEthernet + kIp + kUdp + kBootp + 64] = {};
    uint8_t* eth = frame;
    std::memset(eth, 0xFF, 6);
    std::memcpy(eth + 6, n->hwaddr, 6);
    put16(eth + 12, 0x0800);
    uint8_t* bootp = frame + kEthernet + kIp + kUdp;
    bootp[0] = 1; // request
    bootp[1] = 1; // Ethernet
    bootp[2] = 6;
    put32(bootp + 4, d.xid);
    put16(bootp + 10, 0x8000); // answers by broadcast: no address yet
    std::memcpy(bootp + 28, n->hwaddr, 6);
    uint8_t* option = bootp + kBootp;
    put32(option, kMagicCookie);
    option += 4;
    *option++ = 53;
    *option++ = 1;
    *option++ = type;
    *option++ = 61;
    *option++ = 7;
    *option++ = 1;
    std::memcpy(option, n->hwaddr, 6);
    option += 6;
    // A request names the offered address and the server that made the offer, so other servers
    // know they were not chosen. Both are copied as bytes because they are kept in network order.
    if(type == kRequest) {
        *option++ = 50;
        *option++ = 4;
        std::memcpy(option, &d.offered, 4);
        option += 4;
        *option++ = 54;
        *option++ = 4;
        std::memcpy(option, &d.server, 4);
        option += 4;
    }
    if(n->hostname != nullptr && *n->hostname != '\0') {
        const size_t length = std::min<size_t>(std::strlen(n->hostname), 32);
        *option++ = 12;
        *option++ = static_cast<uint8_t>(length);
        std::memcpy(option, n->hostname, length);
        option += length;
    }
    *option++ = 55;
    *option++ = 4;
    *option++ = 1;
    *option++ = 3;
    *option++ = 6;
    *option++ = 51;
    *option++ = 255;
    // Known only once the options are written. A discover without a host name has 23 bytes from
    // the cookie on, giving 8 + 236 + 23 = 267.
    const size_t udp_size = static_cast<size_t>(option - (frame + kEthernet + kIp));
    uint8_t* ip = frame + kEthernet;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(kIp + udp_size));
    ip[8] = 64;
    ip[9] = 17;
    std::memset(ip + 16, 0xFF, 4);
    // Must follow the other header fields, and the checksum field itself must still be zero while
    // summing.
    put16(ip + 10, ip_checksum(ip, kIp));
    uint8_t* udp = ip + kIp;
    put16(udp, kClientPort);
    put16(udp + 2, kServerPort);
    put16(udp + 4, static_cast<uint16_t>(udp_size));
    host_netif_send_frame(n, frame, kEthernet + kIp + udp_size);
}

// Sets the next send from the current wait, then doubles the wait up to the limit. Starting at
// 1000 ms, the gaps are 1, 2, 4, 8 and then 8 seconds again.
void schedule(dhcp& d, uint32_t now) {
    d.next_send_ms = now + d.backoff_ms;
    d.backoff_ms = d.backoff_ms * 2 > kLongestBackoffMs ? kLongestBackoffMs : d.backoff_ms * 2;
}

// Starts a round from the beginning with the first backoff. The transaction id is left as it is.
void discover(netif* n, uint32_t now) {
    dhcp& d = *n->dhcp;
    d.phase = dhcp::Phase::Selecting;
    d.backoff_ms = kFirstBackoffMs;
    send_message(n, kDiscover);
    schedule(d, now);
}

// Addresses stay in network order. Zero means the answer did not carry the field.
struct Answer {
    uint8_t type = 0;
    uint32_t yiaddr = 0;
    uint32_t server = 0;
    uint32_t mask = 0;
    uint32_t router = 0;
};

// Every length is checked against what the frame holds.
bool parse(const netif* n, const dhcp& d, const uint8_t* frame, size_t size, Answer& answer) {
    if(size < kEthernet + kIp + kUdp + kBootp + 4)
        return false;
    if(frame[12] != 0x08 || frame[13] != 0x00)
        return false;
    const uint8_t* ip = frame + kEthernet;
    // The header length counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. IP options make it
    // longer, so the size is checked again below from the real start of UDP.
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if((ip[0] >> 4) != 4 || ihl < kIp || ip[9] != 17)
        return false;
    const uint8_t* udp = ip + ihl;
    if(udp + kUdp + kBootp + 4 > frame + size)
        return false;
    if((udp[2] << 8 | udp[3]) != kClientPort)
        return false;
    const uint8_t* bootp = udp + kUdp;
    // Accepts only replies to this client's own exchange; broadcast answers for other clients
    // arrive here too.
    if(bootp[0] != 2 || get32(bootp + 4) != d.xid || std::memcmp(bootp + 28, n->hwaddr, 6) != 0)
        return false;
    if(get32(bootp + kBootp) != kMagicCookie)
        return false;
    std::memcpy(&answer.yiaddr, bootp + 16, 4);
    const uint8_t* option = bootp + kBootp + 4;
    const uint8_t* end = frame + size;
    while(option < end && *option != 255) {
        // Padding is a single byte without a length, so it has to be handled before the length is
        // read.
        if(*option == 0) {
            ++option;
            continue;
        }
        // The first test guards reading the length byte, the second the value behind it.
        if(option + 2 > end || option + 2 + option[1] > end)
            return false;
        const uint8_t code = option[0];
        const uint8_t length = option[1];
        const uint8_t* value = option + 2;
        if(code == 53 && length == 1)
            answer.type = value[0];
        else if(code == 54 && length == 4)
            std::memcpy(&answer.server, value, 4);
        else if(code == 1 && length == 4)
            std::memcpy(&answer.mask, value, 4);
        else if(code == 3 && length >= 4)
            std::memcpy(&answer.router, value, 4);
        option += 2 + length;
    }
    return answer.type != 0;
}

} // namespace

// Wraps after about 49.7 days. Callers subtract two readings and look at the sign.
uint32_t host_lwip_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void host_dhcp_input(netif* n, const uint8_t* frame, size_t size) {
    if(n->dhcp == nullptr)
        return;
    dhcp& d = *n->dhcp;
    Answer answer;
    if(!parse(n, d, frame, size, answer))
        return;
    const uint32_t now = host_lwip_now_ms();
    // Only the first usable offer is taken; later ones find the phase already changed and are
    // ignored.
    if(answer.type == kOffer && d.phase == dhcp::Phase::Selecting && answer.yiaddr != 0) {
        d.offered = answer.yiaddr;
        d.server = answer.server;
        d.phase = dhcp::Phase::Requesting;
        d.backoff_ms = kFirstBackoffMs;
        send_message(n, kRequest);
        schedule(d, now);
    } else if(answer.type == kAck && d.phase == dhcp::Phase::Requesting &&
              answer.yiaddr == d.offered) {
        d.phase = dhcp::Phase::Bound;
        // Set before netif_set_addr, so code run by that call already sees the address as
        // supplied.
        d.supplied = true;
        ip_addr_t address{answer.yiaddr};
        ip_addr_t mask{answer.mask != 0 ? answer.mask : htonl(0xFFFFFF00U)};
        ip_addr_t router{answer.router};
        netif_set_addr(n, &address, &mask, &router);
    } else if(answer.type == kNak && d.phase != dhcp::Phase::Bound) {
        discover(n, now);
    }
}

void host_dhcp_timers(uint32_t now) {
    for(netif* n = netif_list; n != nullptr; n = n->next) {
        if(n->dhcp == nullptr || n->dhcp->phase == dhcp::Phase::Bound)
            continue;
        dhcp& d = *n->dhcp;
        // The signed difference survives the clock's wrap: now = 5 and next_send_ms = 0xFFFFFFF0
        // give 21, so the send is due.
        if(static_cast<int32_t>(now - d.next_send_ms) < 0)
            continue;
        // Without a link nothing is sent, but the timer still moves on; otherwise it would stay
        // due and host_dhcp_due_ms would keep returning 0.
        if(!netif_is_link_up(n)) {
            schedule(d, now);
            continue;
        }
        send_message(n, d.phase == dhcp::Phase::Selecting ? kDiscover : kRequest);
        schedule(d, now);
    }
}

// Milliseconds until the earliest pending send, 0 if one is overdue, or -1 when no client is
// waiting to send.
int host_dhcp_due_ms(uint32_t now) {
    int due = -1;
    for(netif* n = netif_list; n != nullptr; n = n->next) {
        if(n->dhcp == nullptr || n->dhcp->phase == dhcp::Phase::Bound)
            continue;
        const int32_t left = static_cast<int32_t>(n->dhcp->next_send_ms - now);
        const int wait = left > 0 ? left : 0;
        if(due < 0 || wait < due)
            due = wait;
    }
    return due;
}

extern "C" {

err_t dhcp_start(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n == nullptr || n->host == nullptr)
        return ERR_ARG;
    // A restart reuses the existing object and resets all its fields, so a previous lease or offer
    // is forgotten.
    if(n->dhcp == nullptr)
        n->dhcp = new dhcp{};
    *n->dhcp = dhcp{};
    n->dhcp->xid = static_cast<uint32_t>(std::rand()) ^ host_lwip_now_ms();
    ip_addr_t none{0};
    // Old addresses are cleared before the first discover goes out.
    netif_set_addr(n, &none, &none, &none);
    discover(n, host_lwip_now_ms());
    host_lwip_wake(); // its next send is a timer of the worker's
    return ERR_OK;
}

// Accepts an interface without a client. The pointer is cleared so that the timers and the input
// path skip this interface afterwards.
void dhcp_stop(netif* n) {
    if(n == nullptr || n->dhcp == nullptr)
        return;
    delete n->dhcp;
    n->dhcp = nullptr;
}

void dhcp_release_and_stop(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n == nullptr || n->dhcp == nullptr)
        return;
    // Read before dhcp_stop deletes the object. Addresses are cleared only if this client supplied
    // them, so ones set by hand stay.
    const bool supplied = n->dhcp->supplied;
    dhcp_stop(n);
    if(supplied) {
        ip_addr_t none{0};
        netif_set_addr(n, &none, &none, &none);
    }
}

uint8_t dhcp_supplied_address(const netif* n) {
    return n != nullptr && n->dhcp != nullptr && n->dhcp->supplied ? 1 : 0;
}

} // extern "C"
