// Queues, and the queue primitives that semaphores and mutexes are made of.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

// Moves fixed-size items by copy between tasks and interrupt handlers, blocking senders while a
// queue is full and receivers while it is empty. Semaphores and mutexes reuse the same object with
// an item size of zero, so only its message count matters. The convenience macros at the end
// reduce to the generic calls by filling in a position or a queue type.
struct QueueDefinition;
typedef struct QueueDefinition* QueueHandle_t;

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

// The type is fixed at creation and tells the shared queue code which object it handles, for
// instance whether it has an owner.
#define queueQUEUE_TYPE_BASE ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4U)

// The storage must hold length * item_size bytes and outlive the queue: 8 items of 12 bytes need
// 96. With an item size of 0 it is NULL.
QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                        StaticQueue_t* queue_buffer, uint8_t queue_type);
QueueHandle_t xQueueGenericCreate(UBaseType_t length, UBaseType_t item_size, uint8_t queue_type);
QueueHandle_t xQueueCreateMutexStatic(uint8_t queue_type, StaticQueue_t* queue_buffer);
QueueHandle_t xQueueCreateMutex(uint8_t queue_type);
// initial_count must not exceed max_count.
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                  StaticQueue_t* queue_buffer);
QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t max_count, UBaseType_t initial_count);
void vQueueDelete(QueueHandle_t queue);
BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue);

BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item, TickType_t ticks_to_wait,
                             BaseType_t position);
// Handlers cannot block, so a full queue fails at once. The woken flag is only ever raised to
// pdTRUE; the caller sets it to pdFALSE first and passes it to portYIELD_FROM_ISR at the end.
BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item,
                                    BaseType_t* higher_priority_task_woken, BaseType_t position);
BaseType_t xQueueGiveFromISR(QueueHandle_t queue, BaseType_t* higher_priority_task_woken);
BaseType_t xQueueReceive(QueueHandle_t queue, void* buffer, TickType_t ticks_to_wait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* buffer,
                                BaseType_t* higher_priority_task_woken);
// Leaves the item in place, so the next receive gets the same one.
BaseType_t xQueuePeek(QueueHandle_t queue, void* buffer, TickType_t ticks_to_wait);
// Needs no buffer because nothing is copied out. Blocking on a mutex lends the waiter's higher
// priority to the holder until it gives the mutex back.
BaseType_t xQueueSemaphoreTake(QueueHandle_t queue, TickType_t ticks_to_wait);
// The holder may take it again without blocking, but must give it once per take: three takes need
// three gives before another task gets it.
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t mutex, TickType_t ticks_to_wait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t mutex);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t semaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t semaphore);

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t queue);

#define xQueueCreateStatic(len, size, storage, buf)                                                \
    xQueueGenericCreateStatic((len), (size), (storage), (buf), queueQUEUE_TYPE_BASE)
#define xQueueCreate(len, size) xQueueGenericCreate((len), (size), queueQUEUE_TYPE_BASE)
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)
#define xQueueSend(q, item, t) xQueueGenericSend((q), (item), (t), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, t) xQueueGenericSend((q), (item), (t), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, t) xQueueGenericSend((q), (item), (t), queueSEND_TO_FRONT)
// Meant for queues of length 1: the new item replaces the old one, so a full queue is no obstacle
// and no wait is needed.
#define xQueueOverwrite(q, item) xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, w)                                                        \
    xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, w)                                                       \
    xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(q, item, w)                                                         \
    xQueueGenericSendFromISR((q), (item), (w), queueOVERWRITE)

#ifdef __cplusplus
}
#endif
