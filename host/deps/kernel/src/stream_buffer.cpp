// Stream buffers: a byte ring with one reader and one writer. A blocked
// reader wakes once the trigger level is held; a blocked writer once the
// space it needs is free.
#include "stream_buffer.h"

#include <algorithm>

#include "kernel_internal.h"

namespace hk {
namespace {

// The ring is empty when head equals tail, so one byte is kept free to tell full from empty:
// storage of 8 bytes holds at most 7. All fields are read and changed under the kernel lock.
// Reader and writer each name the task blocked on that side, or are null; after_send and
// after_receive clear them when they wake that task.
struct StreamBuffer {
    uint32_t magic;
    bool dynamic;
    uint8_t* storage;
    size_t length; // storage size; one byte always stays free
    size_t head;   // next byte written
    size_t tail;   // next byte read
    size_t trigger;
    Tcb* reader;
    Tcb* writer;
};
// The control block is laid over memory of the public static type, so it must fit inside it.
static_assert(sizeof(StreamBuffer) <= sizeof(StaticStreamBuffer_t),
              "StaticStreamBuffer_t too small");

// The magic catches handles that were never initialised or whose buffer was deleted.
StreamBuffer* to_stream(StreamBufferHandle_t h) {
    StreamBuffer* s = reinterpret_cast<StreamBuffer*>(h);
    HK_ASSERT(s != nullptr && s->magic == kStreamMagic);
    return s;
}

size_t bytes_held(const StreamBuffer* s) {
    // Adding the length first keeps the unsigned subtraction from wrapping when head is behind
    // tail. With length 8, head 2 and tail 5 the result is (2 + 8 - 5) % 8 = 5.
    return (s->head + s->length - s->tail) % s->length;
}

size_t space(const StreamBuffer* s) {
    return s->length - 1 - bytes_held(s);
}

size_t write_bytes(StreamBuffer* s, const uint8_t* data, size_t length) {
    // Copies what fits, in up to two pieces around the end of the storage. With length 8, head 6
    // and tail 5 there is space for 6; writing 4 puts 2 bytes at offsets 6 and 7, 2 at offset 0,
    // and leaves head at 2.
    const size_t n = std::min(length, space(s));
    const size_t first = std::min(n, s->length - s->head);
    memcpy(s->storage + s->head, data, first);
    memcpy(s->storage, data + first, n - first);
    s->head = (s->head + n) % s->length;
    return n;
}

size_t read_bytes(StreamBuffer* s, uint8_t* out, size_t length) {
    // Mirrors write_bytes with tail in place of head: from tail 5 and head 2 in 8 bytes, a read of
    // 5 takes 3 up to the end, then 2 from the start, and leaves tail at 2, which is empty.
    const size_t n = std::min(length, bytes_held(s));
    const size_t first = std::min(n, s->length - s->tail);
    memcpy(out, s->storage + s->tail, first);
    memcpy(out + first, s->storage, n - first);
    s->tail = (s->tail + n) % s->length;
    return n;
}

// Returns whether a task was woken, which the FromISR call passes on. Below the trigger level the
// reader stays registered, so a later send can still wake it.
bool after_send(StreamBuffer* s) {
    if(s->reader != nullptr && bytes_held(s) >= s->trigger) {
        Tcb* r = s->reader;
        s->reader = nullptr;
        wake_locked(r, Wake::Event);
        return true;
    }
    return false;
}

// Wakes the writer after any read, however small; the writer's own loop decides whether the space
// is enough and blocks again if not.
bool after_receive(StreamBuffer* s) {
    if(s->writer != nullptr) {
        Tcb* w = s->writer;
        s->writer = nullptr;
        wake_locked(w, Wake::Event);
        return true;
    }
    return false;
}

StreamBuffer* init_stream(StaticStreamBuffer_t* buffer, size_t size, size_t trigger,
                          uint8_t* storage) {
    HK_ASSERT(buffer != nullptr && storage != nullptr);
    HK_ASSERT(size > 1);
    if(trigger == 0)
        trigger = 1;
    HK_ASSERT(trigger <= size);
    StreamBuffer* s = reinterpret_cast<StreamBuffer*>(buffer);
    // Clearing the block also makes the ring empty and marks it as not dynamic, so a dynamic
    // creator sets its flag afterwards.
    memset(s, 0, sizeof(*s));
    s->magic = kStreamMagic;
    s->storage = storage;
    s->length = size;
    s->trigger = trigger;
    return s;
}

} // namespace
} // namespace hk

using namespace hk;

extern "C" StreamBufferHandle_t
xStreamBufferGenericCreateStatic(size_t buffer_size, size_t trigger_level,
                                 BaseType_t is_message_buffer, uint8_t* storage,
                                 StaticStreamBuffer_t* stream_buffer) {
    // Message buffers are not part of this kernel.
    HK_ASSERT(is_message_buffer == pdFALSE);
    KernelLock lk;
    return reinterpret_cast<StreamBufferHandle_t>(
        init_stream(stream_buffer, buffer_size, trigger_level, storage));
}

extern "C" StreamBufferHandle_t xStreamBufferGenericCreate(size_t buffer_size, size_t trigger_level,
                                                           BaseType_t is_message_buffer) {
    HK_ASSERT(is_message_buffer == pdFALSE);
    // One allocation holds the control block followed by the storage, so freeing the handle
    // releases both.
    uint8_t* mem = static_cast<uint8_t*>(pvPortMalloc(sizeof(StaticStreamBuffer_t) + buffer_size));
    if(mem == nullptr)
        return nullptr;
    KernelLock lk;
    StreamBuffer* s = init_stream(reinterpret_cast<StaticStreamBuffer_t*>(mem), buffer_size,
                                  trigger_level, mem + sizeof(StaticStreamBuffer_t));
    s->dynamic = true;
    return reinterpret_cast<StreamBufferHandle_t>(s);
}

extern "C" void vStreamBufferDelete(StreamBufferHandle_t stream_buffer) {
    bool dynamic;
    {
        KernelLock lk;
        StreamBuffer* s = to_stream(stream_buffer);
        // A buffer may not be deleted while a task is blocked on it.
        HK_ASSERT(s->reader == nullptr && s->writer == nullptr);
        s->magic = kDeadMagic;
        // Copied out under the lock because the memory is released only after the lock is dropped.
        dynamic = s->dynamic;
    }
    if(dynamic)
        vPortFree(stream_buffer);
}

extern "C" size_t xStreamBufferSend(StreamBufferHandle_t stream_buffer, const void* data,
                                    size_t length, TickType_t ticks_to_wait) {
    HK_ASSERT(data != nullptr || length == 0);
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    StreamBuffer* s = to_stream(stream_buffer);
    // The ring can never offer more than length - 1 bytes, so a larger request waits for that much
    // only. Sending 20 bytes into 16 bytes of storage waits until all 15 are free and returns 15.
    const size_t required = std::min(length, s->length - 1);
    if(ticks_to_wait != 0 && space(s) < required) {
        Tcb* self = current_locked();
        // The deadline is fixed once, so waking early and blocking again does not lengthen the
        // total wait.
        const uint64_t deadline = deadline_after(ticks_to_wait);
        while(space(s) < required) {
            // One writer at a time.
            HK_ASSERT(s->writer == nullptr);
            s->writer = self;
            const Wake why = block_locked(lk, self, nullptr, deadline);
            HK_ASSERT(s->magic == kStreamMagic);
            // after_receive has already cleared the entry if it did the waking; after a timeout or
            // another wake it must be cleared here, or the next pass would fail the assertion
            // above.
            if(s->writer == self)
                s->writer = nullptr;
            if(why == Wake::Timeout)
                break;
        }
    }
    // After a timeout this still writes whatever fits, so the result may be less than the length
    // asked for, or 0.
    const size_t written = write_bytes(s, static_cast<const uint8_t*>(data), length);
    if(written > 0)
        after_send(s);
    return written;
}

extern "C" size_t xStreamBufferSendFromISR(StreamBufferHandle_t stream_buffer, const void* data,
                                           size_t length, BaseType_t* higher_priority_task_woken) {
    HK_ASSERT(data != nullptr || length == 0);
    KernelLock lk(true);
    StreamBuffer* s = to_stream(stream_buffer);
    const size_t written = write_bytes(s, static_cast<const uint8_t*>(data), length);
    // The flag is only ever raised here, so the caller sets it to pdFALSE beforehand and may share
    // it between several calls.
    if(written > 0 && after_send(s) && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return written;
}

extern "C" size_t xStreamBufferReceive(StreamBufferHandle_t stream_buffer, void* buffer,
                                       size_t length, TickType_t ticks_to_wait) {
    HK_ASSERT(buffer != nullptr || length == 0);
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    StreamBuffer* s = to_stream(stream_buffer);
    // Blocks only on an empty ring. Bytes already held are returned at once, even if they are
    // fewer than the trigger level.
    if(ticks_to_wait != 0 && bytes_held(s) == 0) {
        Tcb* self = current_locked();
        const uint64_t deadline = deadline_after(ticks_to_wait);
        while(bytes_held(s) == 0) {
            // One reader at a time.
            HK_ASSERT(s->reader == nullptr);
            s->reader = self;
            const Wake why = block_locked(lk, self, nullptr, deadline);
            HK_ASSERT(s->magic == kStreamMagic);
            if(s->reader == self)
                s->reader = nullptr;
            if(why == Wake::Timeout)
                break;
        }
    }
    // After a timeout this can return bytes that arrived without reaching the trigger level. With
    // nothing held it copies nothing and returns 0.
    const size_t n = read_bytes(s, static_cast<uint8_t*>(buffer), length);
    if(n > 0)
        after_receive(s);
    return n;
}

extern "C" size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t stream_buffer, void* buffer,
                                              size_t length,
                                              BaseType_t* higher_priority_task_woken) {
    HK_ASSERT(buffer != nullptr || length == 0);
    KernelLock lk(true);
    StreamBuffer* s = to_stream(stream_buffer);
    const size_t n = read_bytes(s, static_cast<uint8_t*>(buffer), length);
    if(n > 0 && after_receive(s) && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return n;
}

extern "C" size_t xStreamBufferBytesAvailable(StreamBufferHandle_t stream_buffer) {
    KernelLock lk(true);
    return bytes_held(to_stream(stream_buffer));
}

extern "C" size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t stream_buffer) {
    KernelLock lk(true);
    return space(to_stream(stream_buffer));
}

extern "C" BaseType_t xStreamBufferIsFull(StreamBufferHandle_t stream_buffer) {
    KernelLock lk(true);
    // Full means length - 1 bytes are held, as the last byte is never used.
    return space(to_stream(stream_buffer)) == 0 ? pdTRUE : pdFALSE;
}

extern "C" BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t stream_buffer,
                                                   size_t trigger_level) {
    KernelLock lk;
    StreamBuffer* s = to_stream(stream_buffer);
    if(trigger_level == 0)
        trigger_level = 1;
    if(trigger_level > s->length)
        return pdFAIL;
    // The new level is compared at the next send; changing it does not itself wake a blocked
    // reader.
    s->trigger = trigger_level;
    return pdPASS;
}
