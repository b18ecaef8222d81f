// Stream buffers: one writer, one reader. A buffer created with N bytes of
// storage holds at most N - 1 bytes.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

// Carries a plain stream of bytes from one writer to one reader, with no record of where each send
// began or ended. The writer blocks for space and the reader for data; the trigger level sets how
// many bytes must arrive before a blocked reader wakes. Several writers or readers need their own
// locking around the calls.
struct StreamBufferDef_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;

StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t buffer_size, size_t trigger_level,
                                                      BaseType_t is_message_buffer,
                                                      uint8_t* storage,
                                                      StaticStreamBuffer_t* stream_buffer);
StreamBufferHandle_t xStreamBufferGenericCreate(size_t buffer_size, size_t trigger_level,
                                                BaseType_t is_message_buffer);
void vStreamBufferDelete(StreamBufferHandle_t stream_buffer);

// Returns the number of bytes stored, which is less than length when the wait ends without enough
// space.
size_t xStreamBufferSend(StreamBufferHandle_t stream_buffer, const void* data, size_t length,
                         TickType_t ticks_to_wait);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t stream_buffer, const void* data, size_t length,
                                BaseType_t* higher_priority_task_woken);
// Returns at once with whatever is there; the trigger level matters only when the buffer was
// empty. With a level of 10, a blocked reader wakes at 10 bytes, or at the time-out with fewer.
size_t xStreamBufferReceive(StreamBufferHandle_t stream_buffer, void* buffer, size_t length,
                            TickType_t ticks_to_wait);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t stream_buffer, void* buffer, size_t length,
                                   BaseType_t* higher_priority_task_woken);

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t stream_buffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t stream_buffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t stream_buffer);
// Refuses a level larger than the buffer and returns pdFALSE.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t stream_buffer, size_t trigger_level);

#define xStreamBufferCreateStatic(size, trigger, storage, buf)                                     \
    xStreamBufferGenericCreateStatic((size), (trigger), pdFALSE, (storage), (buf))
#define xStreamBufferCreate(size, trigger) xStreamBufferGenericCreate((size), (trigger), pdFALSE)

#ifdef __cplusplus
}
#endif
