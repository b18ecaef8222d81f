/**
 * @file timer.h
 * Software timers; their callbacks run in the kernel's timer task
 * "TimersSrv" (priority 2) and must not block for long.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoTimerTypeOnce = 0,
    MivoTimerTypePeriodic = 1,
} MivoTimerType;

typedef void (*MivoTimerCallback)(void* context);

typedef struct MivoTimer MivoTimer;

/** Not from an interrupt or with interrupts masked; the callback is required. */
MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context);
/** Returns once no callback of the timer can still run. */
void mivo_timer_free(MivoTimer* timer);
/** (Re)starts counting `ticks` (1 .. 0xFFFFFFFE) from now. */
MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks);
MivoStatus mivo_timer_stop(MivoTimer* timer);
bool mivo_timer_is_running(MivoTimer* timer);
/** Returns once the timer task has handled every command queued before. */
void mivo_timer_flush(void);

#ifdef __cplusplus
}
#endif
