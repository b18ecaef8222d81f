/**
 * @file mivo_hal_led_scan.h
 * The front LED matrix's row scan: TIM5 paces the lines (18 us each) and
 * the scan latch, TIM8 gives 138 grey-scale clocks at the start of every
 * line, and a GPDMA channel moves one row-select byte a line from a table
 * to SPI2, for ever, without the processor.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_interrupt_isr.h"

#ifdef __cplusplus
extern "C" {
#endif

/** TIM5 count (of 180) at which channel 1 marks a line's frame-start point. */
#define MIVO_HAL_LED_SCAN_START_COMPARE 170U

/** Sets up TIM5, TIM8, SPI2 (first byte 0x20) and the scan DMA over
 *  `table` (`length` bytes, one a line), which starts running with TIM5.
 *  `block_isr` runs when the DMA wraps with its interrupt enabled,
 *  `line_isr` at TIM5's channel-1 compare while enabled. Returns the DMA
 *  channel. */
uint32_t mivo_hal_led_scan_init(const uint8_t* table, uint32_t length,
                                MivoHalInterruptISR block_isr, MivoHalInterruptISR line_isr,
                                void* context);
void mivo_hal_led_scan_start(void);

/** Whether TIM5 is enabled and its counter moves: the scan runs, however
 *  late its interrupts are taken. */
bool mivo_hal_led_scan_is_running(void);

/** Clears the DMA's completion flag and enables (or disables) its interrupt. */
void mivo_hal_led_scan_block_irq_enable(bool enable);
/** Clears TIM5's channel-1 flag and enables (or disables) its interrupt. */
void mivo_hal_led_scan_line_irq_enable(bool enable);

/** Releases the DMA, resets and disables SPI2, TIM8 and TIM5, returns
 *  their pins to inputs, detaches the TIM5 interrupt. */
void mivo_hal_led_scan_deinit(void);

#ifdef __cplusplus
}
#endif
