#include "host_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "mcu_bus.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned port_a = 0;
constexpr unsigned port_c = 2;
constexpr unsigned wired_ports = 2; // USART1 (link), USART2 (bootloader)
constexpr uint32_t credit_chunk = 1024;
constexpr unsigned link_port = 0;
// Bytes of the peer held on the link port ahead of the chip's room: one frame.
constexpr uint32_t frame_ahead = 1024;
// Paced mode: line time the wire may make up at once. A gap the simulation
// itself makes (the hops between a credit and the peer's bytes) is made up
// this far; the average never exceeds the line's rate.
constexpr double burst_seconds = 0.002;

struct Line {
    unsigned port;
    unsigned pin;
};
// Pin ids on the socket: the shared request line, reset, boot-select.
constexpr Line lines[3] = {{port_a, 0}, {port_a, 4}, {port_c, 7}};

// Line time of one direction of a paced port: a token bucket in bytes.
struct Pace {
    double tokens = 0;
    Clock::time_point at{};

    void refill(Clock::time_point now, double bytes_per_s, double burst) {
        if(at != Clock::time_point{}) {
            tokens = std::min(
                tokens + std::chrono::duration<double>(now - at).count() * bytes_per_s, burst);
        }
        at = now;
    }
    // When `bytes` will have been paid for.
    Clock::time_point ready_at(double bytes, double bytes_per_s) const {
        if(tokens >= bytes)
            return at;
        const double wait = (bytes - tokens) / bytes_per_s;
        return at +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)) +
               std::chrono::microseconds(1);
    }
};

// Bytes from the peer sent at one line rate (0: the peer did not say).
struct Segment {
    std::string bytes;
    uint32_t rate;
};

struct UartSide {
    std::deque<Segment> pending; // from the peer, not yet taken by the chip (under feed_mutex)
    uint32_t peer_rate = 0;      // the rate the peer sends at, from its 'R'
    uint32_t announced_rate = 0; // the chip's rate last told to the peer (under the mutex)
    uint32_t outstanding = 0;    // credit granted, bytes not yet arrived (under feed_mutex)
    std::string to_wire;         // from the chip, paced out (paced mode only; under the mutex)
    bool peer_holds_cts = false;
    bool pace_holds_cts = false;
    bool cts_applied = false;
    Pace rx; // under feed_mutex
    Pace tx;
};

struct Wire {
    int fd = -1;
    // eventfd: something for the wire thread to do. Made once and kept, so
    // a late wake from a firmware thread never writes to a reused fd.
    std::atomic<int> wake_fd{-1};
    uint32_t baud = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    // Held through a connect and a stop: a stop waits for a connect under way.
    std::mutex life_mutex;
    std::atomic<bool> wake_pending{false};
    int observer = -1;
    bool lines_attached = false;

    std::mutex
        mutex; // guards `out`, `to_wire` and `levels`; never held while calling the chip model
    std::string out; // envelopes to the peer
    int levels[3] = {-1, -1, -1};
    // Guards what the peer sent and the chip has not taken yet: fed by
    // this thread and by the thread that arms a reception. Taken before the
    // chip model's lock and before `mutex`.
    std::mutex feed_mutex;

    // The firmware pulled the request line: on the device the peer hears it
    // at once and drops the rest of the frame it was sending, but here what
    // it sent before it heard is still on its way. Set at the edge, under
    // the chip model's lock; the link's bytes from the peer are dropped from
    // then on (`dropping`, under feed_mutex) until its 'X' says it dropped
    // its own.
    std::atomic<bool> requested{false};
    bool dropping = false;

    // Wire thread only.
    UartSide uart[wired_ports]; // except to_wire
    std::string in;             // partial envelopes from the peer
    std::string sending;        // envelopes the socket did not take yet
    bool again = false;         // the thread itself changed the chip: look again
};

// Never destroyed: the wire thread may still run at process exit.
Wire& wire = *new Wire;

thread_local bool on_wire_thread = false;
thread_local bool feeding = false;

// Only the link UART is paced; the bootloader's port is slow enough as it is
// and keeps its rate announcements in order with its bytes.
bool paced(unsigned port) {
    return wire.baud != 0 && port == 0;
}

// Any thread: the wire thread has something to look at. One eventfd write
// per batch of changes; the thread clears the flag before it looks.
void wake() {
    if(on_wire_thread) {
        wire.again = true;
        return;
    }
    if(wire.wake_pending.exchange(true))
        return;
    const uint64_t one = 1;
    (void)!::write(wire.wake_fd.load(), &one, sizeof(one));
}

size_t pending_bytes(const UartSide& side) {
    size_t n = 0;
    for(const Segment& segment : side.pending)
        n += segment.bytes.size();
    return n;
}

void envelope(std::string& out, char type, unsigned port, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    do {
        const size_t piece = size > 0xFFFF ? 0xFFFF : size;
        const char header[4] = {type, static_cast<char>(port), static_cast<char>(piece & 0xFF),
                                static_cast<char>(piece >> 8)};
        out.append(header, 4);
        out.append(bytes, piece);
        bytes += piece;
        size -= piece;
    } while(size > 0);
}

void uart_sink(unsigned port, const uint8_t* data, size_t size, void*) {
    // Runs in the transmitting firmware thread, under the chip model's lock
    // (recursive, so the rate can be read here).
    const uint32_t rate = mcu_uart_line_rate(port);
    {
        std::lock_guard<std::mutex> lock(wire.mutex);
        // The peer learns the rate ahead of the bytes sent at it.
        if(rate != wire.uart[port].announced_rate) {
            wire.uart[port].announced_rate = rate;
            const uint8_t payload[4] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                        static_cast<uint8_t>(rate >> 16),
                                        static_cast<uint8_t>(rate >> 24)};
            envelope(wire.out, 'R', port, payload, sizeof(payload));
        }
        if(paced(port)) {
            wire.uart[port].to_wire.append(reinterpret_cast<const char*>(data), size);
        } else {
            envelope(wire.out, 'D', port, data, size);
        }
    }
    wake();
}

Clock::time_point feed(unsigned port, Clock::time_point now);

// The chip can take more, e.g. a reception was armed. On the link port the
// thread that armed it feeds the bytes held here at once, rather than
// leaving it to a wake of the wire thread; that thread still looks, to
// credit the peer. Busy or re-entered (the feed changes the chip), the
// wire thread does it all.
void uart_watch(unsigned port, void*) {
    if(port == link_port && !on_wire_thread && !feeding && wire.running) {
        std::unique_lock<std::mutex> lock(wire.feed_mutex, std::try_to_lock);
        if(lock.owns_lock()) {
            feeding = true;
            feed(port, Clock::now());
            feeding = false;
        }
    }
    wake();
}

void pin_observer(unsigned port, unsigned pin, bool level, void*) {
    for(unsigned id = 0; id < 3; id++) {
        if(lines[id].port != port || lines[id].pin != pin)
            continue;
        // The firmware's pull, not the peer's own. What the peer sent before
        // it heard of it and the chip has not taken into its FIFO goes at
        // once (the edge is under the chip model's lock); what waits here
        // goes with the next feed.
        const bool request =
            id == 0 && !level && mcu_gpio_get_chip_drive(port, pin) == McuGpioDriveLow;
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(wire.mutex);
            if(wire.levels[id] == static_cast<int>(level))
                return;
            if(request && wire.levels[id] == 1) {
                wire.requested = true;
                drop = true;
            }
            wire.levels[id] = level;
            const uint8_t payload[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(level)};
            envelope(wire.out, 'P', 0, payload, sizeof(payload));
        }
        if(drop)
            mcu_uart_rx_drop_line(link_port);
        // Before the connection the edge waits in `out`.
        if(wire.running)
            wake();
    }
}

// How much the chip can take right now: the rest of an armed DMA reception
// (a frame at most), or what its receive FIFO has room for.
uint32_t receive_room(unsigned port) {
    return std::min(mcu_uart_rx_room(port), credit_chunk);
}

// Under feed_mutex (and the chip model's lock, to be exact against the
// edge): whether the peer's link bytes are those of a frame it dropped on
// the firmware's request.
bool dropping(unsigned port, UartSide& side) {
    if(port != link_port)
        return false;
    if(wire.requested.exchange(false)) {
        side.pending.clear();
        wire.dropping = true;
    }
    return wire.dropping;
}

void handle_envelope(char type, unsigned port, const char* payload, size_t size) {
    switch(type) {
        case 'D':
            if(port < wired_ports) {
                std::lock_guard<std::mutex> lock(wire.feed_mutex);
                UartSide& side = wire.uart[port];
                side.outstanding =
                    size >= side.outstanding ? 0 : side.outstanding - static_cast<uint32_t>(size);
                if(dropping(port, side))
                    break;
                if(side.pending.empty() || side.pending.back().rate != side.peer_rate)
                    side.pending.push_back(Segment{{}, side.peer_rate});
                side.pending.back().bytes.append(payload, size);
            }
            break;
        case 'F':
            if(port < wired_ports && size > 0)
                wire.uart[port].peer_holds_cts = payload[0] != 0;
            break;
        case 'R':
            if(port < wired_ports && size >= 4) {
                const auto* b = reinterpret_cast<const uint8_t*>(payload);
                wire.uart[port].peer_rate = static_cast<uint32_t>(b[0]) | (b[1] << 8) |
                                            (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
            }
            break;
        case 'X':
            if(port < wired_ports) {
                std::lock_guard<std::mutex> lock(wire.feed_mutex);
                wire.uart[port].pending.clear();
                wire.uart[port].outstanding = 0;
                if(port == link_port) {
                    wire.requested = false;
                    wire.dropping = false;
                }
            }
            break;
        case 'P':
            if(size >= 2 && payload[0] == 0) {
                mcu_gpio_drive_external(lines[0].port, lines[0].pin,
                                        payload[1] ? McuGpioDriveLow : McuGpioDriveHigh);
            }
            break;
        default:
            break;
    }
}

bool read_from_peer() {
    char buffer[16384];
    for(;;) {
        const ssize_t n = ::recv(wire.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n == 0)
            return false;
        if(n < 0) {
            if(errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if(errno == EINTR)
                continue;
            return false;
        }
        wire.in.append(buffer, static_cast<size_t>(n));
    }
    size_t at = 0;
    while(wire.in.size() - at >= 4) {
        const size_t size =
            static_cast<uint8_t>(wire.in[at + 2]) | (static_cast<uint8_t>(wire.in[at + 3]) << 8);
        if(wire.in.size() - at < 4 + size)
            break;
        handle_envelope(wire.in[at], static_cast<uint8_t>(wire.in[at + 1]), wire.in.data() + at + 4,
                        size);
        at += 4 + size;
    }
    wire.in.erase(0, at);
    return true;
}

// Sends what the socket takes now; the rest waits for POLLOUT.
bool write_to_peer() {
    {
        std::lock_guard<std::mutex> lock(wire.mutex);
        if(wire.sending.empty()) {
            wire.sending.swap(wire.out);
        } else {
            wire.sending += wire.out;
            wire.out.clear();
        }
    }
    size_t done = 0;
    while(done < wire.sending.size()) {
        const ssize_t n = ::send(wire.fd, wire.sending.data() + done, wire.sending.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if(n < 0) {
            if(errno == EINTR)
                continue;
            if(errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    wire.sending.erase(0, done);
    return true;
}

void send_credit(unsigned port, uint32_t room) {
    const uint8_t credit[4] = {static_cast<uint8_t>(room), static_cast<uint8_t>(room >> 8),
                               static_cast<uint8_t>(room >> 16), static_cast<uint8_t>(room >> 24)};
    std::lock_guard<std::mutex> lock(wire.mutex);
    envelope(wire.out, 'C', port, credit, sizeof(credit));
}

// Peer -> chip while the chip's RTS allows it: into an armed DMA reception
// as much as it has room for, otherwise a byte at a time. Under feed_mutex.
// Returns when the line's pace next lets held bytes go.
Clock::time_point feed(unsigned port, Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    UartSide& side = wire.uart[port];
    const bool paced = ::paced(port);
    const double bytes_per_s = wire.baud / 10.0;
    const double burst = std::max(64.0, bytes_per_s * burst_seconds);
    if(paced)
        side.rx.refill(now, bytes_per_s, burst);
    while(!side.pending.empty()) {
        Segment& segment = side.pending.front();
        size_t fed = 0;
        while(fed < segment.bytes.size()) {
            const size_t room = std::min<size_t>(receive_room(port), segment.bytes.size() - fed);
            size_t n = room;
            if(paced) {
                if(side.rx.tokens < static_cast<double>(room)) {
                    if(room > 0)
                        next = std::min(next,
                                        side.rx.ready_at(static_cast<double>(room), bytes_per_s));
                    n = 0;
                }
            }
            if(n == 0)
                break;
            mcu_bus_lock();
            const bool drop = dropping(port, side);
            if(!drop) {
                mcu_uart_feed_at(port, reinterpret_cast<const uint8_t*>(segment.bytes.data()) + fed,
                                 n, segment.rate);
            }
            mcu_bus_unlock();
            if(drop)
                return next; // what was held is gone, `segment` with it
            if(paced)
                side.rx.tokens -= static_cast<double>(n);
            fed += n;
        }
        segment.bytes.erase(0, fed);
        if(!segment.bytes.empty())
            break;
        side.pending.pop_front();
    }
    return next;
}

// Moves what can move now. Returns when the line's pace next lets
// something move (Clock::time_point::max() when only an event can).
Clock::time_point pump(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    const double bytes_per_s = wire.baud / 10.0;
    const double burst = std::max(64.0, bytes_per_s * burst_seconds);
    for(unsigned port = 0; port < wired_ports; port++) {
        UartSide& side = wire.uart[port];
        const bool paced = ::paced(port);
        // Chip -> peer, paced: CTS is held while bytes wait for the wire.
        if(paced) {
            side.tx.refill(now, bytes_per_s, burst);
            std::lock_guard<std::mutex> lock(wire.mutex);
            if(!side.to_wire.empty()) {
                // Whole pieces when the line allows, rather than a trickle.
                const double want = std::min(static_cast<double>(side.to_wire.size()), burst);
                if(side.tx.tokens >= want) {
                    const size_t n =
                        std::min(side.to_wire.size(), static_cast<size_t>(side.tx.tokens));
                    envelope(wire.out, 'D', port, side.to_wire.data(), n);
                    side.to_wire.erase(0, n);
                    side.tx.tokens -= static_cast<double>(n);
                }
                if(!side.to_wire.empty()) {
                    const double rest = std::min(static_cast<double>(side.to_wire.size()), burst);
                    next = std::min(next, side.tx.ready_at(rest, bytes_per_s));
                }
            }
            side.pace_holds_cts = !side.to_wire.empty();
        }
        const bool hold = side.peer_holds_cts || side.pace_holds_cts;
        if(hold != side.cts_applied) {
            side.cts_applied = hold;
            mcu_uart_set_cts_blocked(port, hold);
        }

        std::lock_guard<std::mutex> lock(wire.feed_mutex);
        next = std::min(next, feed(port, now));

        // Credit for what the chip can take now, plus on the link port one
        // frame that waits here behind RTS as it would in the peer's
        // transmitter, beyond what is already promised (credited and on its
        // way, or here and not yet taken). The chip still takes nothing
        // while no reception is armed, but once one is (its watch wakes this
        // thread) the next frame is fed at once instead of after a round
        // trip to the peer. The peer's 'X' drops what waits here.
        {
            const uint32_t room = receive_room(port) + (port == link_port ? frame_ahead : 0);
            const uint64_t promised = uint64_t{side.outstanding} + pending_bytes(side);
            if(room > promised) {
                const uint32_t extra = room - static_cast<uint32_t>(promised);
                side.outstanding += extra;
                send_credit(port, extra);
            }
        }
    }
    return next;
}

void run() {
    on_wire_thread = true;
    pthread_setname_np(pthread_self(), "wire");
    // The line's pace wakes it at a time; the default slack (50 us) would
    // add to every paced frame.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    Clock::time_point next = Clock::time_point::max();
    while(wire.running) {
        pollfd waits[2] = {
            {wire.fd, static_cast<short>(POLLIN | (wire.sending.empty() ? 0 : POLLOUT)), 0},
            {wire.wake_fd, POLLIN, 0}};
        // No time-out unless the line's pace holds bytes back.
        timespec timeout{};
        const timespec* wait = nullptr;
        if(next != Clock::time_point::max()) {
            const auto left = std::max(next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        ::ppoll(waits, 2, wait, nullptr);
        if(waits[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(wire.wake_fd.load(), &count, sizeof(count));
        }
        // Cleared before looking: a change after this wakes the thread again.
        wire.wake_pending.exchange(false);
        if(!wire.running)
            break;
        if((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_from_peer())
            break;
        do {
            wire.again = false;
            next = pump(Clock::now());
        } while(wire.again);
        if(!write_to_peer())
            break;
    }
    // A co-processor that went away no longer lets the chip send.
    wire.connected = false;
    for(unsigned port = 0; port < wired_ports; port++)
        mcu_uart_set_cts_blocked(port, true);
}

} // namespace

bool host_wire_connect(const char* path, uint32_t baud) {
    std::lock_guard<std::mutex> life(wire.life_mutex);
    if(path == nullptr || wire.running)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if(std::strlen(path) >= sizeof(address.sun_path))
        return false;
    std::strcpy(address.sun_path, path);
    int fd = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for(;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0)
            return false;
        if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            break;
        ::close(fd);
        if(Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if(wire.wake_fd < 0)
        wire.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if(wire.wake_fd < 0) {
        ::close(fd);
        return false;
    }

    wire.fd = fd;
    wire.wake_pending = false;
    wire.baud = baud;
    wire.in.clear();
    wire.sending.clear();
    wire.again = false;
    {
        std::lock_guard<std::mutex> lock(wire.feed_mutex);
        for(UartSide& side : wire.uart)
            side = UartSide{};
        wire.requested = false;
        wire.dropping = false;
    }
    host_wire_attach_lines();
    for(unsigned port = 0; port < wired_ports; port++) {
        mcu_uart_set_sink(port, uart_sink, nullptr);
        mcu_uart_set_watch(port, uart_watch, nullptr);
    }

    wire.running = true;
    wire.connected = true;
    // The first look: what the chip can take already is credited.
    wake();
    wire.thread = std::thread(run);
    return true;
}

void host_wire_attach_lines(void) {
    if(wire.lines_attached)
        return;
    {
        std::lock_guard<std::mutex> lock(wire.mutex);
        wire.out.clear();
        for(int& level : wire.levels)
            level = -1;
    }
    // The board's pull-ups on the three lines.
    for(const Line& line : lines)
        mcu_gpio_drive_external(line.port, line.pin, McuGpioDriveHigh);
    wire.observer = mcu_gpio_add_observer(pin_observer, nullptr);
    // The pull-ups hold the lines high unless the chip drives them low (an
    // analog pin reads 0 whatever its net does).
    for(const Line& line : lines) {
        pin_observer(line.port, line.pin,
                     mcu_gpio_get_chip_drive(line.port, line.pin) != McuGpioDriveLow, nullptr);
    }
    wire.lines_attached = true;
}

bool host_wire_start(void) {
    const char* path = std::getenv(HOST_WIRE_SOCKET_ENV);
    if(path == nullptr || *path == '\0')
        return false;
    const char* baud = std::getenv(HOST_WIRE_BAUD_ENV);
    return host_wire_connect(
        path, baud != nullptr ? static_cast<uint32_t>(std::strtoul(baud, nullptr, 10)) : 0);
}

void host_wire_stop(void) {
    std::lock_guard<std::mutex> life(wire.life_mutex);
    if(!wire.running && !wire.thread.joinable())
        return;
    wire.running = false;
    {
        const uint64_t one = 1;
        (void)!::write(wire.wake_fd.load(), &one, sizeof(one));
    }
    if(wire.thread.joinable())
        wire.thread.join();
    if(wire.observer >= 0)
        mcu_gpio_remove_observer(wire.observer);
    wire.observer = -1;
    wire.lines_attached = false;
    for(unsigned port = 0; port < wired_ports; port++) {
        mcu_uart_set_sink(port, nullptr, nullptr);
        mcu_uart_set_watch(port, nullptr, nullptr);
    }
    ::close(wire.fd);
    wire.fd = -1;
    wire.connected = false;
}
