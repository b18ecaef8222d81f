/*
 * Moves fixed-size messages through a FreeRTOS queue whose control block and storage share one
 * heap block, and tells an event loop when a move makes the other side ready. Put and get both run
 * through message_queue_transfer, which picks an interrupt, a no-wait or a waiting path. The event
 * loop reads the current state back through the get_link and get_level pair in the contract. Free
 * expects both event-loop slots to be empty and lets moves in flight finish before the kernel
 * object goes.
 */
#include "core/message_queue.h"

#include <FreeRTOS.h>
#include <queue.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"

struct MivoMessageQueue {
    StaticQueue_t container;
    MivoEventLoopLink event_loop_link;
    uint8_t* buffer; // count x size bytes, right behind the object
    uint32_t msg_count;
    uint32_t msg_size;
};

namespace {

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// A statically created queue is identified by the address of its control block, so no separate
// handle is stored; alloc checks that this holds.
QueueHandle_t handle(MivoMessageQueue* queue) {
    return reinterpret_cast<QueueHandle_t>(&queue->container);
}

MivoEventLoopLink* get_link(void* object) {
    MivoMessageQueue* queue = static_cast<MivoMessageQueue*>(object);
    mivo_check(queue != nullptr);
    return &queue->event_loop_link;
}

// The level is worked out from the live count on each call: In is ready with at least one message,
// Out with at least one free slot. Another event value halts.
bool get_level(void* object, MivoEventLoopEvent event) {
    MivoMessageQueue* queue = static_cast<MivoMessageQueue*>(object);
    if(event == MivoEventLoopEventIn)
        return mivo_message_queue_get_count(queue) > 0;
    if(event == MivoEventLoopEventOut)
        return mivo_message_queue_get_space(queue) > 0;
    mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
}

// A thread the operation wakes may free the queue as soon as it runs. Without
// a wait, the kernel call and the notification share one critical section,
// which the woken side's own notification waits for; a wait cannot be inside
// one, so a waiting call is counted in flight and the free drains it.
// `isr_op(handle, woken)` and `op(handle, timeout)` move one message; `event`
// is what the move makes ready on the other side.
template <class IsrOp, class Op>
MivoStatus message_queue_transfer(MivoMessageQueue* queue, uint32_t timeout,
                                  MivoEventLoopEvent event, IsrOp isr_op, Op op) {
    // Masked interrupts count as an interrupt here: the caller cannot block, so a non-zero
    // time-out is refused before the queue is touched.
    if(mivo_kernel_is_irq_or_masked()) {
        if(timeout != 0)
            return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        {
            mivo::CriticalSection critical;
            if(isr_op(handle(queue), &woken) != pdTRUE)
                return MivoStatusErrorResource;
            mivo_event_loop_link_notify(&queue->event_loop_link, event);
        }
        // Comes after the critical section has closed, and asks for a task switch only if the move
        // woke a task of higher priority.
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    if(timeout == 0) {
        mivo::CriticalSection critical;
        // With a wait of 0 the kernel call returns at once, which is what lets it run inside the
        // critical section. A full or empty queue gives ErrorResource here, but ErrorTimeout after
        // a real wait.
        if(op(handle(queue), 0) != pdTRUE)
            return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&queue->event_loop_link, event);
        return MivoStatusOk;
    }
    mivo_event_loop_link_enter(&queue->event_loop_link);
    const bool moved = op(handle(queue), timeout) == pdTRUE;
    // Leave is called after a time-out too, with `moved` false, so that each enter has its leave.
    // From here on the queue may be freed, so the result comes from a local.
    mivo_event_loop_link_leave(&queue->event_loop_link, moved, event);
    return moved ? MivoStatusOk : MivoStatusErrorTimeout;
}

} // namespace

extern "C" {

const MivoEventLoopContract mivo_message_queue_event_loop_contract = {get_link, get_level};

MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(msg_count > 0 && msg_size > 0);
    // Multiplied in 64 bits: 65536 messages of 65536 bytes would wrap to 0 in 32 bits and pass the
    // limit below.
    const uint64_t storage = static_cast<uint64_t>(msg_count) * msg_size;
    mivo_check(storage <= 0x7FFFFFFFU - sizeof(MivoMessageQueue));

    MivoMessageQueue* queue = static_cast<MivoMessageQueue*>(
        mivo_core_alloc(sizeof(MivoMessageQueue) + static_cast<size_t>(storage)));
    queue->buffer = reinterpret_cast<uint8_t*>(queue) + sizeof(MivoMessageQueue);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    QueueHandle_t created =
        xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container);
    mivo_check(created == handle(queue));
    return queue;
}

void mivo_message_queue_free(MivoMessageQueue* queue) {
    mivo_check(!in_isr());
    mivo_check(queue != nullptr);
    // Halts while either event-loop slot is still occupied, since the link is part of the block
    // about to be freed.
    mivo_check(queue->event_loop_link.item_in == nullptr &&
               queue->event_loop_link.item_out == nullptr);
    // Must come before the delete: a put or get that waited still uses the link after its kernel
    // call returns.
    mivo_event_loop_link_drain(&queue->event_loop_link);
    vQueueDelete(handle(queue));
    mivo_core_free(queue);
}

// Copies one message of msg_size bytes from `msg` to the back of the queue, so the caller may
// reuse its buffer afterwards. Success makes the In side ready.
MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* msg, uint32_t timeout) {
    mivo_check(queue != nullptr);
    if(msg == nullptr)
        return MivoStatusErrorParameter;
    return message_queue_transfer(
        queue, timeout, MivoEventLoopEventIn,
        [msg](QueueHandle_t h, BaseType_t* woken) {
            return xQueueSendToBackFromISR(h, msg, woken);
        },
        [msg](QueueHandle_t h, uint32_t wait) { return xQueueSendToBack(h, msg, wait); });
}

// Copies the oldest message out, so `msg` needs room for msg_size bytes. The slot it frees makes
// the Out side ready.
MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* msg, uint32_t timeout) {
    mivo_check(queue != nullptr);
    if(msg == nullptr)
        return MivoStatusErrorParameter;
    return message_queue_transfer(
        queue, timeout, MivoEventLoopEventOut,
        [msg](QueueHandle_t h, BaseType_t* woken) { return xQueueReceiveFromISR(h, msg, woken); },
        [msg](QueueHandle_t h, uint32_t wait) { return xQueueReceive(h, msg, wait); });
}

uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    return queue->msg_size;
}

uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    if(in_isr())
        return static_cast<uint32_t>(uxQueueMessagesWaitingFromISR(handle(queue)));
    return static_cast<uint32_t>(uxQueueMessagesWaiting(handle(queue)));
}

uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    // The count cannot exceed msg_count, so this does not wrap: 8 slots with 3 messages leave 5.
    return queue->msg_count - mivo_message_queue_get_count(queue);
}

MivoStatus mivo_message_queue_reset(MivoMessageQueue* queue) {
    mivo_check(queue != nullptr);
    if(in_isr())
        return MivoStatusErrorISR;
    // The reset wakes blocked senders, which may free the queue.
    mivo::CriticalSection critical;
    (void)xQueueReset(handle(queue));
    // All slots are free now, so Out is announced, even if the queue was already empty.
    mivo_event_loop_link_notify(&queue->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

} // extern "C"
