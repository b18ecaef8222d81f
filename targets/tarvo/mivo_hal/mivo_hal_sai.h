/**
 * @file mivo_hal_sai.h
 * Audio output: SAI1 block A as a 16-bit mono master transmitter at about
 * 44.1 kHz (44,642 Hz from the 160 MHz kernel clock), fed by DMA from one
 * circular buffer, with an event for every half and whole pass, and the
 * NS4168 amplifier switched with playback.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ns4168.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalSaiEventHalfTransfer = 0, /**< the first half has been sent */
    MivoHalSaiEventTransferComplete =
        1, /**< the second half has been sent; the first plays again */
} MivoHalSaiEvent;

/** Called in the DMA interrupt. */
typedef void (*MivoHalSaiCallback)(MivoHalSaiEvent event, void* context);

typedef struct {
    MivoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    uintptr_t
        dma_data_ptr; /**< the buffer address; the channel reloads its source from this word */
    uint32_t dma_data_size; /**< bytes */
    NS4168* ns4168;
} MivoHalSai;

/** One-time set-up; false only when the block cannot be disabled first. */
bool mivo_hal_sai_init(void);
/** The circular buffer: signed 16-bit mono samples. */
void mivo_hal_sai_set_buffer(const int16_t* buffer, size_t samples);
void mivo_hal_sai_set_callback(MivoHalSaiCallback callback, void* context);
/** Amplifier on (65 Hz high-pass), then DMA and block. */
void mivo_hal_sai_start(void);
/** Block and DMA off, then the amplifier. */
void mivo_hal_sai_stop(void);
bool mivo_hal_sai_enable(void);
bool mivo_hal_sai_disable(void);
/** The DMA channel's interrupt handler. */
void mivo_hal_sai_isr(void* context);

#ifdef __cplusplus
}
#endif
