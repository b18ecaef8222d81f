/*
 * Drives the UCPD1 PHY by checking arguments and handing the work to the mcu_ucpd layer. Init sets
 * up pins, clocks and configuration, and has to come before the other calls. A caller then reads
 * the CC levels, selects the line in use, arms the receiver or starts a transmission, and follows
 * progress through the interrupt status bits. No state is kept here, so sequencing is up to the
 * caller.
 */
#include "mivo_hal_ucpd.h"

#include "core/check.h"
#include "mcu_ucpd.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"

// Interrupt masks pass through untranslated, so both enums must use the same bits. These asserts
// sample four of the ten; check the others by hand when changing either enum.
static_assert(MivoHalUcpdIrqTypeCEvent == MCU_UCPD_IRQ_TYPEC_EVENT);
static_assert(MivoHalUcpdIrqRxMsgEnd == MCU_UCPD_IRQ_RX_MSG_END);
static_assert(MivoHalUcpdIrqTxMsgDiscarded == MCU_UCPD_IRQ_TX_MSG_DISCARDED);
static_assert(MivoHalUcpdIrqHardResetSent == MCU_UCPD_IRQ_HARD_RESET_SENT);

extern "C" {

void mivo_hal_ucpd_init(const MivoHalUcpdConfig* config) {
    mivo_check(config);
    mivo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    mivo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    mivo_hal_bus_enable(MivoHalBusUCPD1);
    // The CRC clock may already be running for another user, hence the test. Deinit leaves it on.
    if(!mivo_hal_bus_is_enabled(MivoHalBusCRC))
        mivo_hal_bus_enable(MivoHalBusCRC);
    McuUcpdConfig cfg = {};
    cfg.half_bit_clock_divider = config->half_bit_clock_divider;
    cfg.inter_frame_gap = config->inter_frame_gap;
    cfg.transition_window = config->transition_window;
    cfg.kernel_clock_prescaler = config->kernel_clock_prescaler;
    cfg.dead_battery_released = true;
    cfg.sink_front_end = true;
    cfg.enabled = true;
    mcu_ucpd_configure(&cfg);
}

// Interrupts are masked first so that none fires during the teardown. The zeroed configuration
// leaves enabled false, and the clock goes last because the register writes before it need it.
void mivo_hal_ucpd_deinit(void) {
    mcu_ucpd_irq_disable(0xFFFFFFFFU);
    mcu_ucpd_rx_disable();
    McuUcpdConfig cfg = {};
    mcu_ucpd_configure(&cfg);
    mivo_hal_bus_disable(MivoHalBusUCPD1);
}

// Masking with 3 keeps each reading within the four enum values, 0 to 3.
void mivo_hal_ucpd_get_cc_levels(MivoHalUcpdCcLevel* cc1, MivoHalUcpdCcLevel* cc2) {
    mivo_check(cc1 && cc2);
    uint8_t a = 0;
    uint8_t b = 0;
    mcu_ucpd_get_cc(&a, &b);
    *cc1 = static_cast<MivoHalUcpdCcLevel>(a & 3);
    *cc2 = static_cast<MivoHalUcpdCcLevel>(b & 3);
}

void mivo_hal_ucpd_detectors_enable(bool enable) {
    mcu_ucpd_detectors_enable(enable);
}

void mivo_hal_ucpd_select_line(uint8_t line) {
    mivo_check(line == 1 || line == 2);
    mcu_ucpd_select_line(line);
}

// The buffer is filled after this returns, so it must stay valid until the transfer is stopped.
void mivo_hal_ucpd_rx_start(uint8_t* buffer, size_t size) {
    mivo_check(buffer);
    mcu_ucpd_rx_arm(buffer, size);
}

size_t mivo_hal_ucpd_rx_stop(void) {
    return mcu_ucpd_rx_disarm();
}

void mivo_hal_ucpd_rx_disable(void) {
    mcu_ucpd_rx_disable();
}

MivoHalUcpdOrderedSet mivo_hal_ucpd_rx_ordered_set(void) {
    return static_cast<MivoHalUcpdOrderedSet>(mcu_ucpd_rx_ordered_set());
}

void mivo_hal_ucpd_irq_enable(uint32_t mask) {
    mcu_ucpd_irq_enable(mask);
}

void mivo_hal_ucpd_irq_disable(uint32_t mask) {
    mcu_ucpd_irq_disable(mask);
}

uint32_t mivo_hal_ucpd_irq_status(void) {
    return mcu_ucpd_irq_status();
}

void mivo_hal_ucpd_irq_clear(uint32_t mask) {
    mcu_ucpd_irq_clear(mask);
}

// A Power Delivery message begins with a 16-bit header, so 2 bytes is the shortest; a header with
// one 4-byte object makes 6.
void mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSet ordered_set, const uint8_t* data, size_t size) {
    mivo_check(data && size >= 2 && size <= MCU_UCPD_MESSAGE_MAX);
    mcu_ucpd_transmit(ordered_set, data, size);
}

void mivo_hal_ucpd_send_hard_reset(void) {
    mcu_ucpd_send_hard_reset();
}

void mivo_hal_ucpd_set_isr(MivoHalInterruptISR isr, void* context) {
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUCPD1, MivoHalInterruptPriorityHighest, isr,
                                  context);
}

} // extern "C"
