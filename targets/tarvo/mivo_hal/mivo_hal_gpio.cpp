/*
 * Defines the board's pins and configures, reads and writes them, and passes pin edges to
 * callbacks. Calls that take a pin first turn its port and mask into indices and halt on a bad
 * pin. Interrupt use takes two steps: initialising the pin sets its routing and edges, and adding
 * a callback unmasks the line. The sixteen callback slots are shared by all ports and are changed
 * inside critical sections. The display power functions at the end build on the same calls for a
 * single pin that is both output and interrupt source.
 */
#include "mivo_hal_gpio.h"

#include "core/check.h"
#include "mcu_core.h"
#include "mcu_nvic.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_registers.h"

// Stores the pin as a one-bit mask, not a number: 12 becomes 0x1000.
#define BOARD_PIN(name, port, number) const GpioPin name = {port, 1U << (number)}

BOARD_PIN(gpio_917_irq, GPIOA, 0);
BOARD_PIN(gpio_917_rst, GPIOA, 4);
BOARD_PIN(gpio_917_swo, GPIOC, 7);
BOARD_PIN(gpio_usart1_tx, GPIOB, 6);
BOARD_PIN(gpio_usart1_rx, GPIOB, 7);
BOARD_PIN(gpio_usart1_rts, GPIOB, 3);
BOARD_PIN(gpio_usart1_cts, GPIOB, 4);
BOARD_PIN(gpio_usart2_tx, GPIOA, 2);
BOARD_PIN(gpio_usart2_rx, GPIOA, 3);
BOARD_PIN(gpio_log_usart_tx, GPIOC, 3);
BOARD_PIN(gpio_log_usart_rx, GPIOC, 2);
BOARD_PIN(gpio_i2s_sck, GPIOA, 8);
BOARD_PIN(gpio_i2s_fs, GPIOA, 9);
BOARD_PIN(gpio_i2s_sd, GPIOA, 10);
BOARD_PIN(gpio_audio_en, GPIOH, 3);
BOARD_PIN(gpio_front_display_dclk_ospi_clk, GPIOB, 10);
BOARD_PIN(gpio_front_display_sdi_ospi_d0, GPIOB, 1);
BOARD_PIN(gpio_front_display_le_ospi_d1, GPIOB, 0);
BOARD_PIN(gpio_front_display_gclk, GPIOB, 2);
BOARD_PIN(gpio_front_display_scan_latch, GPIOA, 1);
BOARD_PIN(gpio_front_display_scan_clk, GPIOB, 13);
BOARD_PIN(gpio_front_display_scan_sdi, GPIOC, 1);
BOARD_PIN(gpio_front_display_power_en, GPIOB, 12);
BOARD_PIN(gpio_i2c_scl, GPIOB, 8);
BOARD_PIN(gpio_i2c_sda, GPIOB, 9);
BOARD_PIN(gpio_back_display_spi_sclk, GPIOA, 5);
BOARD_PIN(gpio_back_display_spi_sdin, GPIOA, 7);
BOARD_PIN(gpio_back_display_cs, GPIOA, 6);
BOARD_PIN(gpio_back_display_dc, GPIOC, 4);
BOARD_PIN(gpio_back_display_fr, GPIOC, 5);
BOARD_PIN(gpio_back_display_vcc_en, GPIOC, 0);
BOARD_PIN(gpio_usb_dm, GPIOA, 11);
BOARD_PIN(gpio_usb_dp, GPIOA, 12);
BOARD_PIN(gpio_ucpd_cc1, GPIOA, 15);
BOARD_PIN(gpio_ucpd_cc2, GPIOB, 15);
BOARD_PIN(gpio_sd_card_ck, GPIOC, 12);
BOARD_PIN(gpio_sd_card_cmd, GPIOD, 2);
BOARD_PIN(gpio_sd_card_d0, GPIOC, 8);
BOARD_PIN(gpio_sd_card_d1, GPIOC, 9);
BOARD_PIN(gpio_sd_card_d2, GPIOC, 10);
BOARD_PIN(gpio_sd_card_d3, GPIOC, 11);
BOARD_PIN(gpio_bq25798_irq, GPIOC, 6);

namespace {

// Indexed by pin number alone, so PA12, PB12 and PC12 compete for slot 12 and only one of them can
// have a callback at a time.
GpioInterrupt gpio_interrupts[16];

struct Location {
    unsigned port;
    unsigned pin;
};

bool single_bit(uint16_t mask) {
    // Subtracting one flips the lowest set bit and those below it: 0x10 & 0x0F is 0 and passes,
    // 0x18 & 0x17 is 0x10 and fails.
    return mask != 0 && (mask & (mask - 1)) == 0;
}

// Gives the port index and pin number that the register calls need. An unknown port, an empty mask
// or a mask with several pins halts, so callers need no checks of their own.
Location locate(const GpioPin* gpio) {
    mivo_check(gpio != nullptr);
    const int port = mcu_gpio_port_index(gpio->port);
    if(port < 0 || !single_bit(gpio->pin))
        mivo_crash("Invalid argument");
    return {static_cast<unsigned>(port), mivo_hal_gpio_get_pin_num(gpio)};
}

bool is_interrupt_mode(GpioMode mode) {
    // Relies on the interrupt and event modes being contiguous in the enum; a mode inserted
    // between them would count as an interrupt mode.
    return mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall;
}

bool is_alt_mode(GpioMode mode) {
    return mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
}

} // namespace

void mivo_hal_resources_init_early(void) {
    // The port ids are consecutive, so the loop covers ports A to J. It must run before any pin is
    // configured, as a port without a clock ignores register writes.
    for(int bus = MivoHalBusGPIOA; bus <= MivoHalBusGPIOJ; bus++)
        mivo_hal_bus_enable(static_cast<MivoHalBus>(bus));
    for(uint32_t line = 0; line < 16; line++) {
        // Priority is set before the line is enabled, so no interrupt runs at the default one.
        // Lines stay quiet until their EXTI mask bit is set.
        mcu_nvic_set_priority(MCU_IRQ_EXTI0 + line, 10);
        mcu_nvic_enable(MCU_IRQ_EXTI0 + line);
    }
}

void mivo_hal_resources_deinit_early(void) {
    for(int bus = MivoHalBusGPIOA; bus <= MivoHalBusGPIOJ; bus++)
        mivo_hal_bus_disable(static_cast<MivoHalBus>(bus));
}

// Sets speed and pull for every mode, then splits: interrupt modes set up the EXTI line and
// return, other modes release the line if this pin held it and then set the pin mode. The
// alternate function number counts only in the two alternate modes.
void mivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    const Location at = locate(gpio);
    const uint32_t bit = 1U << at.pin;
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    mcu_gpio_set_speed(at.port, at.pin, static_cast<uint8_t>(speed & 3));

    McuPwr* pwr = mcu_pwr();
    switch(pull) {
        case GpioPullUp:
            mcu_gpio_set_pull(at.port, at.pin, McuGpioPullUp);
            // The standby pulls mirror the normal one, and the opposite direction is cleared so
            // that a pin is never pulled both ways.
            pwr->standby_pull_up[at.port] |= gpio->pin;
            pwr->standby_pull_down[at.port] &= ~gpio->pin;
            break;
        case GpioPullDown:
            mcu_gpio_set_pull(at.port, at.pin, McuGpioPullDown);
            pwr->standby_pull_down[at.port] |= gpio->pin;
            pwr->standby_pull_up[at.port] &= ~gpio->pin;
            break;
        case GpioPullNo:
            mcu_gpio_set_pull(at.port, at.pin, McuGpioPullNone);
            pwr->standby_pull_up[at.port] &= ~gpio->pin;
            pwr->standby_pull_down[at.port] &= ~gpio->pin;
            break;
        default:
            mivo_crash(nullptr);
    }

    McuExti* exti = mcu_exti();
    if(is_interrupt_mode(mode)) {
        mcu_gpio_set_mode(at.port, at.pin, McuGpioModeInput);
        // Each line listens to one port, so this takes the line away from a pin with the same
        // number on another port.
        exti->route[at.pin] = static_cast<uint8_t>(at.port);
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        // Both edges are written either way, so changing a pin from both edges to rising only also
        // drops the old falling trigger.
        if(rise) {
            exti->rising_trigger |= bit;
        } else {
            exti->rising_trigger &= ~bit;
        }
        if(fall) {
            exti->falling_trigger |= bit;
        } else {
            exti->falling_trigger &= ~bit;
        }
        // Depends on the event modes coming after the interrupt modes in the enum.
        if(mode >= GpioModeEventRise)
            exti->event_mask |= bit;
        // The interrupt stays masked until a callback is added.
        return;
    }

    // Only the port that owns the line may shut it down: making PB4 an output must not silence an
    // interrupt routed to PA4.
    if(exti->route[at.pin] == at.port && (exti->interrupt_mask & bit)) {
        exti->interrupt_mask &= ~bit;
        mcu_exti_clear_rising(bit);
        mcu_exti_clear_falling(bit);
        exti->rising_trigger &= ~bit;
        exti->falling_trigger &= ~bit;
    }
    // The function is chosen before the pin enters alternate mode, so it does not briefly connect
    // to the wrong peripheral.
    if(is_alt_mode(mode))
        mcu_gpio_set_alt_fn(at.port, at.pin, static_cast<uint8_t>(alt_fn & 0x0F));
    switch(mode) {
        case GpioModeInput:
            mcu_gpio_set_mode(at.port, at.pin, McuGpioModeInput);
            break;
        case GpioModeOutputPushPull:
        case GpioModeOutputOpenDrain:
            // The output type is set first, or an open-drain pin could drive high for a moment.
            mcu_gpio_set_open_drain(at.port, at.pin, mode == GpioModeOutputOpenDrain);
            mcu_gpio_set_mode(at.port, at.pin, McuGpioModeOutput);
            break;
        case GpioModeAltFunctionPushPull:
        case GpioModeAltFunctionOpenDrain:
            mcu_gpio_set_open_drain(at.port, at.pin, mode == GpioModeAltFunctionOpenDrain);
            mcu_gpio_set_mode(at.port, at.pin, McuGpioModeAltFn);
            break;
        case GpioModeAnalog:
            mcu_gpio_set_mode(at.port, at.pin, McuGpioModeAnalog);
            break;
        default:
            mivo_crash(nullptr);
    }
}

void mivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // Alternate modes need a function number, which this form cannot pass; they must use the
    // extended call.
    mivo_check(!is_alt_mode(mode));
    mivo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void mivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    mivo_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

// Returns the lowest set bit, so 0x0080 gives 7, and 16 for an empty mask. Masks with several bits
// are not refused here.
uint8_t mivo_hal_gpio_get_pin_num(const GpioPin* gpio) {
    mivo_check(gpio != nullptr);
    for(uint8_t n = 0; n < 16; n++) {
        if(gpio->pin & (1U << n))
            return n;
    }
    return 16;
}

void mivo_hal_gpio_write(const GpioPin* gpio, bool state) {
    const Location at = locate(gpio);
    mcu_gpio_write(at.port, at.pin, state);
}

bool mivo_hal_gpio_read(const GpioPin* gpio) {
    const Location at = locate(gpio);
    return mcu_gpio_read(at.port, at.pin);
}

void mivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    const Location at = locate(gpio);
    mivo_check(callback != nullptr);
    mivo_hal::Critical critical;
    GpioInterrupt& slot = gpio_interrupts[at.pin];
    mivo_check(slot.callback == nullptr); // one line serves one pin of any port
    // The slot is filled before the line is unmasked, so the first interrupt finds both callback
    // and context.
    slot.callback = callback;
    slot.context = context;
    mivo_hal::Registers registers;
    mcu_exti()->interrupt_mask |= 1U << at.pin;
}

void mivo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    const Location at = locate(gpio);
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    // Does not ask for a callback; with an empty slot the handler just clears the flag.
    mcu_exti()->interrupt_mask |= 1U << at.pin;
}

// Masks the line and drops edges already pending, but keeps the callback, so enabling it again
// needs no new registration.
void mivo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    const Location at = locate(gpio);
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    const uint32_t bit = 1U << at.pin;
    mcu_exti()->interrupt_mask &= ~bit;
    mcu_exti_clear_rising(bit);
    mcu_exti_clear_falling(bit);
}

void mivo_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    const Location at = locate(gpio);
    mivo_hal::Critical critical;
    mivo_hal::Registers registers;
    const uint32_t bit = 1U << at.pin;
    mcu_exti()->interrupt_mask &= ~bit;
    mcu_exti_clear_rising(bit);
    mcu_exti_clear_falling(bit);
    // An empty slot lets another pin with the same number register.
    gpio_interrupts[at.pin] = GpioInterrupt{};
}

// Handles the rising edge, then the falling one, so a pin with both pending gets two calls in that
// order, whichever edge came first.
void mivo_hal_gpio_exti_irq(uint8_t line) {
    if(line >= 16)
        return;
    const uint32_t bit = 1U << line;
    McuExti* exti = mcu_exti();
    if(mivo_hal::read_registers([exti] { return exti->rising_pending; }) & bit) {
        // Works on a copy, so a callback may remove itself during the call.
        GpioInterrupt slot = gpio_interrupts[line];
        if(slot.callback != nullptr)
            slot.callback(slot.context);
        mcu_exti_clear_rising(bit);
    }
    if(mivo_hal::read_registers([exti] { return exti->falling_pending; }) & bit) {
        // The first call may have removed the callback.
        GpioInterrupt slot = gpio_interrupts[line];
        if(slot.callback != nullptr)
            slot.callback(slot.context);
        mcu_exti_clear_falling(bit);
    }
}

// The pin is first set up as a pulled-up interrupt input on both edges, then turned into an output
// by direct register calls, which leave the trigger settings alone.
void mivo_hal_display_power_pin_init(void) {
    mivo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp,
                       GpioSpeedLow);
    // Open-drain output on the same pin; the interrupt routing stays.
    const Location at = locate(&gpio_front_display_power_en);
    mivo_hal::Critical critical;
    // High is written before output mode is entered, so the line is released and not pulled low at
    // start.
    mcu_gpio_write(at.port, at.pin, true);
    mcu_gpio_set_open_drain(at.port, at.pin, true);
    mcu_gpio_set_mode(at.port, at.pin, McuGpioModeOutput);
}

bool mivo_hal_display_power_pin_read(void) {
    return mivo_hal_gpio_read(&gpio_front_display_power_en);
}

// Also unmasks the interrupt. A second attach halts unless the callback was removed in between.
void mivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    mivo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void mivo_hal_display_power_pin_interrupt_enable(void) {
    mivo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

// Pending edges are discarded, while the attached callback stays for the next enable.
void mivo_hal_display_power_pin_interrupt_disable(void) {
    mivo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void mivo_hal_display_power_enable(void) {
    // On an open-drain pin, high only releases the line and the pull-up raises it, so another
    // device can still hold it low.
    mivo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void mivo_hal_display_power_disable(void) {
    // Drives the line low against the pull-up; the output stays low until the enable call releases
    // it.
    mivo_hal_gpio_write(&gpio_front_display_power_en, false);
}
