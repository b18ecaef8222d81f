/**
 * @file ns4168.h
 * NS4168 class-D amplifier: one control pin. High is on; the number of
 * rising edges after a long low selects the high-pass filter.
 */
#pragma once

#include <stdint.h>

#include "mivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Control pulses and the high-pass corner they select. */
typedef enum {
    Ns4168Hpf28Hz = 1,
    Ns4168Hpf40Hz = 3,
    Ns4168Hpf65Hz = 4,
    Ns4168Hpf120Hz = 5,
    Ns4168Hpf240Hz = 6,
    Ns4168Hpf458Hz = 7,
    Ns4168Hpf910Hz = 8,
    Ns4168Hpf1820Hz = 9,
    Ns4168Hpf3500Hz = 10,
    Ns4168Hpf6600Hz = 11,
    Ns4168Hpf20Hz = 12,
} Ns4168Hpf;

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

NS4168* ns4168_alloc(const GpioPin* pin);
void ns4168_free(NS4168* ns4168);
/** Control pin low (amplifier off), push-pull output. */
void ns4168_init(NS4168* ns4168);
/** Power-up with `pulses` rising edges, then 10 ms before audio starts. */
void ns4168_power_on(NS4168* ns4168, uint8_t pulses);
void ns4168_power_off(NS4168* ns4168);

#ifdef __cplusplus
}
#endif
