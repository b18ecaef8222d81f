/**
 * @file mcu_sdmmc.h
 * SDMMC1 at command level and the card on its lines.
 *
 * The controller: configuration (power, clock divider, bus width, DDR),
 * commands with their response types, a data path that moves blocks by the
 * internal DMA straight to or from memory or through a FIFO the HAL reads,
 * status flags and an interrupt mask (a masked-in flag raises the SDMMC1
 * interrupt line).
 *
 * The card: an eMMC (high or low capacity) or an SD card (version 2 high
 * capacity, or version 1 standard capacity) with its identification,
 * states, registers and blocks. Blocks live in an image file ("emmc.img" in
 * the board folder unless another path is given) or, without one, in
 * memory. Faults can be injected: no card, failing reads or writes, a data
 * transfer that never ends.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status flags (and interrupt mask bits) */
#define MCU_SDMMC_CCRCFAIL (1U << 0)
#define MCU_SDMMC_DCRCFAIL (1U << 1)
#define MCU_SDMMC_CTIMEOUT (1U << 2)
#define MCU_SDMMC_DTIMEOUT (1U << 3)
#define MCU_SDMMC_TXUNDERR (1U << 4)
#define MCU_SDMMC_RXOVERR (1U << 5)
#define MCU_SDMMC_CMDREND (1U << 6)
#define MCU_SDMMC_CMDSENT (1U << 7)
#define MCU_SDMMC_DATAEND (1U << 8)
#define MCU_SDMMC_DBCKEND (1U << 10)
#define MCU_SDMMC_RXFIFONE (1U << 19) /**< data to read in the FIFO */
#define MCU_SDMMC_IDMATE (1U << 27)   /**< DMA transfer error */

typedef struct {
    bool powered;
    uint32_t clock_divider; /**< card clock = kernel clock / (2 x divider); 0 passes it through */
    uint8_t bus_width;      /**< 1, 4 or 8 */
    bool hardware_flow_control;
    bool power_save;
    bool falling_edge;
    bool ddr;
    bool bus_speed;
} McuSdmmcConfig;

McuSdmmcConfig* mcu_sdmmc(void);

typedef enum {
    McuSdmmcResponseNone = 0,
    McuSdmmcResponseShort = 1,      /**< 48 bits with CRC (R1, R1b, R6, R7) */
    McuSdmmcResponseShortNoCrc = 2, /**< 48 bits without CRC (R3) */
    McuSdmmcResponseLong = 3,       /**< 136 bits (R2) */
} McuSdmmcResponse;

/** Sends a command and returns the flags it raised (CMDREND, CMDSENT,
 *  CTIMEOUT, CCRCFAIL); they are also kept in the status. A long response
 *  fills response[0..3] from the most significant word; a short one
 *  response[0]. A data command moves its data through the data path set up
 *  before it. */
uint32_t mcu_sdmmc_command(uint8_t index, uint32_t argument, McuSdmmcResponse type,
                           uint32_t response[4]);

/** Data path for the next data command: length and block size in bytes,
 *  direction, and the memory buffer for the internal DMA (NULL: the FIFO). */
void mcu_sdmmc_data_setup(uint32_t length, uint32_t block_size, bool to_card, void* dma_buffer);
/** Clears the data path (length, control, DMA). */
void mcu_sdmmc_data_clear(void);
/** Reads one word from the receive FIFO (false when it is empty). */
bool mcu_sdmmc_fifo_read(uint32_t* word);
/** Empties the FIFO. */
void mcu_sdmmc_fifo_flush(void);

uint32_t mcu_sdmmc_status(void);
void mcu_sdmmc_clear(uint32_t flags);
void mcu_sdmmc_set_mask(uint32_t mask);
uint32_t mcu_sdmmc_get_mask(void);

/* The card ------------------------------------------------------------------ */

typedef enum {
    McuSdCardNone = 0,
    McuSdCardMmcHighCapacity = 1,
    McuSdCardMmcLowCapacity = 2,
    McuSdCardSdhc = 3, /**< SD version 2, high capacity */
    McuSdCardSdsc = 4, /**< SD version 1, standard capacity */
} McuSdCardKind;

/** Default card of the board: a 4 GiB eMMC. */
#define MCU_SD_CARD_DEFAULT_BLOCKS 0x800000U

/** Puts a card in: its kind, the image file (NULL: blocks in memory, or
 *  "emmc.img" of the board folder when there is one) and its size in
 *  512-byte blocks. A standard-capacity card is at most 2 GiB. A missing or
 *  short image is extended (sparse). False when the image cannot be used. */
bool mcu_sd_card_insert(McuSdCardKind kind, const char* image_path, uint32_t blocks);
void mcu_sd_card_remove(void);
McuSdCardKind mcu_sd_card_kind(void);
uint32_t mcu_sd_card_blocks(void);

typedef enum {
    McuSdFaultNone = 0,
    McuSdFaultReadCrc = 1,        /**< reads end in a data CRC failure */
    McuSdFaultWriteCrc = 2,       /**< writes end in a data CRC failure */
    McuSdFaultDataStall = 3,      /**< data transfers never end */
    McuSdFaultBusyAfterWrite = 4, /**< the card stays in Programming after a write */
} McuSdFault;

/** Injects a fault for the next `count` data transfers (0: until cleared). */
void mcu_sd_card_set_fault(McuSdFault fault, uint32_t count);

/** Tests: block contents without the bus. */
bool mcu_sd_card_read_block(uint32_t block, uint8_t data[512]);
bool mcu_sd_card_write_block(uint32_t block, const uint8_t data[512]);

/** Commands the card received since the last clear (index per entry;
 *  application commands as 0x40 | index). */
size_t mcu_sd_card_commands(uint8_t* commands, size_t max);
void mcu_sd_card_commands_clear(void);

/** Tests: controller to reset, the card to its default (the board's card),
 *  no fault, log cleared. */
void mcu_sdmmc_reset_state(void);

#ifdef __cplusplus
}
#endif
