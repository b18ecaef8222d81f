/**
 * @file semaphore.h
 * Binary (maximum 1) and counting semaphores.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoSemaphore MivoSemaphore;

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void mivo_semaphore_free(MivoSemaphore* semaphore);
/** In an interrupt only time-out 0 (else ErrorParameter). */
MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout);
/** ErrorResource when already at the maximum; allowed in interrupts. */
MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore);

extern const MivoEventLoopContract mivo_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif
