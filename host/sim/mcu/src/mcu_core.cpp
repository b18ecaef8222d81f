/*
 * Simulates the core's cycle counter and holds its system register blocks and unique ID. The
 * counter is a base value plus the host time since a base time, or a fixed step per read when a
 * step is set. Each change rebases it under the mcu lock, while the register blocks are handed out
 * as plain pointers without locking.
 */
#include "mcu_core.h"

#include <atomic>
#include <chrono>

#include "mcu_board.h"
#include "mcu_lock.h"

namespace {

struct CycleCounter {
    bool enabled = false;
    uint32_t base_value = 0;
    std::chrono::steady_clock::time_point base_time = std::chrono::steady_clock::now();
    uint32_t step = 0;
};

CycleCounter& counter() {
    static CycleCounter state;
    return state;
}

uint32_t counter_now(const CycleCounter& c) {
    if(!c.enabled)
        return c.base_value;
    // Multiplying in 64 bits before dividing keeps fractions of a microsecond: 500 ns count as
    // half of MCU_CORE_CYCLES_PER_US.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - c.base_time)
                             .count();
    // Wraps like the 32-bit hardware counter.
    const uint64_t cycles = static_cast<uint64_t>(elapsed) * MCU_CORE_CYCLES_PER_US / 1000U;
    return c.base_value + static_cast<uint32_t>(cycles);
}

McuSysTick systick_state;
McuScb scb_state;
McuMpu mpu_state;
McuPwr pwr_state;

uint32_t uid_override[3];
bool uid_overridden = false;

} // namespace

void mcu_dwt_enable(bool enable) {
    mcu::Guard guard(mcu::lock());
    auto& c = counter();
    // Taken under the old enabled flag, so stopping freezes the count and starting again does not
    // add the time spent stopped.
    c.base_value = counter_now(c);
    c.base_time = std::chrono::steady_clock::now();
    c.enabled = enable;
}

uint32_t mcu_dwt_read(void) {
    mcu::Guard guard(mcu::lock());
    auto& c = counter();
    if(c.step != 0) {
        // Each read returns the value, then advances it: from 100 with step 10, reads give 100,
        // 110, 120.
        const uint32_t value = c.base_value;
        if(c.enabled)
            c.base_value += c.step;
        return value;
    }
    return counter_now(c);
}

void mcu_dwt_write(uint32_t value) {
    mcu::Guard guard(mcu::lock());
    auto& c = counter();
    c.base_value = value;
    c.base_time = std::chrono::steady_clock::now();
}

void mcu_dwt_set_step(uint32_t step) {
    mcu::Guard guard(mcu::lock());
    auto& c = counter();
    // Carries the current count over when step mode is entered or left.
    c.base_value = c.step != 0 ? c.base_value : counter_now(c);
    c.base_time = std::chrono::steady_clock::now();
    c.step = step;
}

McuSysTick* mcu_systick(void) {
    return &systick_state;
}

McuScb* mcu_scb(void) {
    return &scb_state;
}

McuMpu* mcu_mpu(void) {
    return &mpu_state;
}

McuPwr* mcu_pwr(void) {
    return &pwr_state;
}

// Takes precedence over the board's stored UID for this process only; the flash file is not
// changed.
void mcu_uid_set(const uint32_t words[3]) {
    mcu::Guard guard(mcu::lock());
    for(unsigned i = 0; i < 3; i++)
        uid_override[i] = words[i];
    uid_overridden = true;
}

// Defined with the board files, which keep the factory data.
uint32_t mcu_board_uid_word(unsigned n);

uint32_t mcu_uid_word(unsigned n) {
    mcu::Guard guard(mcu::lock());
    if(n > 2)
        return 0;
    return uid_overridden ? uid_override[n] : mcu_board_uid_word(n);
}
