/*
 * Wraps a statically created FreeRTOS semaphore in an object that an event loop can also watch.
 * The operations choose the interrupt or the thread form of the kernel call by asking where they
 * run. A successful acquire notifies the event loop link that there is space, and a successful
 * release that there is a count to take. The contract at the end of the helpers gives an event
 * loop the link and the current level for both directions. An object must be detached from its
 * event loop before it is freed.
 */
#include "core/semaphore.h"

#include <FreeRTOS.h>
#include <semphr.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"

// The kernel's control block and the link share one allocation. max_count is kept because the free
// space is worked out from it.
struct MivoSemaphore {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
    uint32_t max_count;
};

namespace {

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// A statically created semaphore has the address of its storage as its handle, so none is stored.
// Alloc checks that this holds.
SemaphoreHandle_t handle(MivoSemaphore* semaphore) {
    return reinterpret_cast<SemaphoreHandle_t>(&semaphore->container);
}

MivoEventLoopLink* get_link(void* object) {
    MivoSemaphore* semaphore = static_cast<MivoSemaphore*>(object);
    mivo_check(semaphore != nullptr);
    return &semaphore->event_loop_link;
}

// In means that an acquire could succeed now, Out that a release could. An event that is neither
// halts.
bool get_level(void* object, MivoEventLoopEvent event) {
    MivoSemaphore* semaphore = static_cast<MivoSemaphore*>(object);
    if(event == MivoEventLoopEventIn)
        return mivo_semaphore_get_count(semaphore) > 0;
    if(event == MivoEventLoopEventOut)
        return mivo_semaphore_get_space(semaphore) > 0;
    mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
}

} // namespace

extern "C" {

const MivoEventLoopContract mivo_semaphore_event_loop_contract = {get_link, get_level};

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    mivo_check(!in_isr());
    mivo_check(max_count > 0);
    mivo_check(initial_count <= max_count);
    MivoSemaphore* semaphore = static_cast<MivoSemaphore*>(mivo_core_alloc(sizeof(MivoSemaphore)));
    semaphore->max_count = max_count;
    SemaphoreHandle_t created = nullptr;
    if(max_count == 1) {
        created = xSemaphoreCreateBinaryStatic(&semaphore->container);
        mivo_check(created == handle(semaphore));
        // A binary semaphore is created empty, so an initial count of 1 takes one give.
        if(initial_count == 1)
            mivo_check(xSemaphoreGive(created) == pdTRUE);
    } else {
        created = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        mivo_check(created == handle(semaphore));
    }
    return semaphore;
}

void mivo_semaphore_free(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    mivo_check(!in_isr());
    mivo_check(semaphore->event_loop_link.item_in == nullptr &&
               semaphore->event_loop_link.item_out == nullptr);
    vSemaphoreDelete(handle(semaphore));
    mivo_core_free(semaphore);
}

MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout) {
    mivo_check(semaphore != nullptr);
    if(in_isr()) {
        // An interrupt cannot block, so a wait is refused before the semaphore is touched.
        if(timeout != 0)
            return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xSemaphoreTakeFromISR(handle(semaphore), &woken) != pdTRUE)
            return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventOut);
        // Asks for a switch on leaving the interrupt if the call readied a more urgent thread. It
        // comes last, after the notification.
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    if(xSemaphoreTake(handle(semaphore), timeout) != pdTRUE) {
        // The status tells a wait that ran out from a poll with time-out 0 that found nothing.
        return timeout ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    }
    mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    // The woken thread may free the semaphore as soon as it runs: the give and
    // the notification stay in one critical section, which its own
    // notification waits for.
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        {
            mivo::CriticalSection critical;
            // At the maximum the give fails, and the early return leaves the critical section
            // without notifying.
            if(xSemaphoreGiveFromISR(handle(semaphore), &woken) != pdTRUE)
                return MivoStatusErrorResource;
            mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventIn);
        }
        // The switch is requested only after the critical section has ended.
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    mivo::CriticalSection critical;
    if(xSemaphoreGive(handle(semaphore)) != pdTRUE)
        return MivoStatusErrorResource;
    mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    if(in_isr())
        return static_cast<uint32_t>(uxSemaphoreGetCountFromISR(handle(semaphore)));
    return static_cast<uint32_t>(uxSemaphoreGetCount(handle(semaphore)));
}

uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore) {
    mivo_check(semaphore != nullptr);
    // With a maximum of 5 and a count of 2 this gives 3. The count is read through the getter, so
    // this works in interrupts too.
    return semaphore->max_count - mivo_semaphore_get_count(semaphore);
}

} // extern "C"
