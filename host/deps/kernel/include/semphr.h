// Semaphores and mutexes: queues without items.
#pragma once

#include "queue.h"

// Expresses semaphores and mutexes as queue operations on the same handle type. The message count
// is the state: a take removes one and blocks at zero, a give adds one. Creation picks the queue
// type, which decides whether the object has an owner and whether that owner may take it
// repeatedly.
typedef QueueHandle_t SemaphoreHandle_t;

#define semGIVE_BLOCK_TIME ((TickType_t)0U)

// Starts empty, so the first take waits until something gives it.
#define xSemaphoreCreateBinaryStatic(buf)                                                          \
    xQueueGenericCreateStatic((UBaseType_t)1, 0, NULL, (buf), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateBinary()                                                                   \
    xQueueGenericCreate((UBaseType_t)1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buf)                                          \
    xQueueCreateCountingSemaphoreStatic((max), (initial), (buf))
#define xSemaphoreCreateCounting(max, initial) xQueueCreateCountingSemaphore((max), (initial))
#define xSemaphoreCreateMutexStatic(buf) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buf))
#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
#define xSemaphoreCreateRecursiveMutexStatic(buf)                                                  \
    xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buf))
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)
#define vSemaphoreDelete(s) vQueueDelete((QueueHandle_t)(s))

#define xSemaphoreTake(s, t) xQueueSemaphoreTake((s), (t))
// There is no item to copy and no wait: giving a semaphore already at its maximum returns
// errQUEUE_FULL at once.
#define xSemaphoreGive(s)                                                                          \
    xQueueGenericSend((QueueHandle_t)(s), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
// Recursive mutexes must use this pair throughout, since the plain take and give do not track
// nesting.
#define xSemaphoreTakeRecursive(m, t) xQueueTakeMutexRecursive((m), (t))
#define xSemaphoreGiveRecursive(m) xQueueGiveMutexRecursive((m))
#define xSemaphoreTakeFromISR(s, w) xQueueReceiveFromISR((QueueHandle_t)(s), NULL, (w))
// Not for mutexes, whose ownership and priority inheritance belong to a task, not a handler.
#define xSemaphoreGiveFromISR(s, w) xQueueGiveFromISR((QueueHandle_t)(s), (w))
#define xSemaphoreGetMutexHolder(s) xQueueGetMutexHolder((s))
#define xSemaphoreGetMutexHolderFromISR(s) xQueueGetMutexHolderFromISR((s))
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((QueueHandle_t)(s))
#define uxSemaphoreGetCountFromISR(s) uxQueueMessagesWaitingFromISR((QueueHandle_t)(s))
