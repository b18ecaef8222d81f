/*
 * Simulates the flash controller's locks, its OTP area and one option bit, and also the random
 * number generator. Programming needs the key sequence, then programming mode, then two
 * double-word writes that together form a 16-byte quad-word. Results show up as status bits that
 * stay until cleared, not as return values. Locks and flags last as long as the process, while OTP
 * and the option bit live in the board's flash file. The mcu lock guards the live state.
 */
#include "mcu_flash.h"

#include <cstring>
#include <sys/random.h>

#include "mcu_board.h"
#include "mcu_lock.h"
#include "mcu_persist.h"

namespace {

struct FlashLive {
    bool locked = true;
    bool option_locked = true;
    uint8_t key_stage = 0;
    uint8_t option_key_stage = 0;
    uint32_t status = 0;
    bool programming = false;
    bool burst = false;
    bool has_first = false;
    uint32_t first_address = 0;
    uint64_t first_value = 0;
    // A staged option value, written to the flash file only by mcu_flash_option_start.
    bool pending_pupen_valid = false;
    bool pending_pupen = false;
    uint32_t injected = 0;
};

FlashLive flash;

bool in_otp(uint32_t address) {
    return address >= MCU_OTP_BASE && address < MCU_OTP_BASE + MCU_OTP_BYTES;
}

void program_quad(uint32_t address, uint64_t low, uint64_t high) {
    // An injected error is used up by one operation and comes before the other checks; OTP stays
    // untouched.
    if(flash.injected != 0) {
        flash.status |= flash.injected;
        flash.injected = 0;
        return;
    }
    if(flash.locked || !flash.programming || (address & 15U) != 0 || !in_otp(address)) {
        flash.status |= MCU_FLASH_PGSERR;
        return;
    }
    uint8_t* target = mcu::flash_file().otp + (address - MCU_OTP_BASE);
    // All 16 bytes are checked before the copy, so a refused write changes nothing. A quad-word
    // programmed as all 0xFF still looks unwritten and can be programmed again.
    for(unsigned i = 0; i < 16; i++) {
        if(target[i] != 0xFF) {
            // OTP: a quad-word is written once.
            flash.status |= MCU_FLASH_PROGERR;
            return;
        }
    }
    std::memcpy(target, &low, 8);
    std::memcpy(target + 8, &high, 8);
    flash.status |= MCU_FLASH_EOP;
}

struct RngLive {
    bool enabled = false;
    uint32_t status = 0;
    uint32_t reads = 0;
    uint32_t seed_discard = 0; // reads still to go before a seed error clears
};

RngLive rng;

} // namespace

void mcu_flash_key(uint32_t key) {
    mcu::Guard guard(mcu::lock());
    if(!flash.locked)
        return;
    // Only KEY1 directly followed by KEY2 unlocks. KEY1, KEY1, KEY2 does not: the second KEY1
    // resets the stage, so KEY2 arrives at stage 0.
    if(flash.key_stage == 0 && key == MCU_FLASH_KEY1) {
        flash.key_stage = 1;
    } else if(flash.key_stage == 1 && key == MCU_FLASH_KEY2) {
        flash.key_stage = 0;
        flash.locked = false;
    } else {
        flash.key_stage = 0; // a wrong sequence keeps it locked
    }
}

void mcu_flash_option_key(uint32_t key) {
    mcu::Guard guard(mcu::lock());
    // The option lock can only be opened after the main lock.
    if(flash.locked || !flash.option_locked)
        return;
    if(flash.option_key_stage == 0 && key == MCU_FLASH_OPTKEY1) {
        flash.option_key_stage = 1;
    } else if(flash.option_key_stage == 1 && key == MCU_FLASH_OPTKEY2) {
        flash.option_key_stage = 0;
        flash.option_locked = false;
    } else {
        flash.option_key_stage = 0;
    }
}

void mcu_flash_lock(void) {
    mcu::Guard guard(mcu::lock());
    flash.locked = true;
    flash.option_locked = true;
    flash.key_stage = 0;
    flash.option_key_stage = 0;
    // Locking discards an option value that was staged but not started.
    flash.pending_pupen_valid = false;
}

bool mcu_flash_is_locked(void) {
    mcu::Guard guard(mcu::lock());
    return flash.locked;
}

bool mcu_flash_is_option_locked(void) {
    mcu::Guard guard(mcu::lock());
    return flash.option_locked;
}

uint32_t mcu_flash_status(void) {
    mcu::Guard guard(mcu::lock());
    return flash.status;
}

void mcu_flash_clear_status(uint32_t bits) {
    mcu::Guard guard(mcu::lock());
    // The busy and write-wait bits are masked out, so a caller cannot clear them.
    flash.status &= ~(bits & ~(MCU_FLASH_BSY | MCU_FLASH_WDW));
}

void mcu_flash_set_programming(bool on) {
    mcu::Guard guard(mcu::lock());
    flash.programming = on;
    // Drops a first half still waiting for its partner, so it cannot pair with a write from a
    // later session.
    flash.has_first = false;
}

void mcu_flash_set_burst(bool on) {
    mcu::Guard guard(mcu::lock());
    flash.burst = on;
}

void mcu_flash_write_double_word(uint32_t address, uint64_t value) {
    mcu::Guard guard(mcu::lock());
    // The first half is only remembered; lock, alignment and range are checked when the second
    // half arrives.
    if(!flash.has_first) {
        flash.has_first = true;
        flash.first_address = address;
        flash.first_value = value;
        return;
    }
    // Cleared before the address check, so after a mismatch the next write counts as a first half
    // again. Offsets 0 and 8 pair up, while 0 and 16 set PGSERR.
    flash.has_first = false;
    if(address != flash.first_address + 8) {
        flash.status |= MCU_FLASH_PGSERR;
        return;
    }
    program_quad(flash.first_address, flash.first_value, value);
}

uint32_t mcu_flash_read_word(uint32_t address) {
    mcu::Guard guard(mcu::lock());
    // Addresses outside OTP or not aligned to 4 read as erased flash.
    if(!in_otp(address) || (address & 3U) != 0)
        return 0xFFFFFFFFU;
    uint32_t word = 0;
    std::memcpy(&word, mcu::flash_file().otp + (address - MCU_OTP_BASE), 4);
    return word;
}

bool mcu_flash_option_pa15_pupen(void) {
    mcu::Guard guard(mcu::lock());
    // A staged value is reported before it is committed.
    if(flash.pending_pupen_valid)
        return flash.pending_pupen;
    return mcu::flash_file().pa15_pupen != 0;
}

void mcu_flash_option_set_pa15_pupen(bool on) {
    mcu::Guard guard(mcu::lock());
    if(flash.option_locked)
        return;
    flash.pending_pupen_valid = true;
    flash.pending_pupen = on;
}

void mcu_flash_option_start(void) {
    mcu::Guard guard(mcu::lock());
    if(flash.option_locked) {
        flash.status |= MCU_FLASH_OPTWERR;
        return;
    }
    if(flash.injected != 0) {
        flash.status |= flash.injected;
        flash.injected = 0;
        return;
    }
    if(flash.pending_pupen_valid)
        mcu::flash_file().pa15_pupen = flash.pending_pupen ? 1 : 0;
    flash.pending_pupen_valid = false;
    flash.status |= MCU_FLASH_EOP;
}

void mcu_flash_option_launch(void) {
    // Ends the process without committing anything staged, so mcu_flash_option_start has to come
    // first.
    mcu_reset(McuResetReasonOptionBytes);
}

void mcu_flash_inject_error(uint32_t bits) {
    mcu::Guard guard(mcu::lock());
    flash.injected |= bits;
}

void mcu_flash_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    // Also erases OTP and the option bit in the flash file, but leaves the UID alone.
    flash = FlashLive{};
    auto& file = mcu::flash_file();
    std::memset(file.otp, 0xFF, sizeof(file.otp));
    file.pa15_pupen = 1;
}

void mcu_rng_enable(bool on) {
    mcu::Guard guard(mcu::lock());
    rng.enabled = on;
}

bool mcu_rng_is_enabled(void) {
    mcu::Guard guard(mcu::lock());
    return rng.enabled;
}

uint32_t mcu_rng_status(void) {
    mcu::Guard guard(mcu::lock());
    uint32_t status = rng.status;
    // Data-ready is worked out on each call and not stored: it needs the generator on and no
    // current clock or seed error.
    if(rng.enabled && !(status & (MCU_RNG_CECS | MCU_RNG_SECS)))
        status |= MCU_RNG_DRDY;
    return status;
}

// A clock error clears at once, while a seed error keeps its current-status bit until enough words
// were read.
void mcu_rng_clear(uint32_t bits) {
    mcu::Guard guard(mcu::lock());
    if(bits & MCU_RNG_CEIS)
        rng.status &= ~(MCU_RNG_CEIS | MCU_RNG_CECS);
    if(bits & MCU_RNG_SEIS) {
        rng.status &= ~MCU_RNG_SEIS;
        // The seed error clears once the generator was restarted by
        // reading out its 12 stale words.
        rng.seed_discard = 12;
    }
}

uint32_t mcu_rng_read(void) {
    mcu::Guard guard(mcu::lock());
    rng.reads++;
    // With the count at 12, the twelfth read clears the seed error.
    if(rng.seed_discard > 0 && --rng.seed_discard == 0)
        rng.status &= ~MCU_RNG_SECS;
    uint32_t word = 0;
    // If the host gives no random bytes, the word is derived from the read count instead.
    if(getrandom(&word, sizeof(word), 0) != sizeof(word))
        word = rng.reads * 2654435761U;
    return word;
}

uint32_t mcu_rng_read_count(void) {
    mcu::Guard guard(mcu::lock());
    return rng.reads;
}

// Sets the current-status bit together with its latched interrupt flag.
void mcu_rng_inject(uint32_t error_bits) {
    mcu::Guard guard(mcu::lock());
    if(error_bits & MCU_RNG_CECS)
        rng.status |= MCU_RNG_CECS | MCU_RNG_CEIS;
    if(error_bits & MCU_RNG_SECS)
        rng.status |= MCU_RNG_SECS | MCU_RNG_SEIS;
}
