/**
 * @file mivo_hal_octospi.h
 * OCTOSPI1 as a two-line serial output fed by a GPDMA channel: the front
 * LED matrix's data (line 0), latch enable (line 1) and data clock.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_interrupt_isr.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Pins to OCTOSPI1, indirect write on two data lines, prescaler 8,
 *  unlimited length, DMA on; takes a GPDMA channel (returned) whose
 *  transfer-complete interrupt calls `isr` at the highest priority. */
uint32_t mivo_hal_octospi_init(MivoHalInterruptISR isr, void* context);

/** Releases the channel, resets and switches off OCTOSPI1 and OCTOSPIM,
 *  returns the three pins to inputs. */
void mivo_hal_octospi_deinit(void);

/** One byte straight into the data register. */
void mivo_hal_octospi_write_byte(uint8_t byte);

/** Clears the channel's completion flag, enables its interrupt when asked
 *  and loads the block; nothing moves until mivo_hal_octospi_dma_start. */
void mivo_hal_octospi_dma_load(const uint8_t* data, uint32_t length, bool interrupt);
void mivo_hal_octospi_dma_start(void);
/** The completion flag. */
bool mivo_hal_octospi_dma_is_complete(void);
/** In the channel's interrupt: clears the flag and the interrupt enable. */
void mivo_hal_octospi_dma_acknowledge(void);

#ifdef __cplusplus
}
#endif
