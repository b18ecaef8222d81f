/*
 * Drives the USART and UART ports by polling, by receive interrupt and by DMA. A port is created
 * by init, which takes two DMA channels, applies a default set-up and enables the port; the other
 * calls look it up by the handle's id and stop on a check if it is missing. Sent data goes from
 * the caller into the transmit FIFO or is fetched by a DMA channel. Received data is announced
 * through the receive callback, which runs in interrupt context, as does the transmit callback.
 * Register changes are made under a Registers guard, with a Critical section where interrupt
 * handlers share the state.
 */
#include "mivo_hal_serial.h"

#include "core/base.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/thread.h"
#include <cstdlib>
#include <initializer_list>
#include "mcu_dma.h"
#include "mcu_uart.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_registers.h"

namespace {

// Fixed wiring of one port. A null pin is skipped by pin_setup, so such a port can be opened
// without its pins being touched.
struct MivoHalSerialResources {
    MivoHalBus bus;
    GpioAltFn alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    MivoHalInterruptId interrupt_id;
    // Request line numbers, written both to the DMA channel and to the port's own configuration.
    uint32_t dma_tx_request;
    uint32_t dma_rx_request;
};

// Indexed by the handle's id, so the rows must keep the order of the serial ids.
const MivoHalSerialResources resources[MivoHalSerialIdMax] = {
    {MivoHalBusUSART1, GpioAltFn7USART1, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts,
     &gpio_usart1_cts, MivoHalInterruptIdUsart1, 25, 24},
    {MivoHalBusUSART2, GpioAltFn7USART2, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr,
     MivoHalInterruptIdUsart2, 27, 26},
    {MivoHalBusUSART3, GpioAltFn7, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUsart3, 29,
     28},
    {MivoHalBusUART4, GpioAltFn8UART4, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUart4,
     31, 30},
    {MivoHalBusUART5, GpioAltFn8UART5, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUart5,
     33, 32},
    {MivoHalBusUSART6, GpioAltFn7USART6, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr,
     MivoHalInterruptIdUsart6, 122, 121},
};

// State of an open port, allocated zeroed by init and freed by deinit. Callbacks therefore start
// out null, and the handlers skip a null callback.
struct MivoHalSerial {
    // Borrowed from the caller and passed back to the callbacks, so it must outlive the port.
    MivoHalSerialHandle* handle;
    McuUartConfig* periph_ptr;
    MivoHalSerialRxCallback rx_callback;
    MivoHalSerialTxCallback tx_callback;
    void* callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
};

// Null for a port that is not open. Init and deinit are the two places that write it.
MivoHalSerial* serial_ports[MivoHalSerialIdMax];

// The polled calls time out on the cycle counter (about 26.8 s at most).
constexpr uint32_t max_timeout_ms = 26844;

// Turns a handle into its open port and stops on a null handle, a bad id or a port that was not
// initialised. Several calls use it just for these checks and drop the result.
MivoHalSerial* port_of(MivoHalSerialHandle* handle) {
    mivo_check(handle != nullptr);
    mivo_check(handle->id < MivoHalSerialIdMax);
    MivoHalSerial* port = serial_ports[handle->id];
    mivo_check(port != nullptr);
    return port;
}

unsigned index_of(MivoHalSerialHandle* handle) {
    return static_cast<unsigned>(handle->id);
}

// An inactive pin goes to analog mode, in which pull, speed and alternate function play no part.
void pin_setup(const GpioPin* pin, bool active, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    if(pin == nullptr)
        return;
    if(active) {
        mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, speed, alt_fn);
    } else {
        mivo_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
}

// Suspends an enabled port around a change and resumes it afterwards.
class Reconfigure {
  public:
    // Remembers whether the port was running. During init it is not, so the set-up calls there
    // leave it disabled until init resumes it.
    explicit Reconfigure(MivoHalSerialHandle* handle) : handle_(handle) {
        McuUartConfig* uart = port_of(handle)->periph_ptr;
        enabled_ = mivo_hal::read_registers([uart] { return uart->enabled; });
        if(enabled_)
            mivo_hal_serial_suspend(handle_);
    }
    ~Reconfigure() {
        if(enabled_)
            mivo_hal_serial_resume(handle_);
    }

  private:
    MivoHalSerialHandle* handle_;
    bool enabled_;
};

// Collects what happened into one event mask and passes it on. The data stays in the FIFO, so the
// callback has to fetch it with mivo_hal_serial_rx.
void irq_callback(void* context) {
    auto* port = static_cast<MivoHalSerial*>(context);
    const unsigned index = index_of(port->handle);
    McuUartConfig* uart = port->periph_ptr;
    uint32_t events = 0;
    if(mcu_uart_rx_available(index))
        events |= MivoHalSerialRxEventData;
    const uint32_t errors = mivo_hal::read_registers([uart] { return uart->errors; });
    if(errors & MCU_UART_FE)
        events |= MivoHalSerialRxEventFrameError;
    if(errors & MCU_UART_NE)
        events |= MivoHalSerialRxEventNoiseError;
    if(errors & MCU_UART_PE)
        events |= MivoHalSerialRxEventParityError;
    if(errors & MCU_UART_ORE)
        events |= MivoHalSerialRxEventOverrunError;
    // Clears exactly the errors read above, so one that arrives in between is kept for the next
    // interrupt.
    mcu_uart_clear_errors(index, errors);
    if(port->rx_callback != nullptr) {
        port->rx_callback(port->handle, static_cast<MivoHalSerialRxEvent>(events),
                          port->callback_context);
    }
}

// A finished one-shot channel keeps its set-up (request line, direction,
// interrupt enable) so the next transfer on the port is served: only the
// completion flag is cleared and the channel stopped.
bool dma_take_completion(uint32_t channel) {
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    McuDmaChannel* c = mcu_dma_channel(channel);
    if(!c->transfer_complete)
        return false;
    c->transfer_complete = false;
    c->enabled = false;
    return true;
}

// Both channels of a port share this handler, so it asks each channel whether it has finished. The
// channel is stopped before the callback runs, which lets the callback start the next transfer on
// it.
void dma_irq_callback(void* context) {
    auto* port = static_cast<MivoHalSerial*>(context);
    if(dma_take_completion(port->dma_rx_channel)) {
        if(port->rx_callback != nullptr)
            port->rx_callback(port->handle, MivoHalSerialRxEventData, port->callback_context);
    }
    if(dma_take_completion(port->dma_tx_channel)) {
        if(port->tx_callback != nullptr)
            port->tx_callback(port->handle, MivoHalSerialTxEventComplete, port->callback_context);
    }
}

// Sets the parts of a channel that stay the same between transfers. Addresses and lengths are
// filled in by mivo_hal_serial_dma_tx and mivo_hal_serial_dma_rx_start.
void setup_dma(MivoHalSerial* port, uint32_t channel, bool transmit, uint32_t request) {
    {
        mivo_hal::Registers registers;
        McuDmaChannel* c = mcu_dma_channel(channel);
        c->memory_to_peripheral = transmit;
        // Only the memory side advances. The other side is the port's data register, which stays
        // at one address.
        c->source_increment = transmit;
        c->destination_increment = !transmit;
        c->priority = 0;
        c->weight = 1;
        c->request = request;
        c->transfer_complete_interrupt = true;
    }
    mivo_hal_interrupt_set_isr(mivo_hal_dma_get_gpdma_interrupt_id(channel), dma_irq_callback,
                               port);
}

} // namespace

// Opens a port at 8 data bits, no parity, 1 stop bit and no flow control. A port that is already
// open stops on the check, as does an unsupported baud rate or a lack of DMA channels.
void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    mivo_check(handle != nullptr && handle->id < MivoHalSerialIdMax);
    mivo_check(serial_ports[handle->id] == nullptr);
    const MivoHalSerialResources& res = resources[handle->id];
    auto* port = static_cast<MivoHalSerial*>(std::calloc(1, sizeof(MivoHalSerial)));
    // Entered into the table early, because the set-up calls below find the port through port_of.
    serial_ports[handle->id] = port;
    port->handle = handle;
    port->periph_ptr = mcu_uart(index_of(handle));

    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&port->dma_tx_channel));
    setup_dma(port, port->dma_tx_channel, true, res.dma_tx_request);
    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&port->dma_rx_channel));
    setup_dma(port, port->dma_rx_channel, false, res.dma_rx_request);

    {
        mivo_hal::Registers registers;
        port->periph_ptr->kernel_sysclk = true;
    }
    mivo_hal_bus_enable(res.bus);
    {
        mivo_hal::Registers registers;
        port->periph_ptr->dma_tx_request = res.dma_tx_request;
        port->periph_ptr->dma_rx_request = res.dma_rx_request;
    }

    mivo_hal_serial_set_transfer_direction(handle, MivoHalSerialDirectionTxRx);
    mivo_hal_serial_set_config(handle, MivoHalSerialConfigDataBits8, MivoHalSerialConfigParityNone,
                               MivoHalSerialConfigStopBits_1);
    mivo_hal_serial_set_baud_rate(handle, baud_rate);
    mivo_hal_serial_set_hw_flow_control(handle, MivoHalSerialHwFlowControlNone);

    {
        mivo_hal::Registers registers;
        port->periph_ptr->fifo_enabled = true;
    }
    // Enabled after the set-up is complete, so no byte is handled with half of the settings. The
    // clear that follows starts both directions empty.
    mivo_hal_serial_resume(handle);
    mivo_hal_serial_clear(handle, MivoHalSerialDirectionTxRx);
}

// Closes a port; one that isn't open is left alone. The receive handler goes first so it can't run
// on a port that is being taken apart, and the memory is freed last, after the table entry is
// gone.
void mivo_hal_serial_deinit(MivoHalSerialHandle* handle) {
    mivo_check(handle != nullptr && handle->id < MivoHalSerialIdMax);
    MivoHalSerial* port = serial_ports[handle->id];
    if(port == nullptr)
        return;
    const MivoHalSerialResources& res = resources[handle->id];
    const unsigned index = index_of(handle);
    mivo_hal_interrupt_set_isr(res.interrupt_id, nullptr, nullptr);
    {
        mivo_hal::Registers registers;
        *port->periph_ptr = McuUartConfig{};
        // A zeroed configuration has no valid frame or prescaler, so these three get usable
        // values.
        port->periph_ptr->word_bits = 8;
        port->periph_ptr->stop_bits = 1;
        port->periph_ptr->prescaler = 1;
    }
    mcu_uart_tx_flush(index);
    mivo_hal_dma_free_gpdma_channel(port->dma_tx_channel);
    mivo_hal_dma_free_gpdma_channel(port->dma_rx_channel);
    pin_setup(res.tx, false, GpioPullNo, GpioSpeedLow, res.alt_fn);
    pin_setup(res.rx, false, GpioPullNo, GpioSpeedLow, res.alt_fn);
    mivo_hal_bus_disable(res.bus);
    serial_ports[handle->id] = nullptr;
    std::free(port);
}

void mivo_hal_serial_suspend(MivoHalSerialHandle* handle) {
    McuUartConfig* uart = port_of(handle)->periph_ptr;
    mivo_hal::Registers registers;
    uart->enabled = false;
}

// The Registers guard ends before the update call, which follows the other register changes that
// have to take effect at once.
void mivo_hal_serial_resume(MivoHalSerialHandle* handle) {
    McuUartConfig* uart = port_of(handle)->periph_ptr;
    {
        mivo_hal::Registers registers;
        uart->enabled = true;
    }
    mcu_uart_update(index_of(handle));
}

void mivo_hal_serial_set_config(MivoHalSerialHandle* handle, MivoHalSerialConfigDataBits data_bits,
                                MivoHalSerialConfigParity parity,
                                MivoHalSerialConfigStopBits stop_bits) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(data_bits <= MivoHalSerialConfigDataBits9);
    mivo_check(parity <= MivoHalSerialConfigParityOdd);
    mivo_check(stop_bits <= MivoHalSerialConfigStopBits_2);
    // Suspends a running port for the change. The Registers guard below is declared later and so
    // is released first, before this object's destructor resumes the port and takes a guard of its
    // own.
    Reconfigure scope(handle);
    McuUartConfig* uart = port->periph_ptr;
    mivo_hal::Registers registers;
    // The enum counts up from 7 bits: a value of 1 gives 8 and a value of 2 gives 9.
    uart->word_bits = static_cast<uint8_t>(7 + data_bits);
    uart->parity = static_cast<uint8_t>(parity);
    // Parity errors have their own interrupt enable, which follows the parity setting and not the
    // report_errors choice of mivo_hal_serial_async_rx_start.
    uart->parity_interrupt = parity != MivoHalSerialConfigParityNone;
    uart->stop_bits = static_cast<uint8_t>(stop_bits);
}

// Connects the pins of the chosen directions and puts the other one into analog mode. The pins are
// set before the transmitter and receiver bits.
void mivo_hal_serial_set_transfer_direction(MivoHalSerialHandle* handle,
                                            MivoHalSerialDirection direction) {
    MivoHalSerial* port = port_of(handle);
    const MivoHalSerialResources& res = resources[handle->id];
    if(direction > MivoHalSerialDirectionTxRx)
        mivo_crash("Serial: Invalid transfer direction");
    const bool tx =
        direction == MivoHalSerialDirectionTx || direction == MivoHalSerialDirectionTxRx;
    const bool rx =
        direction == MivoHalSerialDirectionRx || direction == MivoHalSerialDirectionTxRx;
    pin_setup(res.tx, tx, GpioPullNo, GpioSpeedHigh, res.alt_fn);
    // The pull-up holds an unconnected receive line at the idle level, so it isn't taken for start
    // bits.
    pin_setup(res.rx, rx, GpioPullUp, GpioSpeedHigh, res.alt_fn);
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    port->periph_ptr->transmitter = tx;
    port->periph_ptr->receiver = rx;
}

bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    return baud_rate >= 10 && baud_rate <= 20000000U;
}

// Chooses the oversampling, the smallest prescaler that lets the divider fit 16 bits, and the
// divider rounded to the nearest value. With a 160 MHz clock, 115200 baud gives prescaler 1 and
// divider 1389.
void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(mivo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const uint32_t clock = mivo_hal_clock_get_system_freq();
    // Sampling 16 times per bit needs a clock of at least 16 times the rate, which at 160 MHz ends
    // at 10 Mbaud. Faster rates are sampled 8 times.
    const bool over8 = baud_rate > 10000000U;
    // How many times the ratio exceeds the 16-bit divider. With 8 samples the divider is doubled,
    // so one bit less is available. At 160 MHz and 1200 baud the ratio is 133333 and q is 2.
    const uint32_t q = (clock / baud_rate) >> (over8 ? 15 : 16);
    uint32_t prescaler = 256;
    if(q == 0) {
        prescaler = 1;
    } else {
        for(uint32_t candidate : {2U, 4U, 6U, 8U, 10U, 12U, 16U, 32U, 64U, 128U}) {
            // The first candidate above q wins, so q = 2 takes 4 and the divider becomes 33333.
            // From 128 on none fits and 256 stays.
            if(q < candidate) {
                prescaler = candidate;
                break;
            }
        }
    }
    McuUartConfig* uart = port->periph_ptr;
    mivo_hal::Registers registers;
    uart->over8 = over8;
    uart->prescaler = prescaler;
    const uint32_t scaled = clock / prescaler;
    if(over8) {
        const uint32_t div = (scaled * 2U + baud_rate / 2U) / baud_rate;
        // With 8 samples the low four bits are stored shifted right by one. A div of 27 (0x1B)
        // becomes 0x15, and its lowest bit is lost.
        uart->divider = (div & 0xFFF0U) | ((div & 0x000FU) >> 1);
    } else {
        uart->divider = (scaled + baud_rate / 2U) / baud_rate;
    }
}

// Works the rate out from the registers, so it gives the rate really set, not the one asked for. A
// divider of 0 gives 0.
uint32_t mivo_hal_serial_get_baud_rate(MivoHalSerialHandle* handle) {
    const McuUartConfig* uart = port_of(handle)->periph_ptr;
    mivo_hal::Registers registers;
    const uint32_t scaled =
        mivo_hal_clock_get_system_freq() / (uart->prescaler ? uart->prescaler : 1);
    if(uart->over8) {
        // Undoes the packing: 0x15 gives 26, so 12 Mbaud asked for at 160 MHz reads back as
        // 12307692.
        const uint32_t div = (uart->divider & 0xFFF0U) | ((uart->divider & 0x0007U) << 1);
        return div == 0 ? 0 : (scaled * 2U) / div;
    }
    return uart->divider == 0 ? 0 : scaled / uart->divider;
}

bool mivo_hal_serial_set_auto_baud_rate(MivoHalSerialHandle* handle,
                                        MivoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(mode <= MivoHalSerialAutoBaudRateMode0x55Frame);
    mivo_check(timeout_ms < max_timeout_ms);
    McuUartConfig* uart = port->periph_ptr;
    {
        mivo_hal::Registers registers;
        uart->auto_baud_mode = static_cast<uint8_t>(mode);
        // Old results are cleared before detection is switched on, or the loop would end at once
        // on the previous flag.
        uart->auto_baud_flag = false;
        uart->auto_baud_error = false;
        uart->auto_baud = true;
    }
    mcu_uart_update(index_of(handle));
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(timeout_ms * 1000U);
    while(!mivo_hal::read_registers([uart] { return uart->auto_baud_flag; }) &&
          !mivo_hal_cortex_timer_is_expired(timer)) {
        // Lets other threads run while waiting. Before the kernel runs there is nothing to yield
        // to.
        if(mivo_kernel_is_running())
            mivo_thread_yield();
        mcu_uart_update(index_of(handle));
    }
    // Only a reported detection error fails; a time-out does not.
    return !mivo_hal::read_registers([uart] { return uart->auto_baud_error; });
}

// Ports without both flow control pins ignore the call, whatever the mode. In the table that is
// every port but USART1.
void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle,
                                         MivoHalSerialHwFlowControl mode) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(mode <= MivoHalSerialHwFlowControlRtsCts);
    const MivoHalSerialResources& res = resources[handle->id];
    if(res.rts == nullptr || res.cts == nullptr)
        return;
    Reconfigure scope(handle);
    const bool rts =
        mode == MivoHalSerialHwFlowControlRts || mode == MivoHalSerialHwFlowControlRtsCts;
    const bool cts =
        mode == MivoHalSerialHwFlowControlCts || mode == MivoHalSerialHwFlowControlRtsCts;
    pin_setup(res.rts, rts, GpioPullNo, GpioSpeedLow, res.alt_fn);
    // The pull-up keeps an unconnected CTS inactive, so the transmitter holds back.
    pin_setup(res.cts, cts, GpioPullUp, GpioSpeedLow, res.alt_fn);
    mivo_hal::Registers registers;
    port->periph_ptr->rts = rts;
    port->periph_ptr->cts = cts;
}

void mivo_hal_serial_set_callback(MivoHalSerialHandle* handle, MivoHalSerialTxCallback tx_callback,
                                  MivoHalSerialRxCallback rx_callback, void* context) {
    MivoHalSerial* port = port_of(handle);
    // The handlers read them in interrupt context.
    mivo_hal::Critical critical;
    port->tx_callback = tx_callback;
    port->rx_callback = rx_callback;
    port->callback_context = context;
}

// Copies bytes into the transmit FIFO and returns how many it took, which is less than size after
// a time-out. The bytes may still be on their way out then; mivo_hal_serial_tx_wait_complete waits
// for the end.
size_t mivo_hal_serial_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    port_of(handle);
    mivo_check(buffer != nullptr && size > 0);
    const bool forever = timeout_ms == MivoWaitForever;
    mivo_check(forever || timeout_ms < max_timeout_ms);
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(forever ? 0 : timeout_ms * 1000U);
    const unsigned index = index_of(handle);
    size_t sent = 0;
    while(sent < size) {
        if(mcu_uart_tx_room(index) > 0) {
            mcu_uart_tx_write(index, buffer[sent++]);
        } else if(!forever && mivo_hal_cortex_timer_is_expired(timer)) {
            break;
        }
    }
    return sent;
}

// Polls until the transmitter is empty. False means that the time ran out with data still going
// out, and nothing is discarded.
bool mivo_hal_serial_tx_wait_complete(MivoHalSerialHandle* handle, uint32_t timeout_ms) {
    port_of(handle);
    const bool forever = timeout_ms == MivoWaitForever;
    mivo_check(forever || timeout_ms < max_timeout_ms);
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(forever ? 0 : timeout_ms * 1000U);
    while(!mcu_uart_tx_empty(index_of(handle))) {
        if(!forever && mivo_hal_cortex_timer_is_expired(timer))
            return false;
    }
    return true;
}

bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle) {
    port_of(handle);
    return mcu_uart_rx_available(index_of(handle));
}

// Does not wait or report an empty FIFO, so ask mivo_hal_serial_rx_available first.
uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle) {
    port_of(handle);
    return mcu_uart_rx_read(index_of(handle));
}

void mivo_hal_serial_async_rx_start(MivoHalSerialHandle* handle, bool report_errors) {
    MivoHalSerial* port = port_of(handle);
    mivo_hal::Critical critical;
    // The handler is in place before its interrupts are enabled. mivo_hal_serial_async_rx_stop
    // goes the other way round, disabling the interrupts before it removes the handler.
    mivo_hal_interrupt_set_isr(resources[handle->id].interrupt_id, irq_callback, port);
    {
        mivo_hal::Registers registers;
        port->periph_ptr->rx_interrupt = true;
        port->periph_ptr->error_interrupt = report_errors;
    }
    mcu_uart_update(index_of(handle));
}

void mivo_hal_serial_async_rx_stop(MivoHalSerialHandle* handle) {
    MivoHalSerial* port = port_of(handle);
    mivo_hal::Critical critical;
    {
        mivo_hal::Registers registers;
        port->periph_ptr->rx_interrupt = false;
        port->periph_ptr->error_interrupt = false;
    }
    mivo_hal_interrupt_set_isr(resources[handle->id].interrupt_id, nullptr, nullptr);
}

// Starts a transfer and returns at once. The channel reads straight from the buffer, so it must
// stay valid and unchanged until the transmit callback reports completion.
void mivo_hal_serial_dma_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(buffer != nullptr && size > 0);
    {
        mivo_hal::Critical critical;
        mivo_hal::Registers registers;
        // The port stops asking for data while the channel is rewritten. The request is enabled
        // last, when the channel is ready to serve it.
        port->periph_ptr->dma_tx = false;
        McuDmaChannel* c = mcu_dma_channel(port->dma_tx_channel);
        c->suspended = false;
        c->transfer_complete = false;
        // The channel is one-shot, so progress, length and address are set afresh for each
        // transfer.
        c->transferred = 0;
        c->block_size = static_cast<uint32_t>(size);
        c->source = buffer;
        c->enabled = true;
        port->periph_ptr->dma_tx = true;
    }
    mcu_uart_update(index_of(handle));
}

// Fills the buffer in the background. The completion event comes once size bytes have arrived, so
// a shorter message raises none. The event has the same value as that of interrupt reception, but
// the data is already in the buffer.
void mivo_hal_serial_dma_rx_start(MivoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    MivoHalSerial* port = port_of(handle);
    mivo_check(buffer != nullptr && size > 0);
    {
        mivo_hal::Critical critical;
        mivo_hal::Registers registers;
        port->periph_ptr->dma_rx = false;
        McuDmaChannel* c = mcu_dma_channel(port->dma_rx_channel);
        c->suspended = false;
        c->transfer_complete = false;
        c->transferred = 0;
        c->block_size = static_cast<uint32_t>(size);
        c->destination = buffer;
        c->enabled = true;
        port->periph_ptr->dma_rx = true;
    }
    mcu_uart_update(index_of(handle));
}

// Ends reception early without calling the callback. The request is turned off before the channel,
// so the port doesn't ask a stopped channel for service.
void mivo_hal_serial_dma_rx_stop(MivoHalSerialHandle* handle) {
    MivoHalSerial* port = port_of(handle);
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    port->periph_ptr->dma_rx = false;
    mcu_dma_channel(port->dma_rx_channel)->enabled = false;
}

// Drops what is waiting in the chosen directions.
void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection direction) {
    port_of(handle);
    const unsigned index = index_of(handle);
    if(direction == MivoHalSerialDirectionTx || direction == MivoHalSerialDirectionTxRx) {
        mcu_uart_tx_flush(index);
        // Waits for the transmitter to report empty after the flush. There is no time limit here.
        while(!mcu_uart_tx_empty(index)) {
        }
    }
    if(direction == MivoHalSerialDirectionRx || direction == MivoHalSerialDirectionTxRx) {
        mcu_uart_rx_flush(index);
    }
}
