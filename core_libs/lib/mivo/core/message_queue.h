/**
 * @file message_queue.h
 * Fixed-size message queues.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoMessageQueue MivoMessageQueue;

/* Halts on a zero count or size, and in an interrupt or with interrupts masked. */
MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
/* Halts in an interrupt or while an event loop is still linked. */
void mivo_message_queue_free(MivoMessageQueue* queue);
/** In an interrupt (or masked) only time-out 0 (else ErrorParameter). */
MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* msg, uint32_t timeout);
/* Same time-out rule as put; `msg` must hold one whole message. */
MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue);
/* Discards the queued messages; ErrorISR in an interrupt. */
MivoStatus mivo_message_queue_reset(MivoMessageQueue* queue);

extern const MivoEventLoopContract mivo_message_queue_event_loop_contract;

#ifdef __cplusplus
}
#endif
