/*
 * Does AES-256-GCM through GnuTLS with the chip's own key, which callers never pass in. Both
 * directions share one routine that holds the model lock throughout, so the key cannot be replaced
 * in the middle of an operation.
 */
#include "mcu_saes.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "mcu_lock.h"
#include "mcu_persist.h"

namespace {

// The tag is written when encrypting and only read when decrypting. An early failure, or a failed
// encryption, leaves out and tag untouched.
bool run(bool encrypt, const uint8_t* iv, const uint8_t* aad, size_t aad_size, const uint8_t* in,
         size_t size, uint8_t* out, uint8_t* tag) {
    // The block takes what fits its length register, far below this.
    if(size > SIZE_MAX / 2)
        return false;
    mcu::Guard guard(mcu::lock());
    // Refers to the key in place, without a copy, which is why the lock is taken first.
    gnutls_datum_t key{mcu::key_file().key, MCU_SAES_KEY_BYTES};
    gnutls_aead_cipher_hd_t cipher = nullptr;
    if(gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_256_GCM, &key) < 0)
        return false;
    bool ok;
    if(encrypt) {
        // The library writes the tag after the text.
        std::vector<uint8_t> sealed(size + MCU_SAES_GCM_TAG_BYTES);
        size_t sealed_size = sealed.size();
        ok = gnutls_aead_cipher_encrypt(cipher, iv, MCU_SAES_GCM_IV_BYTES, aad, aad_size,
                                        MCU_SAES_GCM_TAG_BYTES, in, size, sealed.data(),
                                        &sealed_size) == 0 &&
             sealed_size == sealed.size();
        if(ok) {
            std::memcpy(out, sealed.data(), size);
            std::memcpy(tag, sealed.data() + size, MCU_SAES_GCM_TAG_BYTES);
        }
    } else {
        // The library expects the tag straight after the ciphertext, so the two are joined here.
        std::vector<uint8_t> sealed(size + MCU_SAES_GCM_TAG_BYTES);
        std::memcpy(sealed.data(), in, size);
        std::memcpy(sealed.data() + size, tag, MCU_SAES_GCM_TAG_BYTES);
        // The extra byte keeps the buffer non-empty when size is 0.
        std::vector<uint8_t> clear(size + 1);
        size_t clear_size = clear.size();
        ok = gnutls_aead_cipher_decrypt(cipher, iv, MCU_SAES_GCM_IV_BYTES, aad, aad_size,
                                        MCU_SAES_GCM_TAG_BYTES, sealed.data(), sealed.size(),
                                        clear.data(), &clear_size) == 0 &&
             clear_size == size;
        // Text reaches the caller only once the tag has been verified; otherwise the output is
        // zeroed.
        if(ok)
            std::memcpy(out, clear.data(), size);
        else
            std::memset(out, 0, size);
        // Wipes the plaintext with a call the compiler will not drop, unlike a plain memset before
        // a free.
        gnutls_memset(clear.data(), 0, clear.size());
    }
    gnutls_aead_cipher_deinit(cipher);
    return ok;
}

} // namespace

bool mcu_saes_gcm_encrypt(const uint8_t iv[MCU_SAES_GCM_IV_BYTES], const uint8_t* aad,
                          size_t aad_size, const uint8_t* in, size_t size, uint8_t* out,
                          uint8_t tag[MCU_SAES_GCM_TAG_BYTES]) {
    return run(true, iv, aad, aad_size, in, size, out, tag);
}

bool mcu_saes_gcm_decrypt(const uint8_t iv[MCU_SAES_GCM_IV_BYTES], const uint8_t* aad,
                          size_t aad_size, const uint8_t* in, size_t size, uint8_t* out,
                          const uint8_t tag[MCU_SAES_GCM_TAG_BYTES]) {
    // The cast only fits the shared signature: the decrypt branch does not write to the tag.
    return run(false, iv, aad, aad_size, in, size, out, const_cast<uint8_t*>(tag));
}

// Anything encrypted under the old key no longer decrypts after this.
void mcu_saes_replace_key(void) {
    mcu::Guard guard(mcu::lock());
    mcu::fresh_key(mcu::key_file());
}
