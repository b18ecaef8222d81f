/**
 * @file kernel.h
 * Kernel helpers: context tests, tick, delays and critical sections.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** True in an interrupt; once the scheduler runs, also with interrupts masked. */
bool mivo_kernel_is_irq_or_masked(void);
bool mivo_kernel_is_running(void);
uint32_t mivo_kernel_get_tick_frequency(void);

uint32_t mivo_get_tick(void);
/** The tick count in 64 bits: the 32-bit tick with the kernel's count of its
 *  overflows above it, so it never wraps. Thread context only. */
uint64_t mivo_get_tick64(void);
uint32_t mivo_ms_to_ticks(uint32_t milliseconds);

/** Thread context only; 0 ticks yields. */
void mivo_delay_tick(uint32_t ticks);
/** At least `milliseconds` in a thread (ms + 1 ticks); spins before the
 *  scheduler runs, in an interrupt or with interrupts masked. */
void mivo_delay_ms(uint32_t milliseconds);
void mivo_delay_us(uint32_t microseconds);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __MivoCriticalInfo;

__MivoCriticalInfo __mivo_critical_enter(void);
void __mivo_critical_exit(__MivoCriticalInfo info);

#define MIVO_CRITICAL_ENTER() __MivoCriticalInfo __mivo_critical_info = __mivo_critical_enter()
#define MIVO_CRITICAL_EXIT() __mivo_critical_exit(__mivo_critical_info)

#ifdef __cplusplus
}

namespace mivo {
/** Critical section for the length of a scope. */
class CriticalSection {
  public:
    CriticalSection() : info_(__mivo_critical_enter()) {}
    ~CriticalSection() {
        __mivo_critical_exit(info_);
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    __MivoCriticalInfo info_;
};
} // namespace mivo
#endif
