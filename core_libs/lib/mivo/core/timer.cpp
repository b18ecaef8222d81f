/*
 * Wraps kernel software timers in allocated records that carry their own kernel storage, a
 * callback and its context. Start, stop and delete only queue a command; the timer task carries it
 * out later and also runs the callbacks. Freeing therefore queues the delete, flushes the queue
 * and only then releases the record. Each public call first checks that it runs in thread context.
 */
#include "core/timer.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <task.h>
#include <timers.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"

struct MivoTimer {
    StaticTimer_t container;
    MivoTimerCallback cb_func;
    void* cb_context;
};

namespace {

TimerHandle_t handle(MivoTimer* timer) {
    return reinterpret_cast<TimerHandle_t>(&timer->container);
}

void check_thread_context() {
    mivo_check(!mivo_kernel_is_irq_or_masked());
}

bool in_timer_task() {
    return xTaskGetCurrentTaskHandle() == xTimerGetTimerDaemonTaskHandle();
}

void timer_callback(TimerHandle_t kernel_timer) {
    MivoTimer* timer = static_cast<MivoTimer*>(pvTimerGetTimerID(kernel_timer));
    mivo_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

void flush_callback(void* group, uint32_t) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), 1);
}

} // namespace

extern "C" {

MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context) {
    check_thread_context();
    mivo_check(callback != nullptr);
    MivoTimer* timer = static_cast<MivoTimer*>(mivo_core_alloc(sizeof(MivoTimer)));
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period given here is only a placeholder: the timer is created stopped, and
    // mivo_timer_start sets the real one.
    TimerHandle_t created =
        xTimerCreateStatic(nullptr, 0xFFFFFFFFU, type == MivoTimerTypePeriodic ? pdTRUE : pdFALSE,
                           timer, timer_callback, &timer->container);
    mivo_check(created == handle(timer));
    return timer;
}

void mivo_timer_free(MivoTimer* timer) {
    check_thread_context();
    mivo_check(timer != nullptr);
    // The timer task would wait for itself.
    if(in_timer_task())
        mivo_crash("Timer freed from a timer callback");
    mivo_check(xTimerDelete(handle(timer), portMAX_DELAY) == pdPASS);
    mivo_timer_flush();
    mivo_core_free(timer);
}

MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks) {
    check_thread_context();
    mivo_check(timer != nullptr);
    mivo_check(ticks != 0 && ticks != 0xFFFFFFFFU);
    // Changing the period also starts a stopped timer, so one command serves both start and
    // restart. With a zero wait, a full command queue gives MivoStatusErrorResource instead of
    // blocking.
    if(xTimerChangePeriod(handle(timer), ticks, 0) != pdPASS)
        return MivoStatusErrorResource;
    return MivoStatusOk;
}

MivoStatus mivo_timer_stop(MivoTimer* timer) {
    check_thread_context();
    mivo_check(timer != nullptr);
    // A full command queue halts here, whereas mivo_timer_start reports it.
    mivo_check(xTimerStop(handle(timer), 0) == pdPASS);
    return MivoStatusOk;
}

bool mivo_timer_is_running(MivoTimer* timer) {
    check_thread_context();
    mivo_check(timer != nullptr);
    return xTimerIsTimerActive(handle(timer)) != pdFALSE;
}

void mivo_timer_flush(void) {
    check_thread_context();
    if(in_timer_task())
        mivo_crash("Timer flush from a timer callback");
    // The group can live on this stack because the wait below has no timeout: the function cannot
    // return before flush_callback has set the bit.
    StaticEventGroup_t storage;
    EventGroupHandle_t group = xEventGroupCreateStatic(&storage);
    mivo_check(group != nullptr);
    // Commands are handled in order: once this call has run, so has every
    // command queued before it.
    mivo_check(xTimerPendFunctionCall(flush_callback, group, 0, portMAX_DELAY) == pdPASS);
    mivo_check(xEventGroupWaitBits(group, 1, pdTRUE, pdTRUE, portMAX_DELAY) == 1);
    vEventGroupDelete(group);
}

} // extern "C"
