/*
 * Wraps a FreeRTOS stream buffer, with its storage in the same allocation, so that threads,
 * interrupts and event loops can pass bytes through it. Sending and receiving each have three
 * paths: from an interrupt, without a wait, and with a wait. Bytes sent are announced to the event
 * loop link as input once the trigger level is reached, and bytes received as new space. Waiting
 * calls are counted on the link between enter and leave, and the free waits for that count before
 * it deletes anything. The buffer must be detached from its event loop first.
 */
#include "core/stream_buffer.h"

#include <FreeRTOS.h>
#include <stream_buffer.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"

struct MivoStreamBuffer {
    StaticStreamBuffer_t container;
    MivoEventLoopLink event_loop_link;
    uint8_t* buffer; // size + 1 bytes right behind the object
    // Kept as the caller gave it, so it may be 0.
    size_t trigger_level;
};

namespace {

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// A statically created buffer has the address of its control block as its handle, which alloc
// checks.
StreamBufferHandle_t handle(MivoStreamBuffer* stream_buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(&stream_buffer->container);
}

MivoEventLoopLink* get_link(void* object) {
    MivoStreamBuffer* stream_buffer = static_cast<MivoStreamBuffer*>(object);
    mivo_check(stream_buffer != nullptr);
    return &stream_buffer->event_loop_link;
}

bool get_level(void* object, MivoEventLoopEvent event) {
    MivoStreamBuffer* stream_buffer = static_cast<MivoStreamBuffer*>(object);
    if(event == MivoEventLoopEventIn)
        return mivo_stream_buffer_bytes_available(stream_buffer) > 0;
    if(event == MivoEventLoopEventOut)
        return mivo_stream_buffer_spaces_available(stream_buffer) > 0;
    mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
}

// Looks at all the bytes held, not only those of this send. With a trigger level of 10, a send of
// 4 bytes into an empty buffer notifies nobody and a further 6 do. Level 0 counts as 1. Callers
// hold a critical section, so the amount and the notification belong together.
void notify_sent(MivoStreamBuffer* stream_buffer) {
    const size_t held = xStreamBufferBytesAvailable(handle(stream_buffer));
    const size_t trigger = stream_buffer->trigger_level ? stream_buffer->trigger_level : 1;
    if(held >= trigger)
        mivo_event_loop_link_notify(&stream_buffer->event_loop_link, MivoEventLoopEventIn);
}

} // namespace

extern "C" {

const MivoEventLoopContract mivo_stream_buffer_event_loop_contract = {get_link, get_level};

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    mivo_check(size > 0);
    // Keeps the sum of the object, size and the extra byte at or below 0x7FFFFFFF, so the
    // allocation size below cannot wrap.
    mivo_check(size < 0x7FFFFFFFU - sizeof(MivoStreamBuffer));
    MivoStreamBuffer* stream_buffer =
        static_cast<MivoStreamBuffer*>(mivo_core_alloc(sizeof(MivoStreamBuffer) + size + 1));
    // Object and storage are one block, so a single free gives both back. For a size of 100 the
    // storage is 101 bytes.
    stream_buffer->buffer = reinterpret_cast<uint8_t*>(stream_buffer) + sizeof(MivoStreamBuffer);
    stream_buffer->trigger_level = trigger_level;
    // One byte more than asked: the kernel's buffer holds one less than its storage.
    StreamBufferHandle_t created = xStreamBufferCreateStatic(
        size + 1, trigger_level, stream_buffer->buffer, &stream_buffer->container);
    mivo_check(created == handle(stream_buffer));
    return stream_buffer;
}

void mivo_stream_buffer_free(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer != nullptr);
    mivo_check(stream_buffer->event_loop_link.item_in == nullptr &&
               stream_buffer->event_loop_link.item_out == nullptr);
    // A waiting call may have finished its transfer but not yet left the link. Deleting before it
    // leaves would pull the object from under it.
    mivo_event_loop_link_drain(&stream_buffer->event_loop_link);
    vStreamBufferDelete(handle(stream_buffer));
    mivo_core_free(stream_buffer);
}

// A thread the operation wakes may free the buffer as soon as it runs. From
// an interrupt or without a wait, the kernel call and the notification share
// one critical section, which the woken side's own notification waits for; a
// wait cannot be inside one, so a waiting call is counted in flight and the
// free drains it.
size_t mivo_stream_buffer_send(MivoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout) {
    mivo_check(stream_buffer != nullptr);
    size_t sent = 0;
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        {
            mivo::CriticalSection critical;
            sent = xStreamBufferSendFromISR(handle(stream_buffer), data, length, &woken);
            if(sent)
                notify_sent(stream_buffer);
        }
        portYIELD_FROM_ISR(woken);
        return sent;
    }
    // With no wait the kernel call cannot block, so it may run inside the critical section and
    // needs no in-flight count.
    if(timeout == 0) {
        mivo::CriticalSection critical;
        sent = xStreamBufferSend(handle(stream_buffer), data, length, 0);
        if(sent)
            notify_sent(stream_buffer);
        return sent;
    }
    // Entered before the wait starts, so that a free by the other side finds this call counted.
    mivo_event_loop_link_enter(&stream_buffer->event_loop_link);
    // When the time runs out, a part of the data may have been written. The amount sent is then
    // less than length, and what did fit is still announced.
    sent = xStreamBufferSend(handle(stream_buffer), data, length, timeout);
    {
        mivo::CriticalSection critical;
        if(sent)
            notify_sent(stream_buffer);
        // Passes false because notify_sent has already decided about the notification by trigger
        // level. From here on the buffer may be freed, so only the local count is used.
        mivo_event_loop_link_leave(&stream_buffer->event_loop_link, false, MivoEventLoopEventIn);
    }
    return sent;
}

size_t mivo_stream_buffer_receive(MivoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout) {
    mivo_check(stream_buffer != nullptr);
    size_t received = 0;
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        {
            mivo::CriticalSection critical;
            received = xStreamBufferReceiveFromISR(handle(stream_buffer), data, length, &woken);
            if(received)
                mivo_event_loop_link_notify(&stream_buffer->event_loop_link, MivoEventLoopEventOut);
        }
        portYIELD_FROM_ISR(woken);
        return received;
    }
    if(timeout == 0) {
        mivo::CriticalSection critical;
        received = xStreamBufferReceive(handle(stream_buffer), data, length, 0);
        // Any byte taken makes space, so receiving has no threshold as sending does.
        if(received)
            mivo_event_loop_link_notify(&stream_buffer->event_loop_link, MivoEventLoopEventOut);
        return received;
    }
    mivo_event_loop_link_enter(&stream_buffer->event_loop_link);
    received = xStreamBufferReceive(handle(stream_buffer), data, length, timeout);
    // Leaving also announces the space, but only when something was received. The object must not
    // be touched after this.
    mivo_event_loop_link_leave(&stream_buffer->event_loop_link, received != 0,
                               MivoEventLoopEventOut);
    return received;
}

size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer != nullptr);
    return xStreamBufferBytesAvailable(handle(stream_buffer));
}

size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer != nullptr);
    return xStreamBufferSpacesAvailable(handle(stream_buffer));
}

} // extern "C"
