#include "mcu_uart.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mcu_dma.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"
#include "mcu_rcc.h"

namespace {

constexpr uint32_t irq_lines[MCU_UART_PORTS] = {
    MCU_IRQ_USART1, MCU_IRQ_USART2, MCU_IRQ_USART3, MCU_IRQ_UART4, MCU_IRQ_UART5, MCU_IRQ_USART6,
};

struct RxByte {
    uint8_t value;
    uint32_t errors;
};

struct Port {
    McuUartConfig config{};
    std::deque<uint8_t> tx_fifo; // held back while CTS is blocked
    std::deque<RxByte> rx;       // FIFO plus what is still on the wire
    std::vector<uint8_t> line;   // sent to the host's terminal, not yet written
    McuUartSink sink = nullptr;
    void* sink_context = nullptr;
    McuUartWatch watch = nullptr;
    void* watch_context = nullptr;
    uint32_t pending_errors = 0;
    bool cts_blocked = false;
    // A result set by a test; otherwise detection waits for the peer.
    bool abr_forced = false;
    bool abr_detected = false;
    bool abr_error = false;
    // The last 0x55 from the peer, its rate and the port's own rate then: a
    // detection armed right after it arrived (the peer answers a leader at
    // once) still measures it, as long as the port kept its rate.
    uint32_t leader_rate = 0;
    uint32_t leader_line_rate = 0;
};

constexpr uint32_t msis_reset_hz = 4000000U;
constexpr uint32_t hse_hz = 16000000U;

// The system clock of this board's clock tree: MSIS at reset, PLL1 R from
// the crystal once the HAL switched over.
uint32_t system_clock_hz() {
    const McuClocks* clocks = mcu_rcc_clocks();
    const McuPll& pll = clocks->pll1;
    if(clocks->sysclk_source == McuClockSourcePll1R && pll.on && pll.m != 0 && pll.r != 0) {
        const uint32_t input = pll.source == McuClockSourceHse ? hse_hz : msis_reset_hz;
        return static_cast<uint32_t>(uint64_t{input} / pll.m * pll.n / pll.r);
    }
    if(clocks->sysclk_source == McuClockSourceHse)
        return hse_hz;
    return msis_reset_hz;
}

uint32_t rate_of(const McuUartConfig& c) {
    if(!c.enabled || c.divider == 0)
        return 0;
    const uint32_t scaled = system_clock_hz() / (c.prescaler ? c.prescaler : 1);
    if(c.over8) {
        const uint32_t div = (c.divider & 0xFFF0U) | ((c.divider & 0x0007U) << 1);
        return div == 0 ? 0 : (scaled * 2U) / div;
    }
    return scaled / c.divider;
}

// What auto-baud leaves in the registers after measuring `rate`.
void adopt_rate(McuUartConfig& c, uint32_t rate) {
    const uint32_t scaled = system_clock_hz() / (c.prescaler ? c.prescaler : 1);
    if(c.over8) {
        const uint32_t div = (scaled * 2U + rate / 2U) / rate;
        c.divider = (div & 0xFFF0U) | ((div & 0x000FU) >> 1);
    } else {
        c.divider = (scaled + rate / 2U) / rate;
    }
}

void stdout_sink(unsigned, const uint8_t* data, size_t size, void*) {
    // The debug port: the launcher shows it on its own standard output.
    while(size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size);
        if(written <= 0)
            return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void set_defaults(Port& port, unsigned index) {
    port = Port{};
    port.config.word_bits = 8;
    port.config.stop_bits = 1;
    port.config.prescaler = 1;
    if(index == 5)
        port.sink = stdout_sink;
}

// Built on first use: a peer may attach a port before static
// initialisation of this file has run.
Port* make_ports() {
    Port* table = new Port[MCU_UART_PORTS];
    for(unsigned i = 0; i < MCU_UART_PORTS; i++)
        set_defaults(table[i], i);
    return table;
}

struct PortTable {
    Port& operator[](unsigned index) const {
        static Port* table = make_ports();
        return table[index];
    }
};

const PortTable ports;

void reset_port(unsigned index) {
    set_defaults(ports[index], index);
}

bool valid(unsigned port) {
    return port < MCU_UART_PORTS;
}

bool can_send(const Port& p) {
    return p.config.enabled && p.config.transmitter && !(p.config.cts && p.cts_blocked);
}

// The debug port's bytes reach the host's terminal through a thread of
// their own: whatever the port sent while it was writing goes out in its
// next write, so a log line costs one call, not one per byte. Every other
// sink is called at once in the sending thread, under the chip's lock: a
// peer there reads the line's rate as the bytes leave, and tests count on
// bytes arriving as they are sent.
struct Terminal {
    std::condition_variable_any wake;
    std::atomic<bool> writing{false};
    std::atomic<bool> write_through{false};
    bool started = false;
};

Terminal& terminal() {
    // Never destroyed: its thread may still run at process exit.
    static auto* instance = new Terminal;
    return *instance;
}

constexpr unsigned debug_port = 5;

[[noreturn]] void terminal_thread() {
    std::unique_lock<std::recursive_mutex> lock(mcu::lock());
    for(;;) {
        Port& p = ports[debug_port];
        if(p.line.empty() || p.sink != stdout_sink) {
            terminal().wake.wait(lock);
            continue;
        }
        std::vector<uint8_t> burst;
        burst.swap(p.line);
        terminal().writing.store(true);
        lock.unlock();
        stdout_sink(debug_port, burst.data(), burst.size(), nullptr);
        terminal().writing.store(false, std::memory_order_release);
        lock.lock();
    }
}

// Under the chip's lock: the debug port's line is written out, so nothing
// it sent before is left behind (a halt's report, a reset, a new sink).
void terminal_settle() {
    while(terminal().writing.load(std::memory_order_acquire))
        std::this_thread::yield();
    Port& p = ports[debug_port];
    if(!p.line.empty()) {
        std::vector<uint8_t> burst;
        burst.swap(p.line);
        if(p.sink == stdout_sink)
            stdout_sink(debug_port, burst.data(), burst.size(), nullptr);
    }
}

void send(unsigned index, const uint8_t* data, size_t size) {
    Port& p = ports[index];
    if(p.sink == nullptr || size == 0)
        return;
    // A halted system writes its report before the process ends.
    if(index != debug_port || p.sink != stdout_sink || terminal().write_through.load()) {
        if(index == debug_port)
            terminal_settle();
        p.sink(index, data, size, p.sink_context);
        return;
    }
    p.line.insert(p.line.end(), data, data + size);
    if(!terminal().started) {
        terminal().started = true;
        std::thread(terminal_thread).detach();
    }
    terminal().wake.notify_one();
}

// What the FIFO holds leaves in one piece.
void drain_tx(unsigned index) {
    Port& p = ports[index];
    if(p.tx_fifo.empty() || !can_send(p))
        return;
    uint8_t burst[MCU_UART_FIFO_DEPTH];
    size_t size = 0;
    while(!p.tx_fifo.empty() && size < sizeof(burst)) {
        burst[size++] = p.tx_fifo.front();
        p.tx_fifo.pop_front();
    }
    send(index, burst, size);
}

// Runs the DMA requests of a port; returns the channels that completed.
void run_dma(unsigned index, int completed[2]) {
    Port& p = ports[index];
    completed[0] = completed[1] = -1;
    if(p.config.dma_tx && can_send(p)) {
        const int ch = mcu_dma_find_active(p.config.dma_tx_request);
        if(ch >= 0) {
            McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(ch));
            if(c->memory_to_peripheral && c->source != nullptr) {
                send(index, c->source + c->transferred, c->block_size - c->transferred);
                c->transferred = c->block_size;
                completed[0] = ch;
            }
        }
    }
    if(p.config.dma_rx && p.config.enabled && p.config.receiver) {
        const int ch = mcu_dma_find_active(p.config.dma_rx_request);
        if(ch >= 0) {
            McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(ch));
            if(!c->memory_to_peripheral && c->destination != nullptr) {
                while(c->transferred < c->block_size && !p.rx.empty()) {
                    c->destination[c->transferred++] = p.rx.front().value;
                    p.rx.pop_front();
                }
                if(c->transferred == c->block_size)
                    completed[1] = ch;
            }
        }
    }
}

// Tells the port's watch, outside the lock.
void notify(unsigned index) {
    McuUartWatch watch = nullptr;
    void* context = nullptr;
    {
        mcu::Guard guard(mcu::lock());
        watch = ports[index].watch;
        context = ports[index].watch_context;
    }
    if(watch != nullptr)
        watch(index, context);
}

// Applies every consequence of a change: held bytes, DMA, interrupts.
void refresh(unsigned index) {
    int completed[2];
    bool raise = false;
    McuUartWatch watch = nullptr;
    void* watch_context = nullptr;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[index];
        watch = p.watch;
        watch_context = p.watch_context;
        drain_tx(index);
        run_dma(index, completed);
        // A finished transfer is closed before the lock goes: otherwise a
        // refresh from another thread still finds it active and full and
        // completes it a second time, which would then close the next
        // transfer armed on the channel without any data in it.
        for(int ch : completed) {
            if(ch >= 0)
                mcu_dma_complete(static_cast<unsigned>(ch));
        }
        const bool data =
            p.config.enabled && p.config.receiver && !p.rx.empty() && !p.config.dma_rx;
        raise = (p.config.rx_interrupt && data) || (p.config.error_interrupt && p.config.errors);
    }
    if(raise)
        mcu_nvic_set_pending(irq_lines[index]);
    if(watch != nullptr)
        watch(index, watch_context);
}

} // namespace

McuUartConfig* mcu_uart(unsigned port) {
    return valid(port) ? &ports[port].config : nullptr;
}

unsigned mcu_uart_tx_room(unsigned port) {
    if(!valid(port))
        return 0;
    mcu::Guard guard(mcu::lock());
    const Port& p = ports[port];
    if(!p.config.enabled || !p.config.transmitter)
        return 0;
    return p.tx_fifo.size() >= MCU_UART_FIFO_DEPTH
               ? 0
               : MCU_UART_FIFO_DEPTH - static_cast<unsigned>(p.tx_fifo.size());
}

void mcu_uart_tx_write(unsigned port, uint8_t byte) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        if(!p.config.enabled || !p.config.transmitter)
            return;
        if(p.tx_fifo.size() >= MCU_UART_FIFO_DEPTH)
            return;
        p.tx_fifo.push_back(byte);
    }
    refresh(port);
}

bool mcu_uart_tx_empty(unsigned port) {
    if(!valid(port))
        return true;
    mcu::Guard guard(mcu::lock());
    // Sent means written to the host too: a wait for the end of a
    // transmission sees the bytes arrive.
    return ports[port].tx_fifo.empty() && ports[port].line.empty() &&
           !(port == debug_port && terminal().writing.load());
}

void mcu_uart_tx_flush(unsigned port) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].tx_fifo.clear();
}

bool mcu_uart_rx_available(unsigned port) {
    if(!valid(port))
        return false;
    mcu::Guard guard(mcu::lock());
    const Port& p = ports[port];
    return p.config.enabled && p.config.receiver && !p.rx.empty();
}

uint8_t mcu_uart_rx_read(unsigned port) {
    if(!valid(port))
        return 0;
    uint8_t value = 0;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        if(p.rx.empty())
            return 0;
        value = p.rx.front().value;
        p.rx.pop_front();
        if(!p.rx.empty())
            p.config.errors |= p.rx.front().errors;
    }
    // The FIFO has room again.
    notify(port);
    return value;
}

void mcu_uart_rx_flush(unsigned port) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        // Only the FIFO is flushed; bytes still on the wire arrive later.
        for(unsigned i = 0; i < MCU_UART_FIFO_DEPTH && !p.rx.empty(); i++)
            p.rx.pop_front();
    }
    notify(port);
}

void mcu_uart_clear_errors(unsigned port, uint32_t bits) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].config.errors &= ~bits;
}

void mcu_uart_update(unsigned port) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        McuUartConfig& c = p.config;
        if(p.abr_forced && c.auto_baud && !c.auto_baud_flag && !c.auto_baud_error) {
            c.auto_baud_flag = p.abr_detected || p.abr_error;
            c.auto_baud_error = p.abr_error;
        } else if(!p.abr_forced && c.auto_baud && !c.auto_baud_flag && !c.auto_baud_error &&
                  c.auto_baud_mode == 3 && p.leader_rate != 0 && p.leader_line_rate == rate_of(c)) {
            adopt_rate(c, p.leader_rate);
            c.auto_baud_flag = true;
            p.leader_rate = 0;
        }
    }
    refresh(port);
}

void mcu_uart_set_sink(unsigned port, McuUartSink sink, void* context) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    if(port == debug_port)
        terminal_settle();
    ports[port].sink = sink;
    ports[port].sink_context = context;
}

void mcu_uart_rx_drop_line(unsigned port) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    Port& p = ports[port];
    while(p.rx.size() > MCU_UART_FIFO_DEPTH)
        p.rx.pop_back();
}

void mcu_uart_set_watch(unsigned port, McuUartWatch watch, void* context) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].watch = watch;
    ports[port].watch_context = context;
}

void mcu_uart_feed(unsigned port, const uint8_t* data, size_t size) {
    mcu_uart_feed_at(port, data, size, 0);
}

void mcu_uart_feed_at(unsigned port, const uint8_t* data, size_t size, uint32_t rate) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        for(size_t i = 0; i < size; i++) {
            uint8_t value = data[i];
            uint32_t errors = p.pending_errors;
            p.pending_errors = 0;
            McuUartConfig& c = p.config;
            const bool detecting = c.auto_baud && !c.auto_baud_flag && !c.auto_baud_error &&
                                   !p.abr_forced && rate != 0;
            if(detecting && (c.auto_baud_mode != 3 || value == 0x55)) {
                adopt_rate(c, rate);
                c.auto_baud_flag = true;
                p.leader_rate = 0;
            } else if(rate != 0 && !mcu_uart_rates_match(rate, rate_of(c))) {
                value = mcu_uart_garble(value);
                errors |= MCU_UART_FE;
            } else if(value == 0x55 && rate != 0) {
                p.leader_rate = rate;
                p.leader_line_rate = rate_of(c);
            }
            p.rx.push_back({value, errors});
            if(p.rx.size() == 1)
                p.config.errors |= errors;
        }
    }
    refresh(port);
}

uint32_t mcu_uart_line_rate(unsigned port) {
    if(!valid(port))
        return 0;
    mcu::Guard guard(mcu::lock());
    return rate_of(ports[port].config);
}

bool mcu_uart_rates_match(uint32_t a, uint32_t b) {
    if(a == 0 || b == 0)
        return a == b;
    const uint64_t high = a > b ? a : b;
    const uint64_t low = a > b ? b : a;
    return (high - low) * 100 <= low * 3;
}

uint8_t mcu_uart_garble(uint8_t byte) {
    // A fast sender's byte seen by a slow receiver: a few long bits.
    const uint8_t garbled = static_cast<uint8_t>((byte | 0x80) ^ 0x3C);
    return garbled == byte ? static_cast<uint8_t>(byte ^ 0x01) : garbled;
}

bool mcu_uart_rts_asserted(unsigned port) {
    if(!valid(port))
        return false;
    mcu::Guard guard(mcu::lock());
    const Port& p = ports[port];
    if(!p.config.rts)
        return true;
    if(!p.config.enabled || !p.config.receiver)
        return false;
    if(p.config.dma_rx && mcu_dma_find_active(p.config.dma_rx_request) >= 0)
        return true;
    return p.rx.size() < MCU_UART_FIFO_DEPTH;
}

uint32_t mcu_uart_rx_room(unsigned port) {
    if(!valid(port))
        return 0;
    mcu::Guard guard(mcu::lock());
    const Port& p = ports[port];
    if(!p.config.enabled || !p.config.receiver || !mcu_uart_rts_asserted(port))
        return 0;
    if(p.config.dma_rx) {
        const int channel = mcu_dma_find_active(p.config.dma_rx_request);
        if(channel >= 0) {
            const McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(channel));
            return c->block_size > c->transferred ? c->block_size - c->transferred : 1;
        }
    }
    return p.rx.empty() ? MCU_UART_FIFO_DEPTH : 1;
}

void mcu_uart_inject_errors(unsigned port, uint32_t bits) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].pending_errors |= bits;
}

void mcu_uart_set_cts_blocked(unsigned port, bool blocked) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        ports[port].cts_blocked = blocked;
    }
    refresh(port);
}

bool mcu_uart_is_cts_blocked(unsigned port) {
    if(!valid(port))
        return false;
    mcu::Guard guard(mcu::lock());
    return ports[port].cts_blocked;
}

void mcu_uart_set_auto_baud_result(unsigned port, bool detected, bool error) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].abr_forced = true;
    ports[port].abr_detected = detected;
    ports[port].abr_error = error;
}

void mcu_uart_settle(void) {
    mcu::Guard guard(mcu::lock());
    terminal_settle();
}

void mcu_uart_write_through(void) {
    mcu::Guard guard(mcu::lock());
    terminal_settle();
    terminal().write_through.store(true);
}

void mcu_uart_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    terminal_settle();
    for(unsigned i = 0; i < MCU_UART_PORTS; i++)
        reset_port(i);
}
