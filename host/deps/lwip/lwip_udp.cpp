// Raw UDP over kernel datagram sockets, served by the worker. A pcb bound
// to a netif is bound to its kernel interface, so broadcasts leave there.
#include "lwip/udp.h"
#include "lwip/sys.h"
#include "lwip_host_i.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <string>

struct udp_pcb {
    int fd = -1;
    udp_recv_fn recv = nullptr;
    void* recv_arg = nullptr;
    std::string device;
    // Bound to a netif with no kernel interface behind it (loopback
    // mapping): it stays on loopback and never reaches the host's networks.
    bool detached = false;
    bool removed = false;
    bool unwatched = false; // hung up or gone: poll has nothing more for it
    int last_error = 0;     // the last error of the socket that was logged
};

const ip_addr_t ip_addr_broadcast = {0xFFFFFFFFU};

namespace {

std::list<udp_pcb*>& pcbs() {
    static auto* list = new std::list<udp_pcb*>;
    return *list;
}

} // namespace

void host_udp_collect(std::vector<pollfd>& fds, std::vector<udp_pcb*>& owners) {
    for(auto it = pcbs().begin(); it != pcbs().end();) {
        udp_pcb* pcb = *it;
        if(pcb->removed) {
            if(pcb->fd >= 0)
                close(pcb->fd);
            delete pcb;
            it = pcbs().erase(it);
            continue;
        }
        if(pcb->fd >= 0 && pcb->recv != nullptr && !pcb->unwatched) {
            fds.push_back(pollfd{pcb->fd, POLLIN, 0});
            owners.push_back(pcb);
        }
        ++it;
    }
}

void host_udp_ready(udp_pcb* pcb, short revents) {
    if(pcb->removed)
        return;
    if(revents & (POLLNVAL | POLLHUP)) {
        lwip_glue_log("udp %d: %s, no longer read", pcb->fd,
                      (revents & POLLNVAL) ? "closed" : "hung up");
        pcb->unwatched = true;
        return;
    }
    if(revents & POLLERR) {
        host_lwip_take_error(pcb->fd, "udp", pcb->last_error);
        // Errors queued for the socket (ICMP reports) are told by poll until read.
        uint8_t discard[256];
        for(int i = 0; i < 16; ++i) {
            iovec piece{discard, sizeof(discard)};
            msghdr message{};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            if(recvmsg(pcb->fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
                break;
        }
    }
    if(!(revents & POLLIN))
        return;
    for(int i = 0; i < 16 && !pcb->removed && pcb->recv != nullptr; ++i) {
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(pcb->fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if(n < 0)
            return;
        pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<uint16_t>(n), PBUF_POOL);
        if(p == nullptr)
            continue;
        pbuf_take(p, buffer, static_cast<uint16_t>(n));
        const ip_addr_t addr{from.sin_addr.s_addr};
        pcb->recv(pcb->recv_arg, pcb, p, &addr, ntohs(from.sin_port));
    }
}

int host_udp_fd(udp_pcb* pcb) {
    return pcb != nullptr ? pcb->fd : -1;
}

extern "C" {

udp_pcb* udp_new(void) {
    LWIP_ASSERT_CORE_LOCKED();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return nullptr;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto* pcb = new udp_pcb{};
    pcb->fd = fd;
    pcbs().push_back(pcb);
    return pcb;
}

void udp_remove(udp_pcb* pcb) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb != nullptr)
        pcb->removed = true;
    host_lwip_wake(); // the worker closes it
}

err_t udp_bind(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb == nullptr || pcb->fd < 0)
        return ERR_ARG;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ipaddr != nullptr ? ipaddr->addr : 0;
    if(pcb->detached)
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if(bind(pcb->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return ERR_USE;
    return ERR_OK;
}

void udp_bind_netif(udp_pcb* pcb, const netif* n) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb == nullptr || n == nullptr)
        return;
    pcb->device.assign(n->name, 2);
    pcb->detached = if_nametoindex(pcb->device.c_str()) == 0;
    if(!pcb->detached)
        setsockopt(pcb->fd, SOL_SOCKET, SO_BINDTODEVICE, pcb->device.c_str(),
                   static_cast<socklen_t>(pcb->device.size()));
}

void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb == nullptr)
        return;
    pcb->recv = recv;
    pcb->recv_arg = recv_arg;
    host_lwip_wake(); // a receiver's socket is waited on from now
}

err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb == nullptr || p == nullptr || dst_ip == nullptr)
        return ERR_ARG;
    // No route off loopback for a detached pcb: the datagram goes nowhere.
    if(pcb->detached && (ntohl(dst_ip->addr) >> 24) != 127)
        return ERR_OK;
    uint8_t buffer[2048];
    const uint16_t size = pbuf_copy_partial(p, buffer, sizeof(buffer), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dst_ip->addr;
    sa.sin_port = htons(dst_port);
    if(sendto(pcb->fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) !=
       size)
        return ERR_BUF;
    return ERR_OK;
}

} // extern "C"
