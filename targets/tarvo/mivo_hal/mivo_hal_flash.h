/**
 * @file mivo_hal_flash.h
 * The one-time-programmable area (512 bytes in quad-words of 16) and the
 * PA15_PUPEN option byte.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_FLASH_OTP_BASE 0x0BFA0000U
#define MIVO_HAL_FLASH_OTP_SIZE 512U

/** Clears PA15_PUPEN when it is set; that reloads the option bytes, which
 *  resets the microcontroller. */
void mivo_hal_flash_init(void);

/** The address must lie in the OTP area on a 16-byte boundary and the data
 *  must end inside it; halts otherwise. False when a target word is not
 *  erased or the flash reported an error. */
bool mivo_hal_flash_program_otp(uint32_t address, const void* data, size_t size);

/** Reads one 32-bit word of the OTP area. */
uint32_t mivo_hal_flash_read_otp_word(uint32_t address);

void mivo_hal_flash_unlock(void);
void mivo_hal_flash_lock(void);
void mivo_hal_flash_ob_unlock(void);

#ifdef __cplusplus
}
#endif
