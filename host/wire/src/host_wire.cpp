#include "host_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "mcu_dma.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned port_a = 0;
constexpr unsigned port_c = 2;
constexpr unsigned wired_ports = 2; // USART1 (link), USART2 (bootloader)
constexpr uint32_t credit_chunk = 1024;

struct Line {
    unsigned port;
    unsigned pin;
};
// Pin ids on the socket: the shared request line, reset, boot-select.
constexpr Line lines[3] = {{port_a, 0}, {port_a, 4}, {port_c, 7}};

struct UartSide {
    std::string pending; // from the peer, not yet taken by the chip
    uint32_t outstanding = 0; // credit granted, bytes not yet arrived
    std::string to_wire; // from the chip, paced out (paced mode only)
    bool peer_holds_cts = false;
    bool pace_holds_cts = false;
    bool cts_applied = false;
    double rx_tokens = 0;
    double tx_tokens = 0;
};

struct Wire {
    int fd = -1;
    uint32_t baud = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    int observer = -1;
    bool lines_attached = false;

    std::mutex mutex; // guards `out`, `to_wire` and `levels`; never held while calling the chip model
    std::string out; // envelopes to the peer
    int levels[3] = {-1, -1, -1};

    UartSide uart[wired_ports]; // I/O thread only, except to_wire
    std::string in; // partial envelopes from the peer
};

// Never destroyed: the wire thread may still run at process exit.
Wire& wire = *new Wire;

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
    // Runs in the transmitting firmware thread, under the chip model's lock.
    std::lock_guard<std::mutex> lock(wire.mutex);
    if(wire.baud != 0) {
        wire.uart[port].to_wire.append(reinterpret_cast<const char*>(data), size);
    } else {
        envelope(wire.out, 'D', port, data, size);
    }
}

void pin_observer(unsigned port, unsigned pin, bool level, void*) {
    for(unsigned id = 0; id < 3; id++) {
        if(lines[id].port != port || lines[id].pin != pin) continue;
        std::lock_guard<std::mutex> lock(wire.mutex);
        if(wire.levels[id] == static_cast<int>(level)) return;
        wire.levels[id] = level;
        const uint8_t payload[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(level)};
        envelope(wire.out, 'P', 0, payload, sizeof(payload));
    }
}

// How much the chip can take right now: the rest of an armed DMA reception,
// or what its receive FIFO has room for.
uint32_t receive_room(unsigned port) {
    if(!mcu_uart_rts_asserted(port)) return 0;
    const McuUartConfig* config = mcu_uart(port);
    if(config->dma_rx) {
        const int channel = mcu_dma_find_active(config->dma_rx_request);
        if(channel >= 0) {
            const McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(channel));
            const uint32_t left = c->block_size > c->transferred ? c->block_size - c->transferred : 1;
            return left < credit_chunk ? left : credit_chunk;
        }
    }
    // An empty FIFO takes its whole depth; otherwise a byte at a time.
    return mcu_uart_rx_available(port) ? 1 : MCU_UART_FIFO_DEPTH;
}

void handle_envelope(char type, unsigned port, const std::string& payload) {
    switch(type) {
    case 'D':
        if(port < wired_ports) {
            UartSide& side = wire.uart[port];
            side.pending += payload;
            side.outstanding = payload.size() >= side.outstanding
                                   ? 0
                                   : side.outstanding - static_cast<uint32_t>(payload.size());
        }
        break;
    case 'F':
        if(port < wired_ports && !payload.empty()) wire.uart[port].peer_holds_cts = payload[0] != 0;
        break;
    case 'X':
        if(port < wired_ports) {
            wire.uart[port].pending.clear();
            wire.uart[port].outstanding = 0;
        }
        break;
    case 'P':
        if(payload.size() >= 2 && payload[0] == 0) {
            mcu_gpio_drive_external(lines[0].port, lines[0].pin, payload[1] ? McuGpioDriveLow : McuGpioDriveHigh);
        }
        break;
    default:
        break;
    }
}

bool read_from_peer() {
    char buffer[8192];
    for(;;) {
        const ssize_t n = ::recv(wire.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n == 0) return false;
        if(n < 0) {
            if(errno == EAGAIN || errno == EWOULDBLOCK) break;
            if(errno == EINTR) continue;
            return false;
        }
        wire.in.append(buffer, static_cast<size_t>(n));
    }
    size_t at = 0;
    while(wire.in.size() - at >= 4) {
        const size_t size = static_cast<uint8_t>(wire.in[at + 2]) | (static_cast<uint8_t>(wire.in[at + 3]) << 8);
        if(wire.in.size() - at < 4 + size) break;
        handle_envelope(wire.in[at], static_cast<uint8_t>(wire.in[at + 1]), wire.in.substr(at + 4, size));
        at += 4 + size;
    }
    wire.in.erase(0, at);
    return true;
}

bool write_to_peer() {
    std::string chunk;
    {
        std::lock_guard<std::mutex> lock(wire.mutex);
        chunk.swap(wire.out);
    }
    size_t done = 0;
    while(done < chunk.size()) {
        const ssize_t n = ::send(wire.fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if(n < 0) {
            if(errno == EINTR) continue;
            if(errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p = {wire.fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                if(!wire.running) return false;
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void pump(double elapsed_s) {
    const double bytes_per_s = wire.baud / 10.0;
    // Up to 2 ms of line time at once: the loop wakes every 0.1 ms or later.
    const double burst = std::max(64.0, bytes_per_s * 0.002);
    for(unsigned port = 0; port < wired_ports; port++) {
        UartSide& side = wire.uart[port];
        // Chip -> peer, paced: CTS is held while bytes wait for the wire.
        if(wire.baud != 0) {
            side.tx_tokens = std::min(side.tx_tokens + elapsed_s * bytes_per_s, burst);
            std::lock_guard<std::mutex> lock(wire.mutex);
            const size_t n = std::min(side.to_wire.size(), static_cast<size_t>(side.tx_tokens));
            if(n > 0) {
                envelope(wire.out, 'D', port, side.to_wire.data(), n);
                side.to_wire.erase(0, n);
                side.tx_tokens -= static_cast<double>(n);
            }
            side.pace_holds_cts = !side.to_wire.empty();
        }
        const bool hold = side.peer_holds_cts || side.pace_holds_cts;
        if(hold != side.cts_applied) {
            side.cts_applied = hold;
            mcu_uart_set_cts_blocked(port, hold);
        }

        // Peer -> chip while the chip's RTS allows it: into an armed DMA
        // reception as much as it has room for, otherwise a byte at a time.
        if(wire.baud != 0) side.rx_tokens = std::min(side.rx_tokens + elapsed_s * bytes_per_s, burst);
        size_t fed = 0;
        while(fed < side.pending.size()) {
            size_t n = std::min<size_t>(receive_room(port), side.pending.size() - fed);
            if(wire.baud != 0) n = std::min(n, static_cast<size_t>(side.rx_tokens));
            if(n == 0) break;
            mcu_uart_feed(port, reinterpret_cast<const uint8_t*>(side.pending.data()) + fed, n);
            if(wire.baud != 0) side.rx_tokens -= static_cast<double>(n);
            fed += n;
        }
        side.pending.erase(0, fed);

        // Credit only for what the chip can take now, so the peer's bytes
        // wait on its side as they would behind RTS.
        const McuUartConfig* config = mcu_uart(port);
        if(side.pending.empty() && side.outstanding == 0 && config->enabled && config->receiver) {
            const uint32_t room = receive_room(port);
            if(room > 0) {
                side.outstanding = room;
                const uint8_t credit[4] = {static_cast<uint8_t>(room), static_cast<uint8_t>(room >> 8),
                                           static_cast<uint8_t>(room >> 16), static_cast<uint8_t>(room >> 24)};
                std::lock_guard<std::mutex> lock(wire.mutex);
                envelope(wire.out, 'C', port, credit, sizeof(credit));
            }
        }
    }
}

void run() {
    auto last = Clock::now();
    while(wire.running) {
        bool has_out;
        {
            std::lock_guard<std::mutex> lock(wire.mutex);
            has_out = !wire.out.empty();
        }
        pollfd p = {wire.fd, static_cast<short>(POLLIN | (has_out ? POLLOUT : 0)), 0};
        const timespec wait = {0, 100000};
        ::ppoll(&p, 1, &wait, nullptr);
        if((p.revents & (POLLIN | POLLHUP | POLLERR)) && !read_from_peer()) break;
        const auto now = Clock::now();
        pump(std::chrono::duration<double>(now - last).count());
        last = now;
        if(!write_to_peer()) break;
    }
    // A co-processor that went away no longer lets the chip send.
    wire.connected = false;
    for(unsigned port = 0; port < wired_ports; port++) mcu_uart_set_cts_blocked(port, true);
}

} // namespace

bool host_wire_connect(const char* path, uint32_t baud) {
    if(path == nullptr || wire.running) return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if(std::strlen(path) >= sizeof(address.sun_path)) return false;
    std::strcpy(address.sun_path, path);
    int fd = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for(;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0) return false;
        if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
        ::close(fd);
        if(Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    wire.fd = fd;
    wire.baud = baud;
    wire.in.clear();
    for(UartSide& side : wire.uart) side = UartSide{};
    host_wire_attach_lines();
    for(unsigned port = 0; port < wired_ports; port++) mcu_uart_set_sink(port, uart_sink, nullptr);

    wire.running = true;
    wire.connected = true;
    wire.thread = std::thread(run);
    return true;
}

void host_wire_attach_lines(void) {
    if(wire.lines_attached) return;
    {
        std::lock_guard<std::mutex> lock(wire.mutex);
        wire.out.clear();
        for(int& level : wire.levels) level = -1;
    }
    // The board's pull-ups on the three lines.
    for(const Line& line : lines) mcu_gpio_drive_external(line.port, line.pin, McuGpioDriveHigh);
    wire.observer = mcu_gpio_add_observer(pin_observer, nullptr);
    // The pull-ups hold the lines high unless the chip drives them low (an
    // analog pin reads 0 whatever its net does).
    for(const Line& line : lines) {
        pin_observer(line.port, line.pin, mcu_gpio_get_chip_drive(line.port, line.pin) != McuGpioDriveLow, nullptr);
    }
    wire.lines_attached = true;
}

bool host_wire_start(void) {
    const char* path = std::getenv(HOST_WIRE_SOCKET_ENV);
    if(path == nullptr || *path == '\0') return false;
    const char* baud = std::getenv(HOST_WIRE_BAUD_ENV);
    return host_wire_connect(path, baud != nullptr ? static_cast<uint32_t>(std::strtoul(baud, nullptr, 10)) : 0);
}

void host_wire_stop(void) {
    if(!wire.running && !wire.thread.joinable()) return;
    wire.running = false;
    if(wire.thread.joinable()) wire.thread.join();
    if(wire.observer >= 0) mcu_gpio_remove_observer(wire.observer);
    wire.observer = -1;
    wire.lines_attached = false;
    for(unsigned port = 0; port < wired_ports; port++) mcu_uart_set_sink(port, nullptr, nullptr);
    ::close(wire.fd);
    wire.fd = -1;
    wire.connected = false;
}

bool host_wire_is_connected(void) {
    return wire.connected;
}
