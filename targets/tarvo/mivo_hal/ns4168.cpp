/*
 * Controls the NS4168 amplifier through one GPIO: init parks it off, power_on sends the pulse
 * train that picks the filter, and power_off pulls the pin low.
 */
#include "ns4168.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "mivo_hal_cortex.h"

NS4168* ns4168_alloc(const GpioPin* pin) {
    mivo_check(pin != nullptr);
    auto* ns4168 = static_cast<NS4168*>(memmgr_malloc(sizeof(NS4168)));
    ns4168->gpio_pin = pin;
    return ns4168;
}

void ns4168_free(NS4168* ns4168) {
    mivo_check(ns4168 != nullptr);
    memmgr_free(ns4168);
}

void ns4168_init(NS4168* ns4168) {
    mivo_check(ns4168 != nullptr);
    // The level is set before the pin becomes an output, so the amplifier isn't switched on
    // briefly.
    mivo_hal_gpio_write(ns4168->gpio_pin, false);
    mivo_hal_gpio_init_simple(ns4168->gpio_pin, GpioModeOutputPushPull);
}

void ns4168_power_on(NS4168* ns4168, uint8_t pulses) {
    mivo_check(ns4168 != nullptr);
    mivo_check(pulses > 0);
    mivo_hal_gpio_write(ns4168->gpio_pin, false);
    mivo_hal_cortex_delay_us(120);
    mivo_hal_gpio_write(ns4168->gpio_pin, true);
    // Starts at 1 because the write above already made the first rising edge: pulses = 3 adds two
    // more, and the pin ends high.
    for(uint8_t i = 1; i < pulses; i++) {
        mivo_hal_cortex_delay_us(5);
        mivo_hal_gpio_write(ns4168->gpio_pin, false);
        mivo_hal_cortex_delay_us(5);
        mivo_hal_gpio_write(ns4168->gpio_pin, true);
    }
    // The amplifier settles before the stream starts.
    mivo_hal_cortex_delay_us(10000);
}

void ns4168_power_off(NS4168* ns4168) {
    mivo_check(ns4168 != nullptr);
    mivo_hal_gpio_write(ns4168->gpio_pin, false);
}
