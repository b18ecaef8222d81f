// Queues, binary and counting semaphores, normal and recursive mutexes.
// A waiter is served directly by the operation that makes its call
// possible, so the highest-priority waiter wins as on the device and a
// running thread cannot overtake it.
#include "queue.h"

#include "kernel_internal.h"
#include "semphr.h"

namespace hk {
namespace {

// Control block laid over the caller's StaticQueue_t. Semaphores and mutexes are queues with
// item_size 0 and no storage, where count alone carries the state: tokens available, or for a
// mutex 1 when free and 0 when held.
struct Queue {
    uint32_t magic;
    uint8_t type;
    bool dynamic;
    // Ring buffer of length * item_size bytes. For a dynamic queue it lies right behind the
    // control block in the same allocation, so it is not freed separately.
    uint8_t* storage;
    UBaseType_t length;
    UBaseType_t item_size;
    UBaseType_t count;
    UBaseType_t read; // index of the front item
    // Set only for mutexes, and null while the mutex is free.
    Tcb* holder;
    UBaseType_t recursion;
    WaitList senders;
    WaitList receivers;
};
static_assert(sizeof(Queue) <= sizeof(StaticQueue_t), "StaticQueue_t too small");

// What a blocked task asked for, so another task can complete it.
struct Transfer {
    // The record lives on the blocked task's own stack and is reached through wait_data, so buffer
    // and item must stay valid until that call returns.
    void* buffer;     // receive destination
    const void* item; // send source
    BaseType_t position;
    bool peek;
    // Set by the task or handler that completed the transfer. The woken call checks it before the
    // wake reason, so it neither repeats a finished transfer nor reports it as failed.
    bool done;
};
// Meaningful only for a task on a queue's wait list; once its call has returned, the pointer
// refers to a dead stack frame.
Transfer* transfer_of(Tcb* t) {
    return static_cast<Transfer*>(t->wait_data);
}
void set_transfer(Tcb* t, Transfer* x) {
    t->wait_data = x;
}

bool is_mutex(const Queue* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// vQueueDelete overwrites the magic, so a stale handle halts here as long as its memory has not
// been reused.
Queue* to_queue(QueueHandle_t h) {
    Queue* q = reinterpret_cast<Queue*>(h);
    HK_ASSERT(q != nullptr && q->magic == kQueueMagic);
    return q;
}

// Adds one item or one token; unless it overwrites, the caller must have checked that there is
// room. No write index is stored: the back slot follows from read and count.
void copy_in(Queue* q, const void* item, BaseType_t position) {
    if(q->item_size > 0) {
        UBaseType_t slot;
        if(position == queueSEND_TO_FRONT) {
            // Adding length first keeps the unsigned index from wrapping below zero: with length 4
            // and read 0, the new front is (0 + 4 - 1) % 4 = 3.
            q->read = (q->read + q->length - 1) % q->length;
            slot = q->read;
        } else if(position == queueOVERWRITE && q->count == q->length) {
            slot = q->read; // a queue of one item
        } else {
            // With length 4, read 3 and count 2, the items occupy slots 3 and 0, so the next goes
            // to (3 + 2) % 4 = 1.
            slot = (q->read + q->count) % q->length;
        }
        memcpy(q->storage + slot * q->item_size, item, q->item_size);
    }
    // Overwriting a full queue replaces its item, so count stays at length.
    if(!(position == queueOVERWRITE && q->count == q->length))
        q->count++;
}

// Needs count > 0, or the unsigned count would wrap. A peek copies the front item and leaves read
// and count alone, so the next reader gets the same item.
void copy_out(Queue* q, void* buffer, bool peek) {
    if(q->item_size > 0 && buffer != nullptr)
        memcpy(buffer, q->storage + q->read * q->item_size, q->item_size);
    if(peek)
        return;
    q->read = (q->read + 1) % q->length;
    q->count--;
}

// Only ever raises. Wait lists are ordered by priority, so a task that is itself blocked must be
// moved to its new place.
void raise_priority(Tcb* t, UBaseType_t priority) {
    if(t->priority < priority) {
        t->priority = priority;
        wait_list_reposition(t);
    }
}

// Records ownership only; copy_out has already brought count from 1 to 0.
void take_mutex(Queue* q, Tcb* taker) {
    q->holder = taker;
    taker->mutexes_held++;
    if(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX)
        q->recursion = 1;
}

// The holder gives the mutex back: it returns to its base priority once it
// holds no other mutex.
void release_mutex(Queue* q) {
    // Does not touch count: a give follows up with copy_in, while a delete needs no more.
    Tcb* holder = q->holder;
    q->holder = nullptr;
    q->recursion = 0;
    // Reached when a free mutex is deleted.
    if(holder == nullptr)
        return;
    HK_ASSERT(holder->mutexes_held > 0);
    holder->mutexes_held--;
    // A holder with base priority 2 raised to 5 and two mutexes stays at 5 after the first give
    // and drops to 2 after the second.
    if(holder->mutexes_held == 0 && holder->priority != holder->base_priority) {
        holder->priority = holder->base_priority;
        wait_list_reposition(holder);
    }
}

// Hands items (or the mutex, or counts) to waiting receivers in order.
void serve_receivers(Queue* q) {
    // A peeking waiter leaves count unchanged, so one item can serve several peeks and then one
    // receive. With count 1 and waiters peek, receive, receive, the first two finish and the third
    // stays blocked. A mutex has a count of at most 1, so a single waiter becomes the holder.
    while(q->count > 0 && q->receivers.head != nullptr) {
        Tcb* w = q->receivers.head;
        Transfer* x = transfer_of(w);
        copy_out(q, x->buffer, x->peek);
        if(is_mutex(q))
            take_mutex(q, w);
        // The data is already in the waiter's buffer; without this mark its call would loop and
        // try to take a second item.
        x->done = true;
        wake_locked(w, Wake::Event);
        if(x->peek)
            continue;
    }
}

void serve_senders(Queue* q) {
    // An overwriting send never blocks, so position here is front or back. Receivers are served
    // after each item, and the slots they free let the loop admit further senders.
    while(q->count < q->length && q->senders.head != nullptr) {
        Tcb* w = q->senders.head;
        Transfer* x = transfer_of(w);
        copy_in(q, x->item, x->position);
        x->done = true;
        wake_locked(w, Wake::Event);
        serve_receivers(q);
    }
}

// After a waiter for a mutex gave up, the holder keeps only the raise that
// remaining waiters justify.
void disinherit_after_timeout(Queue* q) {
    // The holder may be gone if the mutex was given back meanwhile. With more than one mutex held,
    // waiters on another may justify the raise, so it stays until the last give.
    Tcb* holder = q->holder;
    if(holder == nullptr || holder->mutexes_held != 1)
        return;
    // Relies on the waiter that gave up having left the list. With base 1 and a raise to 6, a
    // remaining waiter of priority 4 leaves the holder at 4, and no waiter returns it to 1.
    UBaseType_t priority = holder->base_priority;
    if(q->receivers.head != nullptr && q->receivers.head->priority > priority)
        priority = q->receivers.head->priority;
    if(holder->priority != priority) {
        holder->priority = priority;
        wait_list_reposition(holder);
    }
}

// Storage and item_size must be both present or both absent. Clearing the block gives an empty
// queue without holder or waiters, so creators set dynamic and any starting count afterwards.
Queue* init_queue(StaticQueue_t* buffer, UBaseType_t length, UBaseType_t item_size,
                  uint8_t* storage, uint8_t type) {
    HK_ASSERT(buffer != nullptr);
    HK_ASSERT(length > 0);
    HK_ASSERT(!(storage == nullptr && item_size != 0));
    HK_ASSERT(!(storage != nullptr && item_size == 0));
    Queue* q = reinterpret_cast<Queue*>(buffer);
    memset(q, 0, sizeof(*q));
    q->magic = kQueueMagic;
    q->type = type;
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
    return q;
}

// Runs with the kernel lock held. The deadline is absolute and computed once, so a task that is
// woken without being served and loops again does not get a longer wait.
BaseType_t send_locked(KernelLock& lk, Queue* q, const void* item, TickType_t ticks,
                       BaseType_t position) {
    Tcb* self = current_locked();
    const uint64_t deadline = deadline_after(ticks);
    for(;;) {
        if(q->count < q->length || position == queueOVERWRITE) {
            if(is_mutex(q)) {
                // Only the holder may give a taken mutex back.
                HK_ASSERT(q->holder == self);
                // Must come before serve_receivers, which may make a waiter the new holder at
                // once; releasing afterwards would take the mutex away from that waiter.
                release_mutex(q);
            }
            copy_in(q, item, position);
            serve_receivers(q);
            return pdPASS;
        }
        if(ticks == 0)
            return errQUEUE_FULL;
        Transfer x{nullptr, item, position, false, false};
        set_transfer(self, &x);
        const Wake why = block_locked(lk, self, &q->senders, deadline);
        if(x.done)
            return pdPASS;
        if(why == Wake::Timeout)
            return errQUEUE_FULL;
        // Woken for another reason, such as a resume: the object must still be a live queue before
        // its count is tested again.
        HK_ASSERT(q->magic == kQueueMagic);
    }
}

// Mirror of send_locked. When it had to wait, the sender has usually filled the buffer and updated
// count already, and for a mutex has made this task the holder.
BaseType_t receive_locked(KernelLock& lk, Queue* q, void* buffer, TickType_t ticks, bool peek) {
    Tcb* self = current_locked();
    const uint64_t deadline = deadline_after(ticks);
    for(;;) {
        if(q->count > 0) {
            copy_out(q, buffer, peek);
            if(is_mutex(q))
                take_mutex(q, self);
            // A peek frees no slot, so no sender could proceed.
            if(!peek)
                serve_senders(q);
            return pdPASS;
        }
        if(ticks == 0)
            return errQUEUE_EMPTY;
        // Lends the holder this task's priority before blocking. Repeated on each pass, since the
        // mutex may have changed hands in between.
        if(is_mutex(q) && q->holder != nullptr && q->holder != self)
            raise_priority(q->holder, self->priority);
        Transfer x{buffer, nullptr, 0, peek, false};
        set_transfer(self, &x);
        const Wake why = block_locked(lk, self, &q->receivers, deadline);
        if(x.done)
            return pdPASS;
        if(why == Wake::Timeout) {
            // The raise made for this wait may no longer be justified.
            if(is_mutex(q))
                disinherit_after_timeout(q);
            return errQUEUE_EMPTY;
        }
        HK_ASSERT(q->magic == kQueueMagic);
    }
}

} // namespace
} // namespace hk

using namespace hk;

extern "C" QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size,
                                                   uint8_t* storage, StaticQueue_t* queue_buffer,
                                                   uint8_t queue_type) {
    KernelLock lk;
    Queue* q = init_queue(queue_buffer, length, item_size, storage, queue_type);
    return reinterpret_cast<QueueHandle_t>(q);
}

extern "C" QueueHandle_t xQueueGenericCreate(UBaseType_t length, UBaseType_t item_size,
                                             uint8_t queue_type) {
    HK_ASSERT(length > 0);
    // One block holds the control block and the items: 10 items of 4 bytes need
    // sizeof(StaticQueue_t) + 40. The cast makes the product a size_t.
    const size_t bytes = sizeof(StaticQueue_t) + static_cast<size_t>(length) * item_size;
    uint8_t* mem = static_cast<uint8_t*>(pvPortMalloc(bytes));
    if(mem == nullptr)
        return nullptr;
    KernelLock lk;
    Queue* q = init_queue(reinterpret_cast<StaticQueue_t*>(mem), length, item_size,
                          item_size > 0 ? mem + sizeof(StaticQueue_t) : nullptr, queue_type);
    // Must follow init_queue, which clears the whole block.
    q->dynamic = true;
    return reinterpret_cast<QueueHandle_t>(q);
}

extern "C" QueueHandle_t xQueueCreateMutexStatic(uint8_t queue_type, StaticQueue_t* queue_buffer) {
    HK_ASSERT(queue_type == queueQUEUE_TYPE_MUTEX || queue_type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    KernelLock lk;
    Queue* q = init_queue(queue_buffer, 1, 0, nullptr, queue_type);
    // A mutex starts free. Left at 0 it would look held by nobody: takes would block and a give
    // would fail the holder check.
    q->count = 1;
    return reinterpret_cast<QueueHandle_t>(q);
}

extern "C" QueueHandle_t xQueueCreateMutex(uint8_t queue_type) {
    HK_ASSERT(queue_type == queueQUEUE_TYPE_MUTEX || queue_type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    QueueHandle_t h = xQueueGenericCreate(1, 0, queue_type);
    if(h == nullptr)
        return nullptr;
    // xQueueGenericCreate took and released the lock itself, so it is taken again here. The handle
    // has not been returned yet, so no other task sees the mutex with count 0.
    KernelLock lk;
    to_queue(h)->count = 1;
    return h;
}

extern "C" QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count,
                                                             UBaseType_t initial_count,
                                                             StaticQueue_t* queue_buffer) {
    HK_ASSERT(max_count != 0 && initial_count <= max_count);
    KernelLock lk;
    Queue* q = init_queue(queue_buffer, max_count, 0, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    // With a maximum of 5 and a start of 2, two takes succeed at once and three gives still fit.
    q->count = initial_count;
    return reinterpret_cast<QueueHandle_t>(q);
}

extern "C" QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t max_count,
                                                       UBaseType_t initial_count) {
    HK_ASSERT(max_count != 0 && initial_count <= max_count);
    QueueHandle_t h = xQueueGenericCreate(max_count, 0, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if(h == nullptr)
        return nullptr;
    KernelLock lk;
    to_queue(h)->count = initial_count;
    return h;
}

extern "C" void vQueueDelete(QueueHandle_t queue) {
    bool dynamic;
    {
        KernelLock lk;
        Queue* q = to_queue(queue);
        // Tasks still blocked on it would wake into freed memory.
        HK_ASSERT(q->senders.head == nullptr && q->receivers.head == nullptr);
        // A held mutex may be deleted: its holder stops counting it.
        if(is_mutex(q))
            release_mutex(q);
        // Later calls with this handle halt in to_queue.
        q->magic = kDeadMagic;
        dynamic = q->dynamic;
    }
    // The flag was copied under the lock, and the block is freed after the lock is released.
    // Static memory stays with its owner.
    if(dynamic)
        vPortFree(queue);
}

extern "C" BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue) {
    (void)new_queue;
    KernelLock lk;
    Queue* q = to_queue(queue);
    // Clearing the count of a free mutex would leave it impossible to take.
    HK_ASSERT(!is_mutex(q));
    q->count = 0;
    q->read = 0;
    // The emptied queue has room for blocked senders: with length 2 and three waiting, two items
    // go in and the third sender keeps waiting.
    serve_senders(q);
    return pdPASS;
}

extern "C" BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item,
                                        TickType_t ticks_to_wait, BaseType_t position) {
    // While this thread has the scheduler suspended, other tasks are held at their kernel calls
    // and could not end the wait, so only a zero timeout is allowed.
    HK_ASSERT(!(ticks_to_wait != 0 && hk::ctx().suspend_depth > 0));
    KernelLock lk;
    Queue* q = to_queue(queue);
    HK_ASSERT(!(item == nullptr && q->item_size != 0));
    // Overwriting replaces the front item, which is the newest one only in a queue of length 1.
    HK_ASSERT(!(position == queueOVERWRITE && q->length != 1));
    return send_locked(lk, q, item, ticks_to_wait, position);
}

extern "C" BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item,
                                               BaseType_t* higher_priority_task_woken,
                                               BaseType_t position) {
    KernelLock lk(true);
    Queue* q = to_queue(queue);
    HK_ASSERT(!(item == nullptr && q->item_size != 0));
    HK_ASSERT(!(position == queueOVERWRITE && q->length != 1));
    HK_ASSERT(!is_mutex(q));
    // A handler cannot block, so a full queue fails at once.
    if(q->count >= q->length && position != queueOVERWRITE)
        return errQUEUE_FULL;
    // Sampled before serving, which may empty the list.
    const bool waiting = q->receivers.head != nullptr;
    copy_in(q, item, position);
    serve_receivers(q);
    // Set for any waiter, whatever its priority, and never cleared: the caller initializes it and
    // can collect several calls in one variable.
    if(waiting && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return pdPASS;
}

extern "C" BaseType_t xQueueGiveFromISR(QueueHandle_t queue,
                                        BaseType_t* higher_priority_task_woken) {
    KernelLock lk(true);
    Queue* q = to_queue(queue);
    HK_ASSERT(q->item_size == 0);
    // Mutexes belong to tasks, never to interrupts.
    HK_ASSERT(!is_mutex(q));
    if(q->count >= q->length)
        return errQUEUE_FULL;
    const bool waiting = q->receivers.head != nullptr;
    // Without item data, raising count is all that copy_in would do.
    q->count++;
    serve_receivers(q);
    if(waiting && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return pdPASS;
}

extern "C" BaseType_t xQueueReceive(QueueHandle_t queue, void* buffer, TickType_t ticks_to_wait) {
    HK_ASSERT(!(ticks_to_wait != 0 && hk::ctx().suspend_depth > 0));
    KernelLock lk;
    Queue* q = to_queue(queue);
    HK_ASSERT(!(buffer == nullptr && q->item_size != 0));
    return receive_locked(lk, q, buffer, ticks_to_wait, false);
}

extern "C" BaseType_t xQueuePeek(QueueHandle_t queue, void* buffer, TickType_t ticks_to_wait) {
    HK_ASSERT(!(ticks_to_wait != 0 && hk::ctx().suspend_depth > 0));
    KernelLock lk;
    Queue* q = to_queue(queue);
    HK_ASSERT(!(buffer == nullptr && q->item_size != 0));
    // A peek would record a holder without lowering count, leaving the mutex held and free at
    // once.
    HK_ASSERT(!is_mutex(q));
    return receive_locked(lk, q, buffer, ticks_to_wait, true);
}

// Takes a semaphore token or a mutex; a null buffer is fine because there are no item bytes to
// copy.
extern "C" BaseType_t xQueueSemaphoreTake(QueueHandle_t queue, TickType_t ticks_to_wait) {
    HK_ASSERT(!(ticks_to_wait != 0 && hk::ctx().suspend_depth > 0));
    KernelLock lk;
    Queue* q = to_queue(queue);
    HK_ASSERT(q->item_size == 0);
    return receive_locked(lk, q, nullptr, ticks_to_wait, false);
}

extern "C" BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* buffer,
                                           BaseType_t* higher_priority_task_woken) {
    KernelLock lk(true);
    Queue* q = to_queue(queue);
    HK_ASSERT(!(buffer == nullptr && q->item_size != 0));
    HK_ASSERT(!is_mutex(q));
    if(q->count == 0)
        return pdFAIL;
    // The slot freed below goes straight to the first blocked sender, so the list must be looked
    // at beforehand.
    const bool waiting = q->senders.head != nullptr;
    copy_out(q, buffer, false);
    serve_senders(q);
    if(waiting && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return pdPASS;
}

extern "C" BaseType_t xQueueTakeMutexRecursive(QueueHandle_t mutex, TickType_t ticks_to_wait) {
    HK_ASSERT(!(ticks_to_wait != 0 && hk::ctx().suspend_depth > 0));
    KernelLock lk;
    Queue* q = to_queue(mutex);
    HK_ASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    Tcb* self = current_locked();
    // A nested take only counts; count and mutexes_held stay as the first take left them.
    if(q->holder == self) {
        q->recursion++;
        return pdPASS;
    }
    return receive_locked(lk, q, nullptr, ticks_to_wait, false);
}

extern "C" BaseType_t xQueueGiveMutexRecursive(QueueHandle_t mutex) {
    KernelLock lk;
    Queue* q = to_queue(mutex);
    HK_ASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    Tcb* self = current_locked();
    // A caller that is not the holder gets a failure here, whereas a plain give of a held mutex
    // halts.
    if(q->holder != self)
        return pdFAIL;
    // After three takes, the first two gives bring recursion to 2 and 1 and keep the mutex; the
    // third reaches 0 and really releases it.
    if(--q->recursion > 0)
        return pdPASS;
    // Cannot block: a held mutex has count 0, so there is room for the give.
    return send_locked(lk, q, nullptr, 0, queueSEND_TO_BACK);
}

extern "C" TaskHandle_t xQueueGetMutexHolder(QueueHandle_t semaphore) {
    KernelLock lk;
    Queue* q = to_queue(semaphore);
    // A snapshot: another task may take or give the mutex as soon as the lock is released. Other
    // queue types have no holder and yield null.
    return is_mutex(q) ? reinterpret_cast<TaskHandle_t>(q->holder) : nullptr;
}

extern "C" TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t semaphore) {
    KernelLock lk(true);
    Queue* q = to_queue(semaphore);
    return is_mutex(q) ? reinterpret_cast<TaskHandle_t>(q->holder) : nullptr;
}

extern "C" UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue) {
    KernelLock lk;
    // Also the number of available tokens for a semaphore, and 1 for a free mutex.
    return to_queue(queue)->count;
}

extern "C" UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue) {
    KernelLock lk(true);
    return to_queue(queue)->count;
}

extern "C" UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue) {
    KernelLock lk;
    Queue* q = to_queue(queue);
    // Count never exceeds length, so this cannot wrap; for a counting semaphore it is the number
    // of gives that still fit.
    return q->length - q->count;
}

extern "C" BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t queue) {
    KernelLock lk(true);
    Queue* q = to_queue(queue);
    return q->count == q->length ? pdTRUE : pdFALSE;
}
