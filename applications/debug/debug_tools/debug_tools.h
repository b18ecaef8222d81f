/**
 * @file debug_tools.h
 * Small pieces the debug and test applications share.
 */
#pragma once

#include <stdbool.h>

#include "core/message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Puts a copy of msg into queue without waiting. Input callbacks run on
 * the GUI thread holding the GUI lock, which the application thread may be
 * waiting for, so a full queue drops this newest event and logs it under
 * tag. Returns whether it was queued.
 */
bool debug_tools_offer(MivoMessageQueue* queue, const void* msg, const char* tag);

#ifdef __cplusplus
}
#endif
