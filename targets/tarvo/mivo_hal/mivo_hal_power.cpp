/*
 * Keeps a count of reasons to stay awake, which the kernel's idle hook reads, and resets either
 * the microcontroller or the radio co-processor. Each enter adds one to the count and needs one
 * matching exit. The co-processor reset shares no state with the count; it only drives two pins
 * through a timed sequence.
 */
#include "mivo_hal_power.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "FreeRTOS.h"
#include "core/check.h"
#include "core/kernel.h"
#include "mcu_board.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_gpio.h"

namespace {
MivoHalPower mivo_hal_power;
std::atomic<uint32_t> wait_count{0};
} // namespace

void mivo_hal_power_insomnia_enter(void) {
    // The critical section makes the check and the update one step; two callers at once could
    // otherwise lose a count. The check stops at 255, where one more would wrap the 8-bit count to
    // 0.
    mivo_hal::Critical critical;
    mivo_check(mivo_hal_power.insomnia < 255);
    mivo_hal_power.insomnia = static_cast<uint8_t>(mivo_hal_power.insomnia + 1);
}

void mivo_hal_power_insomnia_exit(void) {
    mivo_hal::Critical critical;
    // An exit without an enter would wrap 0 to 255.
    mivo_check(mivo_hal_power.insomnia > 0);
    mivo_hal_power.insomnia = static_cast<uint8_t>(mivo_hal_power.insomnia - 1);
}

bool mivo_hal_power_sleep_available(void) {
    return mivo_hal_power.insomnia == 0;
}

uint8_t mivo_hal_power_get_insomnia(void) {
    return mivo_hal_power.insomnia;
}

uint32_t mivo_hal_power_host_wait_count(void) {
    return wait_count.load();
}

// The kernel's idle hook. Waits for an interrupt only while the counter
// is not 0; the 1 ms tick ends the wait at the latest.
extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks) {
    (void)expected_idle_ticks;
    if(mivo_hal_power.insomnia == 0)
        return;
    wait_count.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void mivo_hal_power_reset(void) {
    mcu_reset(McuResetReasonSoftware);
}

void mivo_hal_power_reset_917(bool to_bootloader) {
    // Levels first, then the mode: the lines never glitch low.
    mivo_hal_gpio_write(&gpio_917_rst, true);
    mivo_hal_gpio_write(&gpio_917_swo, true);
    mivo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    mivo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    // Chosen before the reset pulse, so the level is already low when the co-processor leaves
    // reset.
    if(to_bootloader)
        mivo_hal_gpio_write(&gpio_917_swo, false);
    mivo_hal_gpio_write(&gpio_917_rst, false);
    mivo_delay_ms(20);
    mivo_hal_gpio_write(&gpio_917_rst, true);
    if(to_bootloader)
        mivo_delay_ms(150);
    // Analog mode stops driving both lines; reset is driven high until here.
    mivo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
    mivo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
}
