/*
 * Reads random words from the hardware generator, which is enabled only for the length of one
 * request. Init must run first, since it creates the mutex that each request takes through
 * Session. Neither the wait for the mutex nor the wait for a word has a time limit.
 */
#include "mivo_hal_random.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/mutex.h"
#include "mcu_flash.h"
#include "mcu_rcc.h"
#include "mivo_hal_bus.h"

namespace {

MivoMutex* rng_mutex = nullptr;

// Loops until a word is ready. A clock error is only cleared; after a seed error 12 words are
// thrown away as well, so that none left from the fault is handed out.
uint32_t read_word() {
    for(;;) {
        const uint32_t status = mcu_rng_status();
        if(status & MCU_RNG_CECS) {
            mcu_rng_clear(MCU_RNG_CEIS);
            continue;
        }
        if(status & MCU_RNG_SECS) {
            mcu_rng_clear(MCU_RNG_SEIS);
            for(int i = 0; i < 12; i++)
                (void)mcu_rng_read();
            continue;
        }
        if(status & MCU_RNG_DRDY)
            return mcu_rng_read();
    }
}

class Session {
  public:
    Session() {
        mivo_check(rng_mutex != nullptr);
        mivo_check(mivo_mutex_acquire(rng_mutex, MivoWaitForever) == MivoStatusOk);
        mcu_rng_enable(true);
    }
    ~Session() {
        // Switched off before the mutex is released; the other way round, it could switch off the
        // generator under the next holder.
        mcu_rng_enable(false);
        mivo_check(mivo_mutex_release(rng_mutex) == MivoStatusOk);
    }
};

} // namespace

void mivo_hal_random_init(void) {
    mcu_rcc_clocks()->rng_kernel = McuClockSourceHsi48;
    mcu_rcc_clocks()->hsi48_on = true;
    mivo_hal_bus_enable(MivoHalBusRNG);
    if(rng_mutex == nullptr)
        rng_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    std::srand(mivo_hal_random_get());
}

uint32_t mivo_hal_random_get(void) {
    Session session;
    return read_word();
}

void mivo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    mivo_check(buffer != nullptr);
    mivo_check(length > 0);
    Session session;
    for(size_t offset = 0; offset < length; offset += 4) {
        const uint32_t word = read_word();
        // A length of 10 copies 4, 4 and 2 bytes, so nothing is written past the end of the
        // buffer.
        std::memcpy(buffer + offset, &word, length - offset < 4 ? length - offset : 4);
    }
}
