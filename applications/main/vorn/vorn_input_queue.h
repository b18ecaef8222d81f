/**
 * @file vorn_input_queue.h
 * Hands key events from the GUI thread to an application's input queue.
 */
#pragma once

#include <stdbool.h>

#include "core/message_queue.h"
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Puts a copy of event into queue without waiting: the GUI thread calls
 * this holding the GUI lock, which the application may be waiting for, so
 * a full queue drops this newest key and logs it under tag. Returns
 * whether it was queued.
 */
bool vorn_input_queue_offer(MivoMessageQueue* queue, const InputEvent* event, const char* tag);

#ifdef __cplusplus
}
#endif
