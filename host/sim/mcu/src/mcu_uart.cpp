#include "mcu_uart.h"

#include <deque>
#include <unistd.h>

#include "mcu_dma.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"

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
    McuUartSink sink = nullptr;
    void* sink_context = nullptr;
    McuUartWatch watch = nullptr;
    void* watch_context = nullptr;
    uint32_t pending_errors = 0;
    bool cts_blocked = false;
    bool abr_detected = true;
    bool abr_error = false;
};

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

void send(unsigned index, const uint8_t* data, size_t size) {
    Port& p = ports[index];
    if(p.sink != nullptr && size > 0)
        p.sink(index, data, size, p.sink_context);
}

void drain_tx(unsigned index) {
    Port& p = ports[index];
    while(!p.tx_fifo.empty() && can_send(p)) {
        const uint8_t byte = p.tx_fifo.front();
        p.tx_fifo.pop_front();
        send(index, &byte, 1);
    }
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
    return ports[port].tx_fifo.empty();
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
        if(p.config.auto_baud && !p.config.auto_baud_flag && !p.config.auto_baud_error) {
            p.config.auto_baud_flag = p.abr_detected || p.abr_error;
            p.config.auto_baud_error = p.abr_error;
        }
    }
    refresh(port);
}

void mcu_uart_set_sink(unsigned port, McuUartSink sink, void* context) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].sink = sink;
    ports[port].sink_context = context;
}

void mcu_uart_set_watch(unsigned port, McuUartWatch watch, void* context) {
    if(!valid(port))
        return;
    mcu::Guard guard(mcu::lock());
    ports[port].watch = watch;
    ports[port].watch_context = context;
}

void mcu_uart_feed(unsigned port, const uint8_t* data, size_t size) {
    if(!valid(port))
        return;
    {
        mcu::Guard guard(mcu::lock());
        Port& p = ports[port];
        for(size_t i = 0; i < size; i++) {
            p.rx.push_back({data[i], p.pending_errors});
            if(p.rx.size() == 1)
                p.config.errors |= p.pending_errors;
            p.pending_errors = 0;
        }
    }
    refresh(port);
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
    ports[port].abr_detected = detected;
    ports[port].abr_error = error;
}

void mcu_uart_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    for(unsigned i = 0; i < MCU_UART_PORTS; i++)
        reset_port(i);
}
