#include <atomic>
#include <chrono>

#include "core/check.h"
#include "mivo_hal_cortex.h"

namespace {
// The device runs at 160 MHz once the clock is set up; the host models
// the cycle counter at that rate.
constexpr uint32_t host_cycles_per_us = 160;
std::atomic<uint64_t> delay_total_us{0};
} // namespace

uint32_t mivo_hal_cortex_instructions_per_microsecond(void) {
    return host_cycles_per_us;
}

void mivo_hal_cortex_delay_us(uint32_t microseconds) {
    mivo_check(microseconds < 0xFFFFFFFFU / mivo_hal_cortex_instructions_per_microsecond());
    delay_total_us.fetch_add(microseconds, std::memory_order_relaxed);
    // Spin on the host's monotonic clock, like the device spins on its
    // cycle counter: the kernel tick (which may be a test clock) is not used.
    const auto start = std::chrono::steady_clock::now();
    const auto length = std::chrono::microseconds(microseconds);
    while(std::chrono::steady_clock::now() - start < length) {
    }
}

uint64_t mivo_hal_cortex_host_delay_total_us(void) {
    return delay_total_us.load(std::memory_order_relaxed);
}
