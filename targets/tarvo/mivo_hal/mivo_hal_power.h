/**
 * @file mivo_hal_power.h
 * Idle sleep with the insomnia counter, and the resets of the
 * microcontroller and of the radio co-processor.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint8_t insomnia; /**< changed only in critical sections */
} MivoHalPower;

void mivo_hal_power_insomnia_enter(void);
void mivo_hal_power_insomnia_exit(void);
/** Whether the insomnia counter is 0. */
bool mivo_hal_power_sleep_available(void);
uint8_t mivo_hal_power_get_insomnia(void);

__attribute__((noreturn)) void mivo_hal_power_reset(void);

/** Resets the co-processor (PA4 low for 20 ms); with to_bootloader the
 *  boot-select line PC7 stays low through the pulse and 150 ms after. */
void mivo_hal_power_reset_917(bool to_bootloader);

/** Host, tests: how often the idle hook waited for an interrupt. */
uint32_t mivo_hal_power_host_wait_count(void);

#ifdef __cplusplus
}
#endif
