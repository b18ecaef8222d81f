/**
 * @file mcu_tim.h
 * TIM5 (the LED matrix line timer) and TIM8 (its grey-scale clock) as the
 * HAL programs them. Time is counted in lines: one TIM5 update period each.
 * Every update drives TIM5's trigger output, which starts TIM8's pulse
 * train when TIM8 listens to it and moves one byte of a DMA channel that
 * serves MCU_DMA_REQUEST_TIM5_UPDATE to SPI2's transmit register (the
 * channel wraps at the end of its block, setting its completion flag).
 * Channel 1's compare within the line calls the timer's handler while its
 * interrupt is enabled. Lines run when a caller asks, or from a
 * background clock at a chosen rate of whole scans: every scan while one
 * of the scan's interrupts is enabled, otherwise the scans that elapsed a
 * batch at a time; it does not run while TIM5 is disabled.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_TIM5 0U
#define MCU_TIM8 1U
#define MCU_TIMERS 2U

/** The DMA request line of TIM5's update event. */
#define MCU_DMA_REQUEST_TIM5_UPDATE 91U
/** The SPI model bus that stands for SPI2. */
#define MCU_SPI2_BUS 1U
/** The interrupt line of TIM5. */
#define MCU_IRQ_TIM5 48U

typedef struct {
    bool enabled;
    uint32_t prescaler;
    uint32_t auto_reload;
    uint32_t compare[4];
    uint8_t channel_mode[4]; /**< 0 frozen, 3 toggle, 6 PWM mode 1 */
    bool channel_output[4];
    bool channel_complementary[4];
    bool channel_inverted[4];
    bool main_output;
    bool one_pulse;
    uint32_t repetition;
    bool trigger_output_update; /**< trigger output on the update event */
    bool slave_trigger;         /**< started by TIM5's trigger output (TIM8) */
    bool cc1_interrupt;
    bool cc1_flag;
} McuTimConfig;

/* Register writes and reads that other threads see in order (the line
 * clock runs on a thread of its own). */
void mcu_tim_configure(unsigned timer, const McuTimConfig* config);
void mcu_tim_enable(unsigned timer, bool enable);
bool mcu_tim_is_enabled(unsigned timer);
/** Clears channel 1's flag and sets its interrupt enable. */
void mcu_tim_set_cc1_interrupt(unsigned timer, bool enable);
/** Clears a trigger-paced DMA channel's completion flag and sets its
 *  interrupt enable. */
void mcu_tim_dma_set_interrupt(unsigned channel, bool enable);

/** Handler of a timer's interrupt (called on the thread that runs lines). */
typedef void (*McuTimHandler)(void* context);
void mcu_tim_set_handler(unsigned timer, McuTimHandler handler, void* context);

/** Whether the timer's counter moves: enabled and, for TIM5, its clock
 *  running. A function of the registers and the clock alone, whenever the
 *  thread that delivers the line events gets to run. */
bool mcu_tim_is_counting(unsigned timer);

/** Runs `lines` TIM5 update periods (nothing while TIM5 is disabled). */
void mcu_tim_run_lines(uint32_t lines);

/** Background clock: `scans_per_second` scans of `lines_per_scan` lines;
 *  0 stops it. */
void mcu_tim_set_clock(uint32_t scans_per_second, uint32_t lines_per_scan);

/** Tests: the background clock's time moves only by
 *  mcu_tim_clock_advance (from where it was when this was called). */
void mcu_tim_clock_use_manual(bool manual);
void mcu_tim_clock_advance(uint32_t microseconds);

/** Tests: the background clock keeps time but its line events (DMA bytes,
 *  interrupts) wait, as when the host does not run its thread; on release
 *  the lines that fell due meanwhile run (up to a second's worth). */
void mcu_tim_clock_hold_lines(bool hold);

/** Lines run since the last reset (tests). */
uint64_t mcu_tim_lines(void);

/** Tests: registers back to reset; the clock and handlers stay. */
void mcu_tim_reset_state(void);

#ifdef __cplusplus
}
#endif
