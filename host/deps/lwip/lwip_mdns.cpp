// The mDNS responder: answers questions for the host name, the service
// type, the instance and the service list with the PTR, SRV, TXT and A
// records of each service, and announces them once.
#include "lwip/apps/mdns.h"
#include "lwip/sys.h"
#include "lwip/udp.h"
#include "lwip_host_i.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// Answers multicast DNS queries for the host names and services registered on each interface.
// Adding a netif creates its Responder with a UDP socket of its own, and services are attached
// afterwards, so the netif has to come first. A datagram passes from on_query to asks_for_us, and
// one matching question is enough for send_response to multicast the whole record set that
// response builds. An announcement sends that same set unasked. The list of responders is shared
// by the registration and announcement functions, which assert the core lock.
struct mdns_service {
    std::string name;    // "httpd"
    std::string service; // "_http"
    bool tcp = true;
    uint16_t port = 0;
    std::vector<std::string> txt;
};

namespace {

constexpr uint16_t kPort = 5353;
constexpr uint32_t kGroup = 0xE00000FBU; // 224.0.0.251
constexpr uint32_t kTtl = 120;

struct Responder {
    netif* iface = nullptr;
    std::string hostname;
    std::vector<mdns_service*> services;
    udp_pcb* pcb = nullptr;
};

// Allocated on first use and never destroyed, so the list outlives the static destructors that run
// at exit.
std::vector<Responder*>& responders() {
    static auto* list = new std::vector<Responder*>;
    return *list;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Writes a dotted name as length-prefixed labels closed by a zero byte, without compression:
// "ab.local" becomes 2 "ab" 5 "local" 0. A label over MDNS_LABEL_MAXLEN is cut, and the scan still
// resumes after its dot.
void put_name(std::vector<uint8_t>& out, const std::string& name) {
    size_t start = 0;
    while(start < name.size()) {
        size_t dot = name.find('.', start);
        if(dot == std::string::npos)
            dot = name.size();
        const size_t length = std::min<size_t>(dot - start, MDNS_LABEL_MAXLEN);
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(start + length));
        start = dot + 1;
    }
    out.push_back(0);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

void record(std::vector<uint8_t>& out, const std::string& name, uint16_t type, bool unique,
            const std::vector<uint8_t>& data) {
    put_name(out, name);
    put16(out, type);
    // Class IN, with mDNS's cache-flush bit on top for records this host alone owns. The PTR
    // records go without it, since other hosts may hold answers under the same name.
    put16(out, unique ? 0x8001 : 0x0001);
    put32(out, kTtl);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::string type_name(const mdns_service& s) {
    return s.service + (s.tcp ? "._tcp.local" : "._udp.local");
}

// A name at `at` (labels and compression pointers), bounded by the packet.
bool read_name(const uint8_t* packet, size_t size, size_t& at, std::string& name) {
    // The cursor follows the pointers, while `at` ends just behind the name as it stands in the
    // question: after its zero byte, or after the first pointer's two bytes.
    size_t cursor = at;
    bool jumped = false;
    // Each label, pointer or closing zero uses up one round, so pointers that lead back to
    // themselves end in false instead of looping for ever.
    for(int hops = 0; hops < 32; ++hops) {
        if(cursor >= size)
            return false;
        const uint8_t length = packet[cursor];
        if(length == 0) {
            if(!jumped)
                at = cursor + 1;
            return true;
        }
        if((length & 0xC0) == 0xC0) {
            if(cursor + 1 >= size)
                return false;
            // The 14-bit offset counts from the start of the packet: C0 0C gives 12, the first
            // byte after the header.
            const size_t target = static_cast<size_t>(length & 0x3F) << 8 | packet[cursor + 1];
            if(!jumped)
                at = cursor + 2;
            jumped = true;
            cursor = target;
            continue;
        }
        if(cursor + 1 + length > size)
            return false;
        if(!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(packet + cursor + 1), length);
        cursor += 1 + length;
    }
    return false;
}

std::vector<uint8_t> response(const Responder& r) {
    std::vector<uint8_t> out;
    put16(out, 0);      // id
    put16(out, 0x8400); // response, authoritative
    put16(out, 0);
    // The number of answers is known only after the loop, so its place is kept and patched at the
    // end.
    const size_t count_at = out.size();
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    uint16_t answers = 0;
    const std::string host = r.hostname + ".local";
    for(const mdns_service* s : r.services) {
        const std::string type = type_name(*s);
        const std::string instance = s->name + "." + type;
        std::vector<uint8_t> data;
        put_name(data, type);
        // Type 12 is PTR. This record lists the service type under the common service-list name;
        // the next leads from the type to the instance.
        record(out, "_services._dns-sd._udp.local", 12, false, data);
        data.clear();
        put_name(data, instance);
        record(out, type, 12, false, data);
        data.clear();
        // SRV data (type 33) is priority, weight, port and target host, in that order.
        put16(data, 0);
        put16(data, 0);
        put16(data, s->port);
        put_name(data, host);
        record(out, instance, 33, true, data);
        data.clear();
        for(const auto& item : s->txt) {
            data.push_back(static_cast<uint8_t>(item.size()));
            data.insert(data.end(), item.begin(), item.end());
        }
        // TXT data may not be empty, so a service without items sends a single zero-length string.
        if(data.empty())
            data.push_back(0);
        record(out, instance, 16, true, data);
        // PTR twice, SRV and TXT make four records per service; with the A record below, two
        // services give 9 answers.
        answers = static_cast<uint16_t>(answers + 4);
    }
    std::vector<uint8_t> address(4);
    // The address is already in network byte order, so its bytes are copied without swapping.
    const uint32_t ip = r.iface->ip_addr.addr;
    std::memcpy(address.data(), &ip, 4);
    record(out, host, 1, true, address);
    ++answers;
    out[count_at] = static_cast<uint8_t>(answers >> 8);
    out[count_at + 1] = static_cast<uint8_t>(answers);
    return out;
}

void send_response(Responder& r) {
    const std::vector<uint8_t> bytes = response(r);
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<uint16_t>(bytes.size()), PBUF_RAM);
    if(p == nullptr)
        return;
    pbuf_take(p, bytes.data(), static_cast<uint16_t>(bytes.size()));
    const ip_addr_t group{htonl(kGroup)};
    udp_sendto(r.pcb, p, &group, kPort);
    pbuf_free(p);
}

bool asks_for_us(const Responder& r, const uint8_t* packet, size_t size) {
    // Less than 12 bytes is no DNS header. Skipping responses also keeps two responders from
    // answering each other endlessly.
    if(size < 12 || (packet[2] & 0x80) != 0)
        return false; // a response, not a question
    const uint16_t questions = static_cast<uint16_t>(packet[4] << 8 | packet[5]);
    // Both sides of the comparison are lowered, since DNS names match without regard to case; the
    // literal is lower case already.
    std::vector<std::string> ours = {lower(r.hostname + ".local"), "_services._dns-sd._udp.local"};
    for(const mdns_service* s : r.services) {
        ours.push_back(lower(type_name(*s)));
        ours.push_back(lower(s->name + "." + type_name(*s)));
    }
    size_t at = 12;
    for(uint16_t q = 0; q < questions; ++q) {
        std::string name;
        // The four bytes behind the name are the question's type and class. They must be present
        // but are not examined, so the name alone decides.
        if(!read_name(packet, size, at, name) || at + 4 > size)
            return false;
        at += 4;
        if(std::find(ours.begin(), ours.end(), lower(name)) != ours.end())
            return true;
    }
    return false;
}

void on_query(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    auto* r = static_cast<Responder*>(arg);
    uint8_t packet[1500];
    // A datagram over 1500 bytes is cut here; the parser gets the copied size and stops there. The
    // receiver owns the pbuf, so it is freed as soon as the copy exists.
    const uint16_t size = pbuf_copy_partial(p, packet, sizeof(packet), 0);
    pbuf_free(p);
    if(asks_for_us(*r, packet, size))
        send_response(*r);
}

Responder* responder_of(const netif* n) {
    for(Responder* r : responders()) {
        if(r->iface == n)
            return r;
    }
    return nullptr;
}

} // namespace

extern "C" {

void mdns_resp_init(void) {}

err_t mdns_resp_add_netif(netif* n, const char* hostname) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n == nullptr || hostname == nullptr || responder_of(n) != nullptr)
        return ERR_VAL;
    auto* r = new Responder{};
    r->iface = n;
    r->hostname = std::string(hostname).substr(0, MDNS_LABEL_MAXLEN);
    r->pcb = udp_new();
    if(r->pcb == nullptr) {
        delete r;
        return ERR_MEM;
    }
    udp_bind_netif(r->pcb, n);
    const int fd = host_udp_fd(r->pcb);
    const int one = 1;
    // Has to precede the bind, which otherwise fails if another socket already holds the mDNS
    // port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    if(udp_bind(r->pcb, IP4_ADDR_ANY, kPort) != ERR_OK) {
        udp_remove(r->pcb);
        delete r;
        return ERR_USE;
    }
    // The netif's name is two characters without a terminator, hence the explicit length.
    const std::string name(n->name, 2);
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = htonl(kGroup);
    membership.imr_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    // Without the interface no group is joined: never on the host's networks.
    if(membership.imr_ifindex != 0) {
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership, sizeof(membership));
    }
    const int ttl = 255;
    // mDNS packets are sent with an IP TTL of 255.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    const int off = 0;
    // Keeps the responder's own multicasts from being looped back to this host.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
    udp_recv(r->pcb, on_query, r);
    responders().push_back(r);
    return ERR_OK;
}

int8_t mdns_resp_add_service(netif* n, const char* name, const char* service, mdns_sd_proto proto,
                             uint16_t port, service_get_txt_fn_t txt_fn, void* txt_userdata) {
    LWIP_ASSERT_CORE_LOCKED();
    Responder* r = responder_of(n);
    if(r == nullptr || name == nullptr || service == nullptr)
        return ERR_VAL;
    auto* s = new mdns_service{};
    s->name = name;
    s->service = service;
    s->tcp = proto == DNSSD_PROTO_TCP;
    s->port = port;
    r->services.push_back(s);
    // Runs once the service is filled in and listed, so the callback can add its strings through
    // mdns_resp_add_service_txtitem.
    if(txt_fn != nullptr)
        txt_fn(s, txt_userdata);
    // The slot is the service's index on this netif, 0 for the first; the error code above is
    // negative.
    return static_cast<int8_t>(r->services.size() - 1);
}

err_t mdns_resp_add_service_txtitem(mdns_service* service, const char* txt, uint8_t txt_len) {
    if(service == nullptr || txt == nullptr)
        return ERR_VAL;
    // The 8-bit length keeps an item within 255 bytes, the most its one-byte prefix in the TXT
    // record can state.
    service->txt.emplace_back(txt, txt_len);
    return ERR_OK;
}

void mdns_resp_announce(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    Responder* r = responder_of(n);
    if(r != nullptr)
        send_response(*r);
}

} // extern "C"
