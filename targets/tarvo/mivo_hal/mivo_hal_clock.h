/**
 * @file mivo_hal_clock.h
 * Clock tree: the reset clock before the scheduler, then HSE, LSE, PLL1 at
 * 160 MHz and the 1 kHz SysTick.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalClockHwSdMmc12 = 0,
    MivoHalClockHwSAI1 = 1,
} MivoHalClockHW;

void mivo_hal_clock_init_early(void);
void mivo_hal_clock_init(void);
void mivo_hal_clock_deinit_early(void);

/** Kernel clock of a peripheral in Hz; halts unless it comes from PLL1 P
 *  configured as the clock set-up leaves it. */
uint32_t mivo_hal_clock_get_freq(MivoHalClockHW hw);

/** The system clock in Hz (4 MHz before the full set-up). */
uint32_t mivo_hal_clock_get_system_freq(void);

#ifdef __cplusplus
}
#endif
