// OTG_HS model: the bus as the device controller sees it, and the data path
// of the network function. A fresh board has its USB host attached, so the
// USB network is there once the host has enumerated the device.
#include "mcu_usb.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mcu_nvic.h"
#include "mcu_usb_i.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

constexpr const char* kCableInterface = "EXcable";
constexpr size_t kFrameMax = 1600;
// Frames a host holds for a device that does not take them; more are lost.
constexpr size_t kQueuedFrames = 64;

using Frame = std::vector<uint8_t>;

struct Usb {
    bool attached = true;
    bool suspended = false;
    bool configured = false;
    std::deque<McuUsbEvent> events;
    std::deque<Frame> to_device;
    std::deque<Frame> to_host; // only without a link
    uint32_t taken = 0;        // by the device
    uint32_t sent = 0;         // by the device
    uint32_t dropped = 0;
};

std::mutex& usb_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Usb& usb() {
    static auto* u = new Usb;
    return *u;
}

using Lock = std::lock_guard<std::mutex>;

// The device's end of the cable, where the board has one.
struct Link {
    int fd = -1;
    int index = 0;
    int last_error = 0;
};

Link& link() {
    static auto* l = new Link;
    return *l;
}

// Under the lock.
void queue(Usb& u, McuUsbEvent event) {
    u.events.push_back(event);
}

bool bus_carries(const Usb& u) {
    return u.attached && u.configured && !u.suspended;
}

void set_link_up(bool up) {
    if(link().index == 0)
        return;
    static const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", kCableInterface);
    if(ioctl(control, SIOCGIFFLAGS, &ifr) != 0)
        return;
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ioctl(control, SIOCSIFFLAGS, &ifr);
}

// Under the lock: the link as the bus now is.
void update_link(Usb& u) {
    set_link_up(bus_carries(u));
    if(!bus_carries(u))
        u.to_device.clear();
}

// Bound to a link that is down it starts with ENETDOWN pending, and gets
// it again each time the link goes down.
int open_packet_socket(int index) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if(fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index;
    if(bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the pending error, so poll stops reporting it; names it once.
void take_error(int fd, int& last_error) {
    int error = 0;
    socklen_t length = sizeof(error);
    if(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
        return;
    // A link going down is the cable's own state (unplugged, not yet
    // configured), not a fault worth a line amid the debug port's.
    if(error != last_error && error != ENETDOWN) {
        last_error = error;
        std::fprintf(stderr, "mcu: USB cable's packet socket: %s\n", std::strerror(error));
    }
}

std::atomic<uint32_t> link_passes{0};

void link_thread() {
    pthread_setname_np(pthread_self(), "UsbCable");
    Link& l = link();
    uint8_t frame[kFrameMax];
    for(;;) {
        int fd;
        {
            Lock lock(usb_mutex());
            fd = l.fd;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        link_passes.fetch_add(1);
        if(ready < 0) {
            if(errno == EINTR)
                continue;
            std::fprintf(stderr, "mcu: USB cable: poll failed: %s\n", std::strerror(errno));
            return;
        }
        if(p.revents & (POLLNVAL | POLLHUP)) {
            // Nothing left to read from it: a fresh socket takes its place
            // (senders use it under the lock).
            Lock lock(usb_mutex());
            if(!(p.revents & POLLNVAL))
                close(l.fd);
            l.fd = open_packet_socket(l.index);
            if(l.fd < 0) {
                std::fprintf(stderr, "mcu: USB cable: packet socket lost\n");
                return;
            }
            continue;
        }
        if(p.revents & POLLERR)
            take_error(fd, l.last_error);
        if(!(p.revents & POLLIN))
            continue;
        for(int i = 0; i < 64; ++i) {
            const ssize_t size = recv(fd, frame, sizeof(frame), MSG_DONTWAIT | MSG_TRUNC);
            if(size < 0)
                break;
            if(static_cast<size_t>(size) <= sizeof(frame) && size >= 14)
                mcu_usb_host_send(frame, static_cast<size_t>(size));
        }
    }
}

} // namespace

void mcu_usb_set_configured(bool configured) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    u.configured = configured && u.attached;
    update_link(u);
}

extern "C" {

bool mcu_usb_set_cable(bool attached) {
    {
        Lock lock(usb_mutex());
        Usb& u = usb();
        if(u.attached == attached)
            return false;
        u.attached = attached;
        u.suspended = false;
        u.configured = false;
        update_link(u);
        queue(u, attached ? McuUsbEventConnect : McuUsbEventDisconnect);
    }
    mcu_nvic_set_pending(MCU_IRQ_OTG_HS);
    return true;
}

bool mcu_usb_cable(void) {
    Lock lock(usb_mutex());
    return usb().attached;
}

bool mcu_usb_set_suspended(bool suspended) {
    {
        Lock lock(usb_mutex());
        Usb& u = usb();
        if(!u.attached || u.suspended == suspended)
            return false;
        u.suspended = suspended;
        update_link(u);
        queue(u, suspended ? McuUsbEventSuspend : McuUsbEventResume);
    }
    mcu_nvic_set_pending(MCU_IRQ_OTG_HS);
    return true;
}

bool mcu_usb_suspended(void) {
    Lock lock(usb_mutex());
    return usb().suspended;
}

bool mcu_usb_take_event(McuUsbEvent* event) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    if(u.events.empty())
        return false;
    *event = u.events.front();
    u.events.pop_front();
    return true;
}

void mcu_usb_reset_state(void) {
    Lock lock(usb_mutex());
    usb() = Usb{};
}

bool mcu_usb_host_configured(void) {
    Lock lock(usb_mutex());
    return usb().configured && usb().attached;
}

void mcu_usb_link_start(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        Link& l = link();
        const int index = static_cast<int>(if_nametoindex(kCableInterface));
        if(index == 0)
            return; // no cable's end on this board's network
        const int fd = open_packet_socket(index);
        if(fd < 0) {
            std::fprintf(stderr, "mcu: USB cable: no packet socket: %s\n", std::strerror(errno));
            return;
        }
        {
            Lock lock(usb_mutex());
            l.fd = fd;
            l.index = index;
            update_link(usb());
        }
        std::thread(link_thread).detach();
    });
}

bool mcu_usb_send_frame(const uint8_t* frame, size_t size) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    if(!bus_carries(u) || size == 0 || size > kFrameMax)
        return false;
    Link& l = link();
    if(l.index == 0) {
        if(u.to_host.size() >= kQueuedFrames)
            return false;
        u.to_host.emplace_back(frame, frame + size);
        ++u.sent;
        return true;
    }
    if(l.fd < 0 || send(l.fd, frame, size, MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
        ++u.dropped;
        return false;
    }
    ++u.sent;
    return true;
}

size_t mcu_usb_take_frame(uint8_t* frame, size_t size) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    if(u.to_device.empty())
        return 0;
    Frame taken = std::move(u.to_device.front());
    u.to_device.pop_front();
    if(taken.size() > size) {
        ++u.dropped;
        return 0;
    }
    std::memcpy(frame, taken.data(), taken.size());
    ++u.taken;
    return taken.size();
}

uint32_t mcu_usb_link_passes(void) {
    return link_passes.load();
}

void mcu_usb_frame_counts(uint32_t* to_device, uint32_t* to_host, uint32_t* dropped) {
    Lock lock(usb_mutex());
    *to_device = usb().taken;
    *to_host = usb().sent;
    *dropped = usb().dropped;
}

bool mcu_usb_host_send(const uint8_t* frame, size_t size) {
    {
        Lock lock(usb_mutex());
        Usb& u = usb();
        if(!bus_carries(u) || size == 0 || size > kFrameMax ||
           u.to_device.size() >= kQueuedFrames) {
            ++u.dropped;
            return false;
        }
        const bool was_empty = u.to_device.empty();
        u.to_device.emplace_back(frame, frame + size);
        // One interrupt while frames wait: the driver takes them all.
        if(!was_empty)
            return true;
        queue(u, McuUsbEventFrame);
    }
    mcu_nvic_set_pending(MCU_IRQ_OTG_HS);
    return true;
}

size_t mcu_usb_host_take(uint8_t* frame, size_t size) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    if(u.to_host.empty() || u.to_host.front().size() > size)
        return 0;
    const size_t taken = u.to_host.front().size();
    std::memcpy(frame, u.to_host.front().data(), taken);
    u.to_host.pop_front();
    return taken;
}

} // extern "C"
