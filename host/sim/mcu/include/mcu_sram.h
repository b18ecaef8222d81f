/**
 * @file mcu_sram.h
 * The main SRAM from 0x20000000 (SRAM1, SRAM2, SRAM3 and SRAM5 in one
 * block), as far as code that addresses it by number needs it: an image
 * placed at its start before a jump there.
 *
 * The firmware's own data does not live here on the host; this is only
 * the memory a jump to SRAM would run.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_SRAM_BASE 0x20000000U
#define MCU_SRAM_BYTES (2496U * 1024U)

/** Name of the file in the board folder that receives the image. */
#define MCU_SRAM_IMAGE_FILE "sram_image.bin"

/** Host memory for the `length` bytes of SRAM from `address`; NULL when
 *  they are not all inside the block. Zero-filled at first use. */
uint8_t* mcu_sram_at(uint32_t address, size_t length);

/** The core is about to jump into the image of `length` bytes at the start
 *  of SRAM: the board keeps a copy as MCU_SRAM_IMAGE_FILE in its folder
 *  (when it has one) and reports "mcu: SRAM image of <n> bytes, CRC-32
 *  <8 hex digits>" on standard error, so that a person or a test can see
 *  what would run. A length outside the block is reported as such. */
void mcu_sram_record_image(size_t length);

#ifdef __cplusplus
}
#endif
