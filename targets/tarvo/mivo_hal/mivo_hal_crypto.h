/**
 * @file mivo_hal_crypto.h
 * Sealing with the device-bound key: the chip's hardware unique key, used
 * only inside its secure AES block, so no software reads it. AES-256-GCM
 * with a fresh random nonce per seal; a label names what is sealed and is
 * authenticated with it, so one secret cannot stand in for another.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_CRYPTO_NONCE_SIZE 12U
#define MIVO_HAL_CRYPTO_TAG_SIZE 16U
/** Bytes a sealed value has beyond its clear text: nonce, then tag. */
#define MIVO_HAL_CRYPTO_SEAL_OVERHEAD (MIVO_HAL_CRYPTO_NONCE_SIZE + MIVO_HAL_CRYPTO_TAG_SIZE)

/** Block clock on, its mutex created; the random generator must be up. */
void mivo_hal_crypto_init(void);

/** Seals `size` bytes into `sealed` (size + MIVO_HAL_CRYPTO_SEAL_OVERHEAD
 *  bytes: nonce, tag, cipher text). False only when the block failed. */
bool mivo_hal_crypto_seal(const char* label, const uint8_t* data, size_t size, uint8_t* sealed);

/** Opens what mivo_hal_crypto_seal wrote under the same label into `data`
 *  (sealed_size - MIVO_HAL_CRYPTO_SEAL_OVERHEAD bytes). False when it does
 *  not open: too short, altered, another label, or another chip's key. */
bool mivo_hal_crypto_open(const char* label, const uint8_t* sealed, size_t sealed_size,
                          uint8_t* data);

/** The text forms settings files keep: the sealed bytes as lower-case hex. */
bool mivo_hal_crypto_seal_text(const char* label, const char* text, MivoString* sealed_hex);
/** False (and `text` empty) when the hex does not open; a text holding a
 *  zero byte does not open either. */
bool mivo_hal_crypto_open_text(const char* label, const char* sealed_hex, MivoString* text);

#ifdef __cplusplus
}
#endif
