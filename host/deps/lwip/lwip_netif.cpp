// Interfaces: the firmware's netifs and their kernel sides.
//
// When the firmware's network holds a kernel interface of the netif's name
// (a veth whose peer is NAME "link"), the kernel is the stack behind it:
// addresses and states go to the kernel interface, frames the kernel sends
// are read from the peer with a packet socket and handed to the netif's
// linkoutput, and frames the driver hands to tcpip_input are written to
// the peer, so the kernel receives them. Without one the netif lives only
// here (frames still reach the DHCP client).
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "lwip_host_i.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

struct netif_host {
    std::string name;      // the kernel interface carrying the addresses
    std::string link_name; // its peer, where frames are read and written
    int packet_fd = -1;
    int link_index = 0;
    int last_error = 0; // the last error of the packet socket that was logged
    uint32_t drops = 0;
    ip_addr_t route_gw = {0}; // the default route set through this netif
};

netif* netif_list = nullptr;
netif* netif_default = nullptr;

namespace {

constexpr size_t kFrameMax = 1600;
// Frames go to linkoutput as two pieces when longer, so drivers meet chains.
constexpr uint16_t kFirstPiece = 256;

int control_socket() {
    static int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

bool ifreq_for(const std::string& name, ifreq& ifr) {
    std::memset(&ifr, 0, sizeof(ifr));
    if(name.size() >= IFNAMSIZ)
        return false;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    return true;
}

void set_flag(const std::string& name, short flag, bool on) {
    ifreq ifr;
    if(!ifreq_for(name, ifr) || ioctl(control_socket(), SIOCGIFFLAGS, &ifr) != 0)
        return;
    ifr.ifr_flags = static_cast<short>(on ? (ifr.ifr_flags | flag) : (ifr.ifr_flags & ~flag));
    ioctl(control_socket(), SIOCSIFFLAGS, &ifr);
}

void set_ipv4(const std::string& name, unsigned long request, uint32_t addr) {
    ifreq ifr;
    if(!ifreq_for(name, ifr))
        return;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    ioctl(control_socket(), request, &ifr);
}

void set_mtu(const std::string& name, int mtu) {
    ifreq ifr;
    if(!ifreq_for(name, ifr))
        return;
    ifr.ifr_mtu = mtu;
    ioctl(control_socket(), SIOCSIFMTU, &ifr);
}

void set_hwaddr(const std::string& name, const uint8_t* mac) {
    ifreq ifr;
    if(!ifreq_for(name, ifr))
        return;
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    ioctl(control_socket(), SIOCSIFHWADDR, &ifr);
}

// Whole frames of at most the MTU: no segmentation, scatter-gather or
// checksums left for a device that is not there.
void offloads_off(const std::string& name) {
    for(uint32_t command :
        {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_SSG, ETHTOOL_STXCSUM}) {
        ifreq ifr;
        if(!ifreq_for(name, ifr))
            return;
        ethtool_value value{};
        value.cmd = command;
        value.data = 0;
        ifr.ifr_data = reinterpret_cast<char*>(&value);
        ioctl(control_socket(), SIOCETHTOOL, &ifr);
    }
}

void route_default(const std::string& name, uint32_t gw, bool add) {
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* gateway = reinterpret_cast<sockaddr_in*>(&route.rt_gateway);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = AF_INET;
    mask->sin_family = AF_INET;
    gateway->sin_family = AF_INET;
    gateway->sin_addr.s_addr = gw;
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    std::string device = name;
    route.rt_dev = device.data();
    ioctl(control_socket(), add ? SIOCADDRT : SIOCDELRT, &route);
}

// A packet socket reading every frame of the link. Bound to a link that is
// down it starts with ENETDOWN pending, as it gets whenever the link goes
// down; the kernel hooks it in again each time the link comes up.
int open_packet_socket(int link_index) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if(fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = link_index;
    if(bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void attach_kernel_side(netif* n) {
    netif_host& h = *n->host;
    const std::string name(n->name, 2);
    const std::string link_name = name + "link";
    if(if_nametoindex(name.c_str()) == 0)
        return;
    const int link_index = static_cast<int>(if_nametoindex(link_name.c_str()));
    h.name = name;
    set_flag(name, IFF_UP, false);
    if(n->hwaddr_len == 6)
        set_hwaddr(name, n->hwaddr);
    if(link_index == 0)
        return; // the kernel carries this interface's frames by itself
    set_mtu(name, n->mtu);
    set_mtu(link_name, n->mtu);
    offloads_off(name);
    offloads_off(link_name);
    const int fd = open_packet_socket(link_index);
    if(fd < 0)
        return;
    h.link_name = link_name;
    h.link_index = link_index;
    h.packet_fd = fd;
    set_flag(link_name, IFF_UP, false);
}

bool listed(const netif* n) {
    for(netif* it = netif_list; it != nullptr; it = it->next) {
        if(it == n)
            return true;
    }
    return false;
}

void status_changed(netif* n) {
    if(n->status_callback != nullptr)
        n->status_callback(n);
}

void update_route(netif* n) {
    netif_host& h = *n->host;
    if(h.name.empty())
        return;
    if(h.route_gw.addr != 0) {
        route_default(h.name, h.route_gw.addr, false);
        h.route_gw.addr = 0;
    }
    if(n == netif_default && netif_is_up(n) && n->gw.addr != 0 && n->ip_addr.addr != 0) {
        route_default(h.name, n->gw.addr, true);
        h.route_gw = n->gw;
    }
}

// A frame the kernel sent: the driver's to transmit.
void to_linkoutput(netif* n, const uint8_t* frame, size_t size) {
    if(n->linkoutput == nullptr || !netif_is_up(n) || !netif_is_link_up(n))
        return;
    const auto total = static_cast<uint16_t>(size + ETH_PAD_SIZE);
    const uint16_t first = total > kFirstPiece ? kFirstPiece : total;
    pbuf* p = pbuf_alloc(PBUF_RAW, first, PBUF_RAM);
    if(p == nullptr) {
        ++n->host->drops;
        return;
    }
    if(total > first) {
        pbuf* rest = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(total - first), PBUF_RAM);
        if(rest == nullptr) {
            pbuf_free(p);
            ++n->host->drops;
            return;
        }
        pbuf_cat(p, rest);
    }
    uint8_t padded[kFrameMax + ETH_PAD_SIZE] = {};
    std::memcpy(padded + ETH_PAD_SIZE, frame, size);
    pbuf_take(p, padded, total);
    if(n->linkoutput(n, p) != ERR_OK)
        ++n->host->drops;
    pbuf_free(p);
}

struct Received {
    netif* target;
    uint16_t size;
    uint8_t frame[kFrameMax];
};

void deliver_received(void* ctx) {
    auto* received = static_cast<Received*>(ctx);
    netif* n = received->target;
    if(listed(n)) {
        host_dhcp_input(n, received->frame, received->size);
        if(n->host->packet_fd >= 0 && netif_is_link_up(n)) {
            if(send(n->host->packet_fd, received->frame, received->size, MSG_DONTWAIT) < 0)
                ++n->host->drops;
        }
    }
    delete received;
}

} // namespace

// Frames the stack makes itself (the DHCP client) leave as the kernel's do.
void host_netif_send_frame(netif* n, const uint8_t* frame, size_t size) {
    if(frame == nullptr || size == 0 || size > kFrameMax)
        return;
    to_linkoutput(n, frame, size);
}

void host_netif_collect(std::vector<pollfd>& fds, std::vector<netif*>& owners) {
    for(netif* n = netif_list; n != nullptr; n = n->next) {
        if(n->host->packet_fd < 0)
            continue;
        fds.push_back(pollfd{n->host->packet_fd, POLLIN, 0});
        owners.push_back(n);
    }
}

void host_netif_ready(netif* n, int fd, short revents) {
    // Removed, or its socket replaced, while the worker waited.
    if(!listed(n) || n->host->packet_fd != fd)
        return;
    netif_host& h = *n->host;
    if(revents & (POLLNVAL | POLLHUP)) {
        // Nothing left to read from it: a fresh socket takes its place.
        lwip_glue_log("%s: packet socket %s, opened again", h.link_name.c_str(),
                      (revents & POLLNVAL) ? "closed" : "hung up");
        if(!(revents & POLLNVAL))
            close(h.packet_fd);
        h.packet_fd = open_packet_socket(h.link_index);
        return;
    }
    if(revents & POLLERR)
        host_lwip_take_error(h.packet_fd, ("packet socket of " + h.link_name).c_str(),
                             h.last_error);
    if(!(revents & POLLIN))
        return;
    uint8_t frame[kFrameMax];
    // A bounded batch, so queued calls and connections get their turn.
    for(int i = 0; i < 64; ++i) {
        const ssize_t size =
            recv(n->host->packet_fd, frame, sizeof(frame), MSG_DONTWAIT | MSG_TRUNC);
        if(size < 0)
            return;
        if(static_cast<size_t>(size) > sizeof(frame) || size < 14) {
            ++n->host->drops;
            continue;
        }
        to_linkoutput(n, frame, static_cast<size_t>(size));
        if(!listed(n) || n->host->packet_fd < 0)
            return;
    }
}

int host_netif_timeout_ms() {
    return host_dhcp_due_ms(host_lwip_now_ms());
}

void host_netif_timers() {
    host_dhcp_timers(host_lwip_now_ms());
}

extern "C" {

netif* netif_add(netif* n, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask,
                 const ip4_addr_t* gw, void* state, netif_init_fn init, netif_input_fn input) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n == nullptr || init == nullptr)
        return nullptr;
    n->state = state;
    n->input = input;
    n->flags = 0;
    n->status_callback = nullptr;
    n->dhcp = nullptr;
    n->ip_addr.addr = 0;
    n->netmask.addr = 0;
    n->gw.addr = 0;
    n->host = new netif_host{};
    if(init(n) != ERR_OK) {
        delete n->host;
        n->host = nullptr;
        return nullptr;
    }
    attach_kernel_side(n);
    n->next = netif_list;
    netif_list = n;
    netif_set_addr(n, ipaddr, netmask, gw);
    if(netif_is_up(n) && !n->host->name.empty())
        set_flag(n->host->name, IFF_UP, true);
    if(netif_is_link_up(n) && !n->host->link_name.empty())
        set_flag(n->host->link_name, IFF_UP, true);
    host_lwip_wake(); // its packet socket is to be waited on
    return n;
}

void netif_remove(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n == nullptr || n->host == nullptr)
        return;
    dhcp_stop(n);
    for(netif** it = &netif_list; *it != nullptr; it = &(*it)->next) {
        if(*it == n) {
            *it = n->next;
            break;
        }
    }
    if(netif_default == n)
        netif_default = nullptr;
    if(n->host->packet_fd >= 0)
        close(n->host->packet_fd);
    delete n->host;
    n->host = nullptr;
    host_lwip_wake();
}

void netif_set_default(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    netif* previous = netif_default;
    netif_default = n;
    if(previous != nullptr && previous != n)
        update_route(previous);
    if(n != nullptr)
        update_route(n);
}

void netif_set_addr(netif* n, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask,
                    const ip4_addr_t* gw) {
    LWIP_ASSERT_CORE_LOCKED();
    const uint32_t address = ipaddr != nullptr ? ipaddr->addr : 0;
    const uint32_t mask = netmask != nullptr ? netmask->addr : 0;
    const uint32_t gateway = gw != nullptr ? gw->addr : 0;
    const bool changed =
        n->ip_addr.addr != address || n->netmask.addr != mask || n->gw.addr != gateway;
    n->ip_addr.addr = address;
    n->netmask.addr = mask;
    n->gw.addr = gateway;
    netif_host& h = *n->host;
    if(!h.name.empty() && changed) {
        set_ipv4(h.name, SIOCSIFADDR, address);
        if(address != 0)
            set_ipv4(h.name, SIOCSIFNETMASK, mask);
        update_route(n);
    }
    if(changed && netif_is_up(n))
        status_changed(n);
}

void netif_set_up(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(netif_is_up(n))
        return;
    n->flags |= NETIF_FLAG_UP;
    if(!n->host->name.empty()) {
        set_flag(n->host->name, IFF_UP, true);
        // Taking the interface down drops the kernel's address with it.
        if(n->ip_addr.addr != 0) {
            set_ipv4(n->host->name, SIOCSIFADDR, n->ip_addr.addr);
            set_ipv4(n->host->name, SIOCSIFNETMASK, n->netmask.addr);
        }
        update_route(n);
    }
    status_changed(n);
}

void netif_set_down(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!netif_is_up(n))
        return;
    n->flags = static_cast<uint8_t>(n->flags & ~NETIF_FLAG_UP);
    if(!n->host->name.empty()) {
        update_route(n);
        set_flag(n->host->name, IFF_UP, false);
    }
    status_changed(n);
}

void netif_set_link_up(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    const bool was_up = netif_is_link_up(n);
    n->flags |= NETIF_FLAG_LINK_UP;
    if(!n->host->link_name.empty()) {
        set_flag(n->host->link_name, IFF_UP, true);
    } else if(!was_up && !n->host->name.empty() && netif_is_up(n)) {
        // An interface the kernel carries by itself has no link of its
        // own: its up state is the link, and taking it down dropped the
        // address.
        set_flag(n->host->name, IFF_UP, true);
        if(n->ip_addr.addr != 0) {
            set_ipv4(n->host->name, SIOCSIFADDR, n->ip_addr.addr);
            set_ipv4(n->host->name, SIOCSIFNETMASK, n->netmask.addr);
        }
        update_route(n);
    }
}

void netif_set_link_down(netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    const bool was_up = netif_is_link_up(n);
    n->flags = static_cast<uint8_t>(n->flags & ~NETIF_FLAG_LINK_UP);
    if(!n->host->link_name.empty()) {
        set_flag(n->host->link_name, IFF_UP, false);
    } else if(was_up && !n->host->name.empty() && netif_is_up(n)) {
        update_route(n);
        set_flag(n->host->name, IFF_UP, false);
    }
}

void netif_set_status_callback(netif* n, netif_status_callback_fn status_callback) {
    LWIP_ASSERT_CORE_LOCKED();
    if(n != nullptr)
        n->status_callback = status_callback;
}

err_t etharp_output(netif* n, pbuf* q, const ip4_addr_t* ipaddr) {
    (void)n;
    (void)q;
    (void)ipaddr;
    // The kernel resolves and sends; frames reach linkoutput from its side.
    return ERR_OK;
}

err_t tcpip_input(pbuf* p, netif* inp) {
    if(p == nullptr || inp == nullptr)
        return ERR_ARG;
    if(p->tot_len <= ETH_PAD_SIZE || static_cast<size_t>(p->tot_len - ETH_PAD_SIZE) > kFrameMax)
        return ERR_VAL;
    auto* received = new Received{};
    received->target = inp;
    received->size = static_cast<uint16_t>(p->tot_len - ETH_PAD_SIZE);
    pbuf_copy_partial(p, received->frame, received->size, ETH_PAD_SIZE);
    const err_t result = tcpip_callback(deliver_received, received);
    if(result != ERR_OK) {
        delete received;
        return result;
    }
    pbuf_free(p);
    return ERR_OK;
}

} // extern "C"
