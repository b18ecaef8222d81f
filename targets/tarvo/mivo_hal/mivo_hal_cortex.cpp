/*
 * Sets up the core's cycle counter, prefetch and instruction cache, and builds on them timeouts, a
 * software reset and jumps to another image. Timers compare readings of the cycle counter, so the
 * early set-up must have started it. A jump first quiets SysTick and the interrupt controller,
 * then leaves through a reset that carries the reason.
 */
#include "mivo_hal_cortex.h"

#include "core/check.h"
#include "mcu_board.h"
#include "mcu_core.h"
#include "mcu_nvic.h"

void mivo_hal_cortex_init_early(void) {
    McuScb* scb = mcu_scb();
    scb->trace_enabled = true;
    scb->monitor_enabled = true;
    mcu_dwt_write(0);
    mcu_dwt_enable(true);
    scb->prefetch_enabled = true;
    scb->icache_direct_mapped = true;
    scb->icache_enabled = true;
}

MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t microseconds) {
    const uint32_t per_us = mivo_hal_cortex_instructions_per_microsecond();
    // Keeps the product below within 32 bits: at 160 cycles per microsecond the limit is 26843545
    // us, about 26.8 s. A 10 us timer becomes 1600 cycles.
    mivo_check(microseconds < 0xFFFFFFFFU / per_us);
    MivoHalCortexTimer timer;
    timer.start = mcu_dwt_read();
    timer.value = microseconds * per_us;
    return timer;
}

bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer) {
    // Unsigned difference: right across a wrap of the counter.
    return mcu_dwt_read() - timer.start >= timer.value;
}

void mivo_hal_cortex_system_reset(void) {
    mcu_reset(McuResetReasonSoftware);
}

void mivo_hal_cortex_jump(MivoHalCortexJumpType type) {
    McuResetReason reason;
    uint32_t address;
    switch(type) {
        case MivoHalCortexJumpDFU:
            address = 0x0BF90000U;
            reason = McuResetReasonJumpDfu;
            break;
        case MivoHalCortexJumpSRAM:
            address = 0x20000000U;
            reason = McuResetReasonJumpSram;
            break;
        case MivoHalCortexJumpFlash:
            address = 0x08000000U;
            reason = McuResetReasonJumpFlash;
            break;
        default:
            mivo_crash("Invalid parameter");
    }
    McuSysTick* tick = mcu_systick();
    tick->enabled = false;
    tick->interrupt = false;
    // An interrupt left enabled or pending would otherwise be taken through the next image's
    // vector table.
    for(uint32_t line = 0; line < MCU_NVIC_LINES; line++) {
        mcu_nvic_disable(line);
        mcu_nvic_clear_pending(line);
    }
    mcu_pwr()->ucpd_dead_battery_disabled = false;
    McuScb* scb = mcu_scb();
    scb->icache_enabled = false;
    scb->vtor = address;
    // Host: the other image is not this process; leaving it is the jump.
    mcu_reset(reason);
}
