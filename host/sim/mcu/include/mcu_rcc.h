/**
 * @file mcu_rcc.h
 * Reset and clock control: the peripheral clock-enable and reset registers
 * of every bus group, and the clock tree (oscillators, PLL1, prescalers,
 * kernel clock selections). Oscillators report ready as soon as they are on.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    McuBusGroupAhb1 = 0,
    McuBusGroupAhb2First,
    McuBusGroupAhb2Second,
    McuBusGroupAhb3,
    McuBusGroupApb1First,
    McuBusGroupApb1Second,
    McuBusGroupApb2,
    McuBusGroupApb3,
    McuBusGroupCount,
} McuBusGroup;

/** Enable and reset registers of one group. */
typedef struct {
    uint32_t enable;
    uint32_t reset;
} McuBusRegisters;

McuBusRegisters* mcu_rcc_bus(McuBusGroup group);

typedef enum {
    McuClockSourceNone = 0,
    McuClockSourceMsis,
    McuClockSourceHsi16,
    McuClockSourceHse,
    McuClockSourcePll1P,
    McuClockSourcePll1Q,
    McuClockSourcePll1R,
    McuClockSourceSysclk,
    McuClockSourceHsi48,
    McuClockSourceLse,
    McuClockSourceMsik,
} McuClockSource;

typedef struct {
    McuClockSource source;
    uint32_t m, n, p, q, r;
    uint32_t input_range_low_hz, input_range_high_hz;
    bool p_enabled, q_enabled, r_enabled;
    bool on;
} McuPll;

typedef struct {
    bool hse_on;
    bool lse_on;
    uint8_t lse_drive;
    bool lse_system_output;
    bool lse_css;
    bool hsi16_on;
    bool hsi48_on;
    bool msik_on;
    uint8_t msik_range;
    uint8_t msik_trim;
    McuPll pll1;
    McuClockSource sysclk_source;
    uint32_t ahb_divider, apb1_divider, apb2_divider, apb3_divider;
    uint32_t flash_latency;
    McuClockSource sdmmc_kernel;
    McuClockSource sai1_kernel;
    McuClockSource usb_kernel;
    McuClockSource rng_kernel;
    McuClockSource uart_kernel[6];
    bool syscfg_enabled;
    /* clock-security flags, set by tests */
    bool hse_css_flag;
    bool lse_css_failure;
} McuClocks;

McuClocks* mcu_rcc_clocks(void);

/** Resets every register of this block to its reset value (tests). */
void mcu_rcc_reset_state(void);

#ifdef __cplusplus
}
#endif
