/**
 * @file run_later.h
 * A delayed call in an event loop, for the scenes' timed steps.
 */
#pragma once

#include <stdint.h>

#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RunLaterCallback)(void* context);

typedef struct {
    MivoEventLoopTimer* timer;
    RunLaterCallback callback;
    void* callback_context;
} RunLater;

/**
 * Calls callback with context once, delay_ms from now, in loop (the calling
 * thread's). Every handle is released with run_later_cancel exactly once,
 * also after it fired.
 */
RunLater* run_later(MivoEventLoop* loop, RunLaterCallback callback, void* context,
                    uint32_t delay_ms);

/** Stops the call if it is still pending and frees the handle; callable from its own callback. */
void run_later_cancel(RunLater* handle);

#ifdef __cplusplus
}
#endif
