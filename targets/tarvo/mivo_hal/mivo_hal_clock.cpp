/*
 * Brings the chip from its 4 MHz reset clock to 160 MHz out of PLL1 and reports the resulting
 * frequencies. The early set-up starts SysTick without its interrupt. The full set-up prepares
 * flash and voltage, starts the oscillators and PLL1, switches the system clock, then restarts
 * SysTick with the interrupt on. system_clock_hz follows each step, while kernel clock queries
 * return a constant after checking the live PLL settings.
 */
#include "mivo_hal_clock.h"

#include "core/check.h"
#include "core/log.h"
#include "mcu_core.h"
#include "mcu_rcc.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"

namespace {

constexpr uint32_t reset_clock_hz = 4000000U;
constexpr uint32_t pll1_hz = 160000000U;
uint32_t system_clock_hz = reset_clock_hz;

void systick_setup(uint32_t clock_hz, bool interrupt) {
    McuSysTick* tick = mcu_systick();
    // The counter runs from reload down to 0, hence the minus one: 4 MHz gives 3999 and 160 MHz
    // gives 159999, both 1 ms.
    tick->reload = clock_hz / 1000U - 1U;
    tick->value = 0;
    tick->processor_clock = true;
    tick->interrupt = interrupt;
    tick->enabled = true;
}

bool pll1_as_set_up() {
    const McuPll& pll = mcu_rcc_clocks()->pll1;
    return pll.on && pll.source == McuClockSourceHse && pll.m == 1 && pll.n == 10 && pll.p == 1 &&
           pll.r == 1 && pll.p_enabled && pll.r_enabled;
}

} // namespace

void mivo_hal_clock_init_early(void) {
    system_clock_hz = reset_clock_hz;
    systick_setup(system_clock_hz, false);
}

void mivo_hal_clock_init(void) {
    McuClocks* clocks = mcu_rcc_clocks();
    mcu_systick()->interrupt = false;
    // SYSCFG is an APB id, so this halts if its clock is already on.
    mivo_hal_bus_enable(MivoHalBusSYSCFG);
    mcu_pwr()->vddio2_valid = true;

    // Wait states and core voltage must be raised before the clock speeds up, or flash reads could
    // fail.
    clocks->flash_latency = 4;
    mcu_pwr()->voltage_range = 1;
    clocks->hse_on = true; // ready at once on this board model

    clocks->lse_drive = 0;
    clocks->lse_system_output = true;
    clocks->lse_on = true;

    McuPll& pll = clocks->pll1;
    pll.source = McuClockSourceHse;
    pll.m = 1;
    pll.n = 10;
    pll.p = 1;
    pll.r = 1;
    pll.input_range_low_hz = 8000000U;
    pll.input_range_high_hz = 16000000U;
    pll.p_enabled = true;
    pll.r_enabled = true;
    pll.on = true;

    {
        mivo_hal::Critical critical;
        // Halving AHB first makes the switch a step to 80 MHz, and only after the loop to 160 MHz.
        clocks->ahb_divider = 2;
        clocks->sysclk_source = McuClockSourcePll1R;
        // The voltage regulator settles before the full speed is used.
        for(int round = 0; round < 80; round++)
            __asm__ volatile("");
        clocks->ahb_divider = 1;
        clocks->apb1_divider = 1;
        clocks->apb2_divider = 1;
        clocks->apb3_divider = 1;
        system_clock_hz = pll1_hz;
    }
    systick_setup(system_clock_hz, true);

    clocks->hsi16_on = true;
    clocks->msik_range = 15;
    clocks->msik_trim = 16;
    clocks->msik_on = true;
    // Kernel clocks of the peripherals whose frequency the HAL reports.
    clocks->sdmmc_kernel = McuClockSourcePll1P;
    clocks->sai1_kernel = McuClockSourcePll1P;

    MIVO_LOG_I("MivoHalClock", "Init OK");
}

void mivo_hal_clock_deinit_early(void) {}

uint32_t mivo_hal_clock_get_freq(MivoHalClockHW hw) {
    const McuClocks* clocks = mcu_rcc_clocks();
    McuClockSource source;
    switch(hw) {
        case MivoHalClockHwSdMmc12:
            source = clocks->sdmmc_kernel;
            break;
        case MivoHalClockHwSAI1:
            source = clocks->sai1_kernel;
            break;
        default:
            mivo_crash("Unknown hardware");
    }
    mivo_check(source == McuClockSourcePll1P);
    // The constant holds only for these exact PLL settings, so a changed divider halts here.
    mivo_check(pll1_as_set_up());
    return pll1_hz;
}

uint32_t mivo_hal_clock_get_system_freq(void) {
    return system_clock_hz;
}
