/**
 * @file mivo_hal.h
 * Board HAL bring-up: before the scheduler, in the Init thread, and the
 * undo before leaving the firmware.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Cortex, clock, bus, DMA, pins, OS, SPI configuration, I2C, RTC, NVM. */
void mivo_hal_init_early(void);
/** MPU, clock, NVM, SD/eMMC, random, serial control, RTC, interrupts,
 *  flash, SPI configuration, I2C, USB, audio output. */
void mivo_hal_init(void);
/** RTC, I2C, pins, DMA, bus, clock. */
void mivo_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
