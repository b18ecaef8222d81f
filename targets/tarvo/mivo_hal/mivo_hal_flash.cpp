/*
 * Programs the one-time-programmable area and clears one option bit, with the flash unlocked only
 * around the work. Both paths run in a critical section and poll the status bits with a timeout
 * that halts. The lock functions check the state before and after, so unbalanced calls halt as
 * well. Clearing the option bit ends in a reset, whereas programming reports success or failure to
 * its caller.
 */
#include "mivo_hal_flash.h"

#include <cstring>

#include "core/check.h"
#include "mcu_flash.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_critical.h"

namespace {

constexpr uint32_t one_second_us = 1000000U;

// Waits while any of `bits` is set; halts with `message` after 1 s.
void wait_clear(uint32_t bits, const char* message) {
    // The timeout reads the cycle counter, so it still works with interrupts excluded.
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(one_second_us);
    while(mcu_flash_status() & bits) {
        if(mivo_hal_cortex_timer_is_expired(timer))
            mivo_crash(message);
    }
}

} // namespace

void mivo_hal_flash_unlock(void) {
    mivo_check(mcu_flash_is_locked());
    // The two keys must be written in this order; a wrong sequence keeps the flash locked until
    // the next reset.
    mcu_flash_key(MCU_FLASH_KEY1);
    mcu_flash_key(MCU_FLASH_KEY2);
    mivo_check(!mcu_flash_is_locked());
}

void mivo_hal_flash_lock(void) {
    mivo_check(!mcu_flash_is_locked());
    mcu_flash_lock();
    mivo_check(mcu_flash_is_locked());
}

void mivo_hal_flash_ob_unlock(void) {
    // The flash itself must be unlocked before the option keys are accepted, which is why the
    // set-up calls the two unlocks in that order.
    mivo_check(mcu_flash_is_option_locked());
    mcu_flash_option_key(MCU_FLASH_OPTKEY1);
    mcu_flash_option_key(MCU_FLASH_OPTKEY2);
    mivo_check(!mcu_flash_is_option_locked());
}

void mivo_hal_flash_init(void) {
    if(!mcu_flash_option_pa15_pupen())
        return;
    {
        mivo_hal::Critical critical;
        wait_clear(MCU_FLASH_BSY, "BSY timeout");
        mivo_hal_flash_unlock();
        mivo_hal_flash_ob_unlock();
        mcu_flash_option_set_pa15_pupen(false);
        mcu_flash_option_start();
        wait_clear(MCU_FLASH_BSY, "BSY timeout: programming option bytes");
        const uint32_t status = mcu_flash_status();
        mivo_check((status & (MCU_FLASH_OPTWERR | MCU_FLASH_PGSERR)) == 0);
    }
    // The reload resets the microcontroller; the next start finds it clear.
    mcu_flash_option_launch();
}

bool mivo_hal_flash_program_otp(uint32_t address, const void* data, size_t size) {
    const uint32_t end = MIVO_HAL_FLASH_OTP_BASE + MIVO_HAL_FLASH_OTP_SIZE;
    mivo_check(address >= MIVO_HAL_FLASH_OTP_BASE && address < end);
    mivo_check(address % 16 == 0);
    mivo_check(data != nullptr);
    // Comparing with the room left avoids an overflow in address + size: 496 bytes into the area,
    // at most 16 bytes fit.
    mivo_check(size <= end - address);

    // Every word the write touches must still be erased.
    for(uint32_t word = address; word < address + size; word += 4) {
        if(mcu_flash_read_word(word) != 0xFFFFFFFFU)
            return false;
    }

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bool ok = true;
    mivo_hal::Critical critical;
    mivo_hal_flash_unlock();
    mcu_flash_set_burst(false);
    for(size_t offset = 0; offset < size && ok; offset += 16) {
        uint8_t quad[16];
        // Pads a short last block with the erased value: 20 bytes become two quad-words, the
        // second with 4 data bytes and twelve of 0xFF.
        std::memset(quad, 0xFF, sizeof(quad));
        std::memcpy(quad, bytes + offset, size - offset < 16 ? size - offset : 16);
        wait_clear(MCU_FLASH_WDW, "WDW timeout: QW pre-write");
        // Old error flags would otherwise be taken for a failure of this quad-word.
        mcu_flash_clear_status(MCU_FLASH_ERRORS);
        mcu_flash_set_programming(true);
        uint64_t low, high;
        std::memcpy(&low, quad, 8);
        std::memcpy(&high, quad + 8, 8);
        const uint32_t target = address + static_cast<uint32_t>(offset);
        // The flash programs 16 bytes at once, so both halves must be written, low half first,
        // before waiting for the result.
        mcu_flash_write_double_word(target, low);
        mcu_flash_write_double_word(target + 8, high);
        wait_clear(MCU_FLASH_WDW, "WDW timeout: QW write");
        wait_clear(MCU_FLASH_BSY, "BSY clear timeout: QW write");
        mcu_flash_clear_status(MCU_FLASH_EOP);
        // An error ends the loop but not the function, so programming mode is still switched off
        // and the flash locked again.
        if(mcu_flash_status() & MCU_FLASH_ERRORS)
            ok = false;
        mcu_flash_set_programming(false);
    }
    mcu_flash_set_burst(false);
    mcu_flash_set_programming(false);
    mivo_hal_flash_lock();
    return ok;
}

uint32_t mivo_hal_flash_read_otp_word(uint32_t address) {
    return mcu_flash_read_word(address);
}
