/**
 * @file mivo_hal_cortex.h
 * Cortex-M33 core HAL: cycle counter delays and time-outs, reset, jump.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start; /**< cycle count when the time-out began */
    uint32_t value; /**< length in core cycles */
} MivoHalCortexTimer;

typedef enum {
    MivoHalCortexJumpDFU = 0,
    MivoHalCortexJumpSRAM = 1,
    MivoHalCortexJumpFlash = 2,
} MivoHalCortexJumpType;

void mivo_hal_cortex_init_early(void);

/** Core cycles per microsecond (system clock / 1,000,000). */
uint32_t mivo_hal_cortex_instructions_per_microsecond(void);

/** Spin until at least `microseconds` have passed. Halts unless
 *  microseconds < 0xFFFFFFFF / cycles-per-microsecond. */
void mivo_hal_cortex_delay_us(uint32_t microseconds);

MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t microseconds);
bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer);

__attribute__((noreturn)) void mivo_hal_cortex_system_reset(void);
__attribute__((noreturn)) void mivo_hal_cortex_jump(MivoHalCortexJumpType type);

#ifdef ORLUME_HOST
/** Host, tests only: microseconds spent in mivo_hal_cortex_delay_us so far
 *  (all threads together). */
uint64_t mivo_hal_cortex_host_delay_total_us(void);
#endif

#ifdef __cplusplus
}
#endif
