/**
 * @file mcu_dma.h
 * GPDMA1: sixteen channels with their configuration and completion flags.
 * Peripherals (the UART models) move data for a channel whose request line
 * is theirs; completing a block raises the channel's interrupt line.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_DMA_CHANNELS 16

typedef struct {
    uint32_t request; /**< peripheral request number */
    bool memory_to_peripheral;
    bool source_increment;
    bool destination_increment;
    uint8_t priority;
    uint8_t weight;
    const uint8_t* source; /**< memory side of a memory-to-peripheral block */
    uint8_t* destination;  /**< memory side of a peripheral-to-memory block */
    uint32_t block_size;
    uint32_t transferred;
    bool enabled;
    bool suspended;
    bool transfer_complete_interrupt;
    bool transfer_complete;   /**< TCF */
    uint32_t configure_count; /**< how often it was reset (tests) */
} McuDmaChannel;

McuDmaChannel* mcu_dma_channel(unsigned channel);

/** Puts a channel's registers back to their reset values. */
void mcu_dma_reset_channel(unsigned channel);

/** The interrupt line of a channel. */
uint32_t mcu_dma_irq_line(unsigned channel);

/** Enabled, not suspended channel serving `request`, or -1. */
int mcu_dma_find_active(uint32_t request);

/** Marks the channel's block done and raises its line when enabled. */
void mcu_dma_complete(unsigned channel);

#ifdef __cplusplus
}
#endif
