/*
 * Puts a FreeRTOS mutex, normal or recursive, and an event-loop link into one heap block. The type
 * stored at allocation later selects the matching take and give calls. A successful acquire
 * notifies Out and a successful release notifies In, so a linked event loop hears of both. Acquire
 * and release return ErrorISR in an interrupt, while the owner can be read there as well.
 */
#include "core/mutex.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/event_loop_link.h"
#include "core/kernel.h"

struct MivoMutex {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
    uint8_t type;
};

namespace {

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// The handle is the address of the static control block, which alloc confirms after creation.
SemaphoreHandle_t handle(MivoMutex* mutex) {
    return reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
}

} // namespace

extern "C" {

MivoMutex* mivo_mutex_alloc(MivoMutexType type) {
    mivo_check(!in_isr());
    MivoMutex* mutex = static_cast<MivoMutex*>(mivo_core_alloc(sizeof(MivoMutex)));
    SemaphoreHandle_t created = nullptr;
    if(type == MivoMutexTypeNormal) {
        created = xSemaphoreCreateMutexStatic(&mutex->container);
    } else if(type == MivoMutexTypeRecursive) {
        created = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    } else {
        mivo_crash(nullptr);
    }
    mivo_check(created == handle(mutex));
    mutex->type = static_cast<uint8_t>(type);
    return mutex;
}

void mivo_mutex_free(MivoMutex* mutex) {
    mivo_check(!in_isr());
    mivo_check(mutex != nullptr);
    // The link lives inside the block, so both event-loop slots must be empty before it is freed.
    mivo_check(mutex->event_loop_link.item_in == nullptr &&
               mutex->event_loop_link.item_out == nullptr);
    vSemaphoreDelete(handle(mutex));
    mivo_core_free(mutex);
}

MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout) {
    mivo_check(mutex != nullptr);
    if(in_isr())
        return MivoStatusErrorISR;
    // The kernel keeps separate calls for recursive mutexes, which count the takes of their owner.
    BaseType_t taken = mutex->type == MivoMutexTypeRecursive
                           ? xSemaphoreTakeRecursive(handle(mutex), timeout)
                           : xSemaphoreTake(handle(mutex), timeout);
    // With a time-out of 0 a held mutex is reported as ErrorResource; only a real wait ends in
    // ErrorTimeout.
    if(taken != pdTRUE)
        return timeout ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    mivo_event_loop_link_notify(&mutex->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_mutex_release(MivoMutex* mutex) {
    mivo_check(mutex != nullptr);
    if(in_isr())
        return MivoStatusErrorISR;
    // The kernel asserts on a give by a task that does not hold the mutex.
    if(xSemaphoreGetMutexHolder(handle(mutex)) != xTaskGetCurrentTaskHandle())
        return MivoStatusErrorResource;
    // The next holder may free the mutex as soon as it runs: the give and the
    // notification stay in one critical section, which its own notification
    // waits for.
    mivo::CriticalSection critical;
    // A recursive mutex becomes free to others only after as many gives as takes.
    BaseType_t given = mutex->type == MivoMutexTypeRecursive
                           ? xSemaphoreGiveRecursive(handle(mutex))
                           : xSemaphoreGive(handle(mutex));
    if(given != pdTRUE)
        return MivoStatusErrorResource;
    mivo_event_loop_link_notify(&mutex->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

// The answer is a snapshot: unless the caller is the holder, it may change right after the read.
MivoThreadId mivo_mutex_get_owner(MivoMutex* mutex) {
    mivo_check(mutex != nullptr);
    if(in_isr())
        return xSemaphoreGetMutexHolderFromISR(handle(mutex));
    return xSemaphoreGetMutexHolder(handle(mutex));
}

} // extern "C"
