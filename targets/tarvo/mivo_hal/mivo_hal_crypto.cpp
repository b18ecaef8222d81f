/*
 * Seals and opens small secrets with AES-GCM in the secure AES block, as raw bytes or as hex text.
 * A sealed value is laid out as nonce, tag, cipher text, and both directions compute their offsets
 * from that order. The text functions only convert and check, then call the byte functions, which
 * take the mutex around the hardware. Initialisation must come first, since a missing mutex halts.
 */
#include "mivo_hal_crypto.h"

#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/mutex.h"
#include "mcu_saes.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_random.h"

// The offsets in the sealed layout come from the header's sizes, so a mismatch with the block
// would corrupt stored values.
static_assert(MIVO_HAL_CRYPTO_NONCE_SIZE == MCU_SAES_GCM_IV_BYTES);
static_assert(MIVO_HAL_CRYPTO_TAG_SIZE == MCU_SAES_GCM_TAG_BYTES);

namespace {

MivoMutex* crypto_mutex = nullptr;

// Holds the block's mutex for one operation and releases it on every return path. The text
// functions open no session of their own, because the byte functions they call already do.
class Session {
  public:
    Session() {
        mivo_check(crypto_mutex != nullptr);
        mivo_check(mivo_mutex_acquire(crypto_mutex, MivoWaitForever) == MivoStatusOk);
    }
    ~Session() {
        mivo_check(mivo_mutex_release(crypto_mutex) == MivoStatusOk);
    }
};

const uint8_t* label_bytes(const char* label) {
    return reinterpret_cast<const uint8_t*>(label);
}

int hex_digit(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    if(c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits are refused too; sealing writes lower case only.
    return -1;
}

void wipe(std::vector<uint8_t>& bytes) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that
    // is about to be freed.
    volatile uint8_t* at = bytes.data();
    for(size_t i = 0; i < bytes.size(); ++i)
        at[i] = 0;
}

} // namespace

void mivo_hal_crypto_init(void) {
    mivo_hal_bus_enable(MivoHalBusSAES);
    if(crypto_mutex == nullptr)
        crypto_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
}

bool mivo_hal_crypto_seal(const char* label, const uint8_t* data, size_t size, uint8_t* sealed) {
    mivo_check(label != nullptr && sealed != nullptr && (data != nullptr || size == 0));
    // The nonce goes straight into the first 12 bytes of the output; the tag follows at 12 and the
    // cipher text at 28.
    mivo_hal_random_fill_buf(sealed, MIVO_HAL_CRYPTO_NONCE_SIZE);
    Session session;
    return mcu_saes_gcm_encrypt(sealed, label_bytes(label), std::strlen(label), data, size,
                                sealed + MIVO_HAL_CRYPTO_SEAL_OVERHEAD,
                                sealed + MIVO_HAL_CRYPTO_NONCE_SIZE);
}

bool mivo_hal_crypto_open(const char* label, const uint8_t* sealed, size_t sealed_size,
                          uint8_t* data) {
    mivo_check(label != nullptr && sealed != nullptr);
    // Checked before the subtraction, which would wrap to a huge size for a short input.
    if(sealed_size < MIVO_HAL_CRYPTO_SEAL_OVERHEAD)
        return false;
    const size_t size = sealed_size - MIVO_HAL_CRYPTO_SEAL_OVERHEAD;
    mivo_check(data != nullptr || size == 0);
    Session session;
    return mcu_saes_gcm_decrypt(sealed, label_bytes(label), std::strlen(label),
                                sealed + MIVO_HAL_CRYPTO_SEAL_OVERHEAD, size, data,
                                sealed + MIVO_HAL_CRYPTO_NONCE_SIZE);
}

bool mivo_hal_crypto_seal_text(const char* label, const char* text, MivoString* sealed_hex) {
    mivo_check(text != nullptr && sealed_hex != nullptr);
    mivo_string_reset(sealed_hex);
    const size_t size = std::strlen(text);
    // A 5-character text takes 5 + 28 = 33 bytes, so 66 hex digits.
    std::vector<uint8_t> sealed(size + MIVO_HAL_CRYPTO_SEAL_OVERHEAD);
    if(!mivo_hal_crypto_seal(label, reinterpret_cast<const uint8_t*>(text), size, sealed.data()))
        return false;
    for(uint8_t byte : sealed)
        mivo_string_cat_printf(sealed_hex, "%02x", byte);
    return true;
}

bool mivo_hal_crypto_open_text(const char* label, const char* sealed_hex, MivoString* text) {
    mivo_check(sealed_hex != nullptr && text != nullptr);
    mivo_string_reset(text);
    const size_t digits = std::strlen(sealed_hex);
    if(digits % 2 != 0 || digits / 2 < MIVO_HAL_CRYPTO_SEAL_OVERHEAD)
        return false;
    std::vector<uint8_t> sealed(digits / 2);
    for(size_t i = 0; i < sealed.size(); ++i) {
        const int high = hex_digit(sealed_hex[2 * i]);
        const int low = hex_digit(sealed_hex[2 * i + 1]);
        if(high < 0 || low < 0)
            return false;
        sealed[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // One byte more than the text, for its end.
    std::vector<uint8_t> clear(sealed.size() - MIVO_HAL_CRYPTO_SEAL_OVERHEAD + 1, 0);
    bool opened = mivo_hal_crypto_open(label, sealed.data(), sealed.size(), clear.data());
    const char* opened_text = reinterpret_cast<const char*>(clear.data());
    // The buffer ends in an extra zero, so a shorter length means the clear text itself holds a
    // zero byte.
    opened = opened && std::strlen(opened_text) == clear.size() - 1;
    if(opened)
        mivo_string_set_str(text, opened_text);
    wipe(clear);
    return opened;
}
