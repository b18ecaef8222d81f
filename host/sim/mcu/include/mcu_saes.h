/**
 * @file mcu_saes.h
 * The secure AES block with the chip's derived hardware unique key: AES-256
 * in GCM mode under a key that no bus can read. The key is chip state of
 * the board (kept in the board folder, across resets and power loss); a
 * fresh board gets a random one. Nothing of the board prints it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_SAES_KEY_BYTES 32U
#define MCU_SAES_GCM_IV_BYTES 12U
#define MCU_SAES_GCM_TAG_BYTES 16U

/** Encrypts `size` bytes of `in` into `out` (the same size) with the
 *  hardware key, authenticating `aad` with them; writes the tag. False
 *  only when the block cannot run. */
bool mcu_saes_gcm_encrypt(const uint8_t iv[MCU_SAES_GCM_IV_BYTES], const uint8_t* aad,
                          size_t aad_size, const uint8_t* in, size_t size, uint8_t* out,
                          uint8_t tag[MCU_SAES_GCM_TAG_BYTES]);

/** Decrypts and checks the tag; false (and `out` zeroed) when it does not
 *  match: another key, other data or another `aad`. */
bool mcu_saes_gcm_decrypt(const uint8_t iv[MCU_SAES_GCM_IV_BYTES], const uint8_t* aad,
                          size_t aad_size, const uint8_t* in, size_t size, uint8_t* out,
                          const uint8_t tag[MCU_SAES_GCM_TAG_BYTES]);

/** Tests: the chip now has another random key, as another board would. */
void mcu_saes_replace_key(void);

#ifdef __cplusplus
}
#endif
