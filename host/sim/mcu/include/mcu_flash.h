/**
 * @file mcu_flash.h
 * The flash interface as far as this firmware uses it: the lock and
 * option-lock key sequences, the 512-byte OTP area programmed in
 * quad-words, the PA15_PUPEN option byte, and the random number generator.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_OTP_BASE 0x0BFA0000U
#define MCU_OTP_BYTES 512U

#define MCU_FLASH_KEY1 0x45670123U
#define MCU_FLASH_KEY2 0xCDEF89ABU
#define MCU_FLASH_OPTKEY1 0x08192A3BU
#define MCU_FLASH_OPTKEY2 0x4C5D6E7FU

/* Status bits */
#define MCU_FLASH_EOP (1U << 0)
#define MCU_FLASH_OPERR (1U << 1)
#define MCU_FLASH_PROGERR (1U << 3)
#define MCU_FLASH_WRPERR (1U << 4)
#define MCU_FLASH_PGAERR (1U << 5)
#define MCU_FLASH_SIZERR (1U << 6)
#define MCU_FLASH_PGSERR (1U << 7)
#define MCU_FLASH_OPTWERR (1U << 13)
#define MCU_FLASH_BSY (1U << 16)
#define MCU_FLASH_WDW (1U << 17)
#define MCU_FLASH_ERRORS                                                                           \
    (MCU_FLASH_OPERR | MCU_FLASH_PROGERR | MCU_FLASH_WRPERR | MCU_FLASH_PGAERR |                   \
     MCU_FLASH_SIZERR | MCU_FLASH_PGSERR | MCU_FLASH_OPTWERR)

void mcu_flash_key(uint32_t key);
void mcu_flash_option_key(uint32_t key);
/** Sets LOCK (and OPTLOCK with it). */
void mcu_flash_lock(void);
bool mcu_flash_is_locked(void);
bool mcu_flash_is_option_locked(void);

uint32_t mcu_flash_status(void);
/** Write 1 to clear. */
void mcu_flash_clear_status(uint32_t bits);

/** Programming mode (PG) and burst writing (BWR). */
void mcu_flash_set_programming(bool on);
void mcu_flash_set_burst(bool on);

/** A 64-bit write to an address in programming mode. Two writes fill one
 *  aligned quad-word, which is then programmed; a quad-word of the OTP
 *  area that was programmed before raises PROGERR and stays as it was. */
void mcu_flash_write_double_word(uint32_t address, uint64_t value);

/** Reads a 32-bit word of the OTP area. */
uint32_t mcu_flash_read_word(uint32_t address);

/** Option byte PA15_PUPEN (the pending value while the option lock is
 *  open; committed by the option start). */
bool mcu_flash_option_pa15_pupen(void);
void mcu_flash_option_set_pa15_pupen(bool on);
/** Starts option programming; raises BSY for its duration. */
void mcu_flash_option_start(void);
/** Option-byte reload: resets the microcontroller. */
__attribute__((noreturn)) void mcu_flash_option_launch(void);

/** Tests: the next programming step raises these status bits. */
void mcu_flash_inject_error(uint32_t bits);
/** Tests: the OTP area back to erased and the option byte set. */
void mcu_flash_reset_state(void);

/* RNG ------------------------------------------------------------------------------ */

#define MCU_RNG_DRDY (1U << 0)
#define MCU_RNG_CECS (1U << 1)
#define MCU_RNG_SECS (1U << 2)
#define MCU_RNG_CEIS (1U << 5)
#define MCU_RNG_SEIS (1U << 6)

void mcu_rng_enable(bool on);
bool mcu_rng_is_enabled(void);
uint32_t mcu_rng_status(void);
/** Write 0 to clear the interrupt flags CEIS and SEIS given in `bits`. */
void mcu_rng_clear(uint32_t bits);
/** Reads the data register (counts every read). */
uint32_t mcu_rng_read(void);

/** Tests: how many data-register reads took place. */
uint32_t mcu_rng_read_count(void);
/** Tests: raise a clock error or a seed error before the next word. */
void mcu_rng_inject(uint32_t error_bits);

#ifdef __cplusplus
}
#endif
