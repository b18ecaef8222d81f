/**
 * @file stream_buffer.h
 * Byte stream buffers: one writer, one reader.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoStreamBuffer MivoStreamBuffer;

/** Exactly `size` bytes fit; a blocked reader wakes at `trigger_level` bytes. */
MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level);
void mivo_stream_buffer_free(MivoStreamBuffer* stream_buffer);
/** Bytes written; from an interrupt the time-out is ignored. */
size_t mivo_stream_buffer_send(MivoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
/** Bytes read; from an interrupt the time-out is ignored. */
size_t mivo_stream_buffer_receive(MivoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* stream_buffer);
size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* stream_buffer);

extern const MivoEventLoopContract mivo_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif
