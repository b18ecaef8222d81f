// Host-only controls of the kernel stand-in: the test clock, starting the
// scheduler without giving up the caller's thread, interrupt context for the
// simulated interrupt dispatcher, and the halt used by the crash path.
// Firmware code for the device never calls these.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- Clock -----------------------------------------------------------------
// By default the tick is 1 ms of the host's monotonic clock, counted from the
// first use of the kernel.

// Switches to the controllable clock; the tick count becomes start_tick and
// changes only through host_kernel_clock_advance (time-outs then expire exactly).
void host_kernel_clock_use_manual(TickType_t start_tick);
// Returns to the host's monotonic clock, continuing from the current tick.
void host_kernel_clock_use_real(void);
// True while the controllable clock is in use.
bool host_kernel_clock_is_manual(void);
// Advances the controllable clock one tick at a time. Each tick comes only
// once every task has blocked (host_kernel_settle), so a task that read the
// time and then waits a span from it is not made late; after the last tick
// it settles again, so what the ticks woke has run when it returns.
void host_kernel_clock_advance(TickType_t ticks);
// Advances the controllable clock by ticks as host_kernel_clock_advance
// does, but from one deadline straight to the next: before each step every
// task reaches its wait, and the clock then moves to the earliest time a
// waiting task is due (or the end). The same as ticking wherever every task
// waits in the kernel between deadlines, in as many steps as there are
// deadlines, so spans of days pass at once when nothing wakes periodically.
void host_kernel_clock_skip(uint64_t ticks);
// Stops the host's clock `after` ticks from now (0: now) until
// host_kernel_clock_release: the tick count stays where it stopped and no
// time-out expires, as if the device stood still, while tasks woken by
// other means still run. The release goes on from the same tick, every
// deadline as far off as it was. A second hold keeps the earlier stop. For
// looking at a state that lasts a bounded time, however slow the host.
void host_kernel_clock_hold(TickType_t after);
void host_kernel_clock_release(void);
// True once a hold has stopped the clock, until the release.
bool host_kernel_clock_is_held(void);
// Waits until every task the kernel created, other than the caller, is
// blocked, suspended or gone, however long that takes. Threads the kernel
// did not create are not waited for; a task that waits outside the kernel
// says so (host_kernel_wait_outside_begin). After 30 s the tasks still busy
// are named once on stderr.
void host_kernel_settle(void);
// Brackets a wait of the calling task outside the kernel that no tick can end
// (a poll(2) of its sockets, where the device's task blocks in the IP stack):
// meanwhile the clock's ticks do not wait for it. Other threads: no effect.
void host_kernel_wait_outside_begin(void);
void host_kernel_wait_outside_end(void);

// --- Scheduler -------------------------------------------------------------

// Starts the scheduler and returns; the caller goes on as a foreign task.
// vTaskStartScheduler does the same and then never returns, as on the device.
void host_kernel_start_scheduler(void);

// --- Interrupt context -----------------------------------------------------

// Marks the calling thread as running the handler of interrupt irq_number and
// takes the global interrupt lock, so masked code and other handlers are
// excluded until host_kernel_isr_exit. Nests.
void host_kernel_isr_enter(int32_t irq_number);
// Ends the innermost host_kernel_isr_enter of the calling thread.
void host_kernel_isr_exit(void);
// Interrupt number of the handler the calling thread runs, -1 outside interrupts.
int32_t host_kernel_get_irq_number(void);
// True when the calling thread holds the interrupt mask: a critical section,
// a raised mask from an interrupt, or disabled interrupts (not counting the
// interrupt context itself).
bool host_kernel_is_irq_masked(void);
// Waits until every task that a handler of interrupt irq_number handed work
// to (notified, or woke from a wait list) has come back to block on that same
// wait, or is gone, however long that takes. For a peripheral model that must
// not run ahead of the firmware it feeds (a DMA stream whose next event
// would find the last one unhandled): on the device the work takes a fixed
// time, on the host as long as the host's scheduling makes it. A queue item
// posted from a handler while nobody waits hands no task any work. Call it
// outside interrupts and kernel tasks, holding no lock those tasks take.
void host_kernel_wait_irq_work(int32_t irq_number);

// --- Halt ------------------------------------------------------------------

// Freezes every other thread the kernel knows and the interrupt dispatcher at
// their next kernel call, and never lets them go. From then on the caller's
// critical sections, masks and scheduler suspension no longer wait for anyone.
// Frozen threads may hold C library locks: the caller should only write(2)
// and _exit afterwards.
void host_kernel_halt_others(void);

// --- Test hooks ------------------------------------------------------------

// Called by a thread whose kernel call woke another task, after the call has
// let go of the kernel lock and before it returns (inside any critical
// section the caller holds). Tests hold the waker there to order what the
// woken task does against the rest of the waker's operation. One hook for
// the whole process; null (the default) turns it off. While the hook changes,
// a waker on its way in may get the old hook with a null context.
typedef void (*HostKernelWakeHook)(void* context);
void host_kernel_set_wake_hook(HostKernelWakeHook hook, void* context);
// True while the task (a handle) is blocked in the kernel, waits for the
// interrupt lock that another thread holds, or is held at a kernel call
// while another thread has the scheduler suspended.
bool host_kernel_task_is_waiting(void* task);

// --- Figures ---------------------------------------------------------------

// Total run time: wall time since the kernel's first use in cycles of the
// 160 MHz device clock (32 bits, wraps as the device's counter does). A
// task's own counter is its thread's CPU time in the same cycles.
uint32_t host_kernel_get_run_time_counter(void);
// Bytes of host stack given to a task whose requested stack is the given size.
size_t host_kernel_host_stack_size(size_t requested_bytes);

#ifdef __cplusplus
}

// Scope of one simulated interrupt handler.
class HostKernelIsrScope {
  public:
    explicit HostKernelIsrScope(int32_t irq_number) {
        host_kernel_isr_enter(irq_number);
    }
    ~HostKernelIsrScope() {
        host_kernel_isr_exit();
    }
    HostKernelIsrScope(const HostKernelIsrScope&) = delete;
    HostKernelIsrScope& operator=(const HostKernelIsrScope&) = delete;
};
#endif
