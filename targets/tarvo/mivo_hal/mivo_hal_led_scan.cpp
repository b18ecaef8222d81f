/*
 * Runs the matrix row scan from two timers, SPI2 and one GPDMA channel, so the processor is needed
 * only for the optional interrupts. Init claims and configures everything but leaves TIM5 stopped;
 * start sets it counting, and each TIM5 update then triggers a TIM8 clock burst and asks the DMA
 * for the next row byte. The block interrupt comes from the DMA channel and the line interrupt
 * from TIM5, and each can be switched on its own between init and deinit. The state is one static
 * record, whose ready flag gates the calls. Deinit silences the interrupts before it releases what
 * they use.
 */
#include "mivo_hal_led_scan.h"

#include "core/check.h"
#include "mcu_dma.h"
#include "mivo_hal_host.h"
#include "mcu_nvic.h"
#include "mcu_sai.h"
#include "mcu_spi.h"
#include "mcu_tim.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_registers.h"

namespace {

constexpr uint32_t line_prescaler = 15; // 160 MHz / 16 = 10 MHz
// The counter runs from 0 to 179, so a line is 180 ticks of 0.1 us.
constexpr uint32_t line_reload = 179;   // 18 us a line
// Ticks 176 to 179 are the four ticks, 0.4 us, for which the latch is high.
constexpr uint32_t latch_compare = 176; // latch high for the last 0.4 us
// 160 MHz / 10 gives 16 MHz, and the two-tick period set by the reload of 1 halves that to 8 MHz.
constexpr uint32_t gclk_prescaler = 9;
constexpr uint32_t gclk_reload = 1; // 8 MHz
// The counter makes one period more than this value: 138 periods of 0.125 us take 17.25 us, which
// fits in the 18 us line.
constexpr uint32_t gclk_repetition = 137;
constexpr uint8_t mode_toggle = 3;
constexpr uint8_t mode_pwm1 = 6;
constexpr uint8_t spi_divider_8 = 2; // divider code of /8
constexpr uint8_t row_off = 0x20;
constexpr uint8_t dma_priority_high = 3;

// There is one scan, so one static record. The channel number belongs to this driver only from its
// allocation in init to its release in deinit.
struct Scan {
    bool ready = false;
    uint32_t dma_channel = 0;
    // Must stay at a fixed address while the scan exists, because the DMA link node points to this
    // word.
    uintptr_t table_address = 0; // the list node's source word
    MivoHalInterruptISR line_isr = nullptr;
    void* context = nullptr;
};

Scan scan;

// Asks first because a clock may already be on, as GPDMA1's can be, since deinit leaves it
// running.
void enable_clock(MivoHalBus bus) {
    if(!mivo_hal_bus_is_enabled(bus))
        mivo_hal_bus_enable(bus);
}

// The reset comes while the clock is still on; a bus that is already off is left alone.
void disable_clock(MivoHalBus bus) {
    if(mivo_hal_bus_is_enabled(bus)) {
        mivo_hal_bus_reset(bus);
        mivo_hal_bus_disable(bus);
    }
}

// TIM5's vector.
void line_vector(void*) {
    // The processor numbers its 16 system exceptions first, so interrupt n is exception 16 + n.
    MivoHalHostIsrScope isr(16 + static_cast<int32_t>(MCU_IRQ_TIM5));
    // Read once, so that the null test and the call use the same pointer; deinit sets the field to
    // null.
    MivoHalInterruptISR handler = scan.line_isr;
    if(handler != nullptr)
        handler(scan.context);
}

// Configures TIM5 without setting its enabled field, so no line passes until start.
void setup_line_timer() {
    McuTimConfig config = {};
    McuTimConfig* t = &config;
    t->prescaler = line_prescaler;
    t->auto_reload = line_reload;
    t->trigger_output_update = true;
    // Index 0 is the timer's channel 1. Its compare at tick 170 comes 17 us into a line, 1 us
    // before the update, and serves only the line interrupt, so no output is asked for.
    t->channel_mode[0] = mode_toggle;
    t->compare[0] = MIVO_HAL_LED_SCAN_START_COMPARE;
    t->channel_mode[1] = mode_pwm1;
    t->compare[1] = latch_compare;
    // PWM mode 1 is active below the compare value; inverting it makes the latch low for ticks 0
    // to 175 and high from 176.
    t->channel_inverted[1] = true;
    t->channel_output[1] = true;
    t->main_output = true;
    mcu_tim_configure(MCU_TIM5, &config);
    mcu_tim_set_handler(MCU_TIM5, line_vector, nullptr);
    mcu_nvic_set_priority(MCU_IRQ_TIM5, 0);
    mcu_nvic_enable(MCU_IRQ_TIM5);
}

void setup_gclk_timer() {
    McuTimConfig config = {};
    McuTimConfig* t = &config;
    t->prescaler = gclk_prescaler;
    t->auto_reload = gclk_reload;
    // One trigger gives the whole burst and the counter then stops until TIM5's next update. The
    // burst ends at 17.25 us, before the latch rises at 17.6 us.
    t->one_pulse = true;
    t->repetition = gclk_repetition;
    t->slave_trigger = true;
    t->channel_mode[3] = mode_pwm1;
    // One tick of the two-tick period, which gives an even duty cycle.
    t->compare[3] = 1;
    t->channel_complementary[3] = true;
    t->main_output = true;
    t->enabled = true;
    mcu_tim_configure(MCU_TIM8, &config);
}

void setup_spi() {
    // Starts from the present settings, so the fields not named below keep their values.
    McuSpiConfig config = *mcu_spi(MCU_SPI2_BUS);
    config.master = true;
    config.direction = 1; // transmit only
    config.data_width = 8;
    config.lsb_first = false;
    config.baud_prescaler = spi_divider_8;
    config.software_nss = true;
    // With software slave select the internal level must be held high, or the master would find
    // itself deselected.
    config.internal_ss = true;
    // The peripheral is off while its configuration changes, and goes on again before the transfer
    // is started.
    mcu_spi_enable(MCU_SPI2_BUS, false);
    mcu_spi_configure(MCU_SPI2_BUS, &config);
    mcu_spi_enable(MCU_SPI2_BUS, true);
    mcu_spi_start(MCU_SPI2_BUS);
    mcu_spi_write_data(MCU_SPI2_BUS, row_off);
}

// The channel reads the table in place, so the table must outlive the scan.
void setup_dma(const uint8_t* table, uint32_t length, MivoHalInterruptISR block_isr,
               void* context) {
    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&scan.dma_channel));
    mcu_dma_reset_channel(scan.dma_channel);
    mcu_dma_link_reset(scan.dma_channel);
    scan.table_address = reinterpret_cast<uintptr_t>(table);
    McuDmaChannel* channel = mcu_dma_channel(scan.dma_channel);
    {
        mivo_hal::Registers registers;
        McuDmaLink* link = mcu_dma_link(scan.dma_channel);
        // At the end of a block the node reloads the source address, so a table of 3 bytes goes
        // out as 0, 1, 2, 0, 1, 2.
        link->link = &scan.table_address; // one node that links to itself
        link->update_source = true;
        link->data_width = 1;
        link->source_burst = 1;
        link->destination_burst = 1;
        channel->request = MCU_DMA_REQUEST_TIM5_UPDATE;
        channel->memory_to_peripheral = true;
        channel->source_increment = true;
        channel->destination_increment = false;
        channel->priority = dma_priority_high;
        channel->source = table;
        channel->block_size = length;
        channel->transferred = 0;
    }
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(scan.dma_channel),
                                  MivoHalInterruptPriorityHighest, block_isr, context);
    {
        mivo_hal::Registers registers;
        // Comes after the handler is installed. No byte moves yet, because the requests are TIM5
        // updates and TIM5 is stopped.
        channel->enabled = true;
    }
    // Published to the line clock's thread in order.
    mcu_tim_dma_set_interrupt(scan.dma_channel, false);
}

} // namespace

extern "C" {

uint32_t mivo_hal_led_scan_init(const uint8_t* table, uint32_t length,
                                MivoHalInterruptISR block_isr, MivoHalInterruptISR line_isr,
                                void* context) {
    // A second init without a deinit would overwrite the number of the channel already held.
    mivo_check(!scan.ready);
    mivo_check(table != nullptr && length > 0);
    mivo_check(block_isr != nullptr && line_isr != nullptr);
    enable_clock(MivoHalBusGPDMA1);
    enable_clock(MivoHalBusTIM5);
    enable_clock(MivoHalBusTIM8);
    enable_clock(MivoHalBusSPI2);
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedHigh, GpioAltFn2);
    mivo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedHigh, GpioAltFn3);
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedHigh, GpioAltFn5);
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedHigh, GpioAltFn5);
    // Stored before the line timer's setup enables the vector that reads them.
    scan.line_isr = line_isr;
    scan.context = context;
    setup_line_timer();
    setup_gclk_timer();
    setup_spi();
    setup_dma(table, length, block_isr, context);
    scan.ready = true;
    return scan.dma_channel;
}

void mivo_hal_led_scan_start(void) {
    mivo_check(scan.ready);
    // Only TIM5 needs starting, as TIM8 and the DMA wait for its updates.
    mcu_tim_enable(MCU_TIM5, true);
}

bool mivo_hal_led_scan_is_running(void) {
    return scan.ready && mcu_tim_is_counting(MCU_TIM5);
}

void mivo_hal_led_scan_block_irq_enable(bool enable) {
    mivo_check(scan.ready);
    mcu_tim_dma_set_interrupt(scan.dma_channel, enable);
}

void mivo_hal_led_scan_line_irq_enable(bool enable) {
    mivo_check(scan.ready);
    mcu_tim_set_cc1_interrupt(MCU_TIM5, enable);
}

// Does nothing unless init has completed, so a repeated call is harmless.
void mivo_hal_led_scan_deinit(void) {
    if(!scan.ready)
        return;
    // No new block-end interrupt, and one already raised has run before
    // the handler goes.
    mcu_tim_dma_set_interrupt(scan.dma_channel, false);
    mcu_nvic_wait_idle();
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(scan.dma_channel),
                                  MivoHalInterruptPriorityHighest, nullptr, nullptr);
    mcu_dma_reset_channel(scan.dma_channel);
    mcu_dma_link_reset(scan.dma_channel);
    mivo_hal_dma_free_gpdma_channel(scan.dma_channel);
    mcu_spi_enable(MCU_SPI2_BUS, false);
    const McuTimConfig off = {};
    mcu_tim_configure(MCU_TIM8, &off);
    mcu_tim_configure(MCU_TIM5, &off);
    {
        // Not while the line interrupt runs.
        mivo_hal::Critical critical;
        mcu_nvic_disable(MCU_IRQ_TIM5);
        mcu_tim_set_handler(MCU_TIM5, nullptr, nullptr);
        scan.line_isr = nullptr;
        scan.context = nullptr;
    }
    // GPDMA1 keeps its clock, since its channels serve other drivers too.
    disable_clock(MivoHalBusSPI2);
    disable_clock(MivoHalBusTIM8);
    disable_clock(MivoHalBusTIM5);
    mivo_hal_gpio_init(&gpio_front_display_scan_latch, GpioModeInput, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_gclk, GpioModeInput, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_scan_clk, GpioModeInput, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_scan_sdi, GpioModeInput, GpioPullNo, GpioSpeedLow);
    // Cleared last; from here init may be called again.
    scan.ready = false;
}

} // extern "C"
