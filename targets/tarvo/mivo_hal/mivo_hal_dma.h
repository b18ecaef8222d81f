/**
 * @file mivo_hal_dma.h
 * The allocator of GPDMA1 channels shared by the UART, SAI, display and SD
 * drivers.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_interrupt_isr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool allocated;
    MivoHalInterruptId interrupt_id;
} MivoHalGpdmaChannel;

void mivo_hal_dma_init_early(void);
void mivo_hal_dma_deinit_early(void);

/** Channels 11 down to 0; false when none is free. */
bool mivo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
void mivo_hal_dma_free_gpdma_channel(uint32_t channel);
MivoHalInterruptId mivo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

#ifdef __cplusplus
}
#endif
