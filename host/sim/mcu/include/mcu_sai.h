/**
 * @file mcu_sai.h
 * SAI1 block A as a transmitter and the GPDMA channel that feeds it.
 *
 * The block takes its configuration from the HAL and reports its enable
 * state back. While it is enabled with DMA requests on, and a channel that
 * serves its request runs, the stream is consumed at the sample rate the
 * master clock divider gives: every half of the channel's block raises the
 * half-transfer flag, every whole block the transfer-complete flag (and the
 * channel reloads its source address from its linked-list word and starts
 * over). Each consumed half is appended, as it completes, to a capture file
 * (WAV, mono, 16 bits, at the real rate): "audio.wav" in the board folder,
 * or the path a test sets.
 *
 * A half ends no earlier than its playing time and no earlier than the
 * handling of the event before it: the interrupt handler has run and the
 * kernel tasks it signalled are back at their waits. However late the host
 * runs the firmware's threads, each event's refill lands before the stream
 * reaches it, so the capture holds what the firmware meant to play.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The DMA request line of SAI1 block A. */
#define MCU_DMA_REQUEST_SAI1_A 36U

typedef struct {
    bool enable; /**< SAIEN as written */
    bool master_transmitter;
    uint8_t data_size; /**< bits */
    bool msb_first;
    bool clock_strobing;
    bool mono;
    uint32_t mckdiv;
    uint32_t frame_length;      /**< bits */
    uint32_t frame_sync_active; /**< bits */
    bool frame_sync_channel;    /**< frame sync marks the channel side */
    bool frame_sync_offset;     /**< asserted one bit before the first data bit */
    uint8_t slot_size;          /**< bits */
    uint8_t slots;
    uint32_t slot_enable;
    uint8_t first_bit_offset;
    uint8_t fifo_threshold;
    bool pdm;
    bool dma_enable;        /**< DMA requests */
    uint32_t global_config; /**< global configuration word */
} McuSaiConfig;

McuSaiConfig* mcu_sai(void);

/** Whether the block reports itself enabled (it follows `enable` unless
 *  the block is stuck). */
bool mcu_sai_is_enabled(void);
/** Fault: the block no longer acknowledges enable or disable. */
void mcu_sai_set_stuck(bool stuck);

/** The linked-list and interrupt side of a GPDMA channel that the plain
 *  channel registers do not hold. */
typedef struct {
    const uintptr_t* link; /**< linked-list item: the word holding the source address */
    bool update_source;    /**< the item reloads the source address */
    bool half_transfer_interrupt;
    bool error_interrupt;
    bool half_transfer;       /**< HTF */
    bool trigger_overrun;     /**< TOF */
    bool user_setting_error;  /**< USEF */
    bool link_update_error;   /**< ULEF */
    bool data_transfer_error; /**< DTEF */
    uint8_t source_burst;
    uint8_t destination_burst;
    uint8_t data_width; /**< bytes */
    uint32_t position;  /**< bytes consumed of the current block */
} McuDmaLink;

McuDmaLink* mcu_dma_link(unsigned channel);

/* Channel flags as the interrupt handler reads and clears them. */
#define MCU_DMA_FLAG_TC (1U << 0)  /**< transfer complete */
#define MCU_DMA_FLAG_HT (1U << 1)  /**< half transfer */
#define MCU_DMA_FLAG_TO (1U << 2)  /**< trigger overrun */
#define MCU_DMA_FLAG_USE (1U << 3) /**< user setting error */
#define MCU_DMA_FLAG_ULE (1U << 4) /**< link update error */
#define MCU_DMA_FLAG_DTE (1U << 5) /**< data transfer error */

/** Reads the flags of `mask` that are set and clears them, in one step. */
uint32_t mcu_dma_take_flags(unsigned channel, uint32_t mask);
void mcu_dma_link_reset(unsigned channel);

/** Consumed stream: samples since the block was last enabled. */
uint64_t mcu_sai_samples_played(void);
/** Tests: true while the stream is held at the end of a half for the
 *  firmware to finish handling the event before it. */
bool mcu_sai_waits_for_handler(void);
/** The rate the divider gives, in Hz (0 when not set up). */
uint32_t mcu_sai_sample_rate(void);

/** The capture file (NULL: the board folder's, or none without one). An
 *  existing WAV file is appended to. */
void mcu_sai_set_capture_path(const char* path);

/** Tests: with manual stepping the stream moves only on mcu_sai_step, one
 *  half block per call; returns false when nothing plays. */
void mcu_sai_set_manual(bool manual);
bool mcu_sai_step(void);

/** Tests: block, links and capture settings back to reset. */
void mcu_sai_reset_state(void);

#ifdef __cplusplus
}
#endif
