/*
 * Makes a single delayed call out of a one-shot event loop timer. The handle stores the callback
 * with its context, and the timer gets the handle as its own context, so run_later_fire can find
 * both when it expires.
 */
#include "run_later.h"

#include "core/check.h"
#include "core/memmgr.h"

namespace {

void run_later_fire(void* context) {
    auto* handle = static_cast<RunLater*>(context);
    // The callback may cancel (free) the handle: nothing of it is read after.
    handle->callback(handle->callback_context);
}

} // namespace

extern "C" RunLater* run_later(MivoEventLoop* loop, RunLaterCallback callback, void* context,
                               uint32_t delay_ms) {
    mivo_assert(loop != nullptr && callback != nullptr);
    auto* handle = static_cast<RunLater*>(memmgr_calloc(1, sizeof(RunLater)));
    mivo_check(handle != nullptr);
    handle->callback = callback;
    handle->callback_context = context;
    // The callback fields are filled in before the timer starts, since run_later_fire reads them.
    handle->timer =
        mivo_event_loop_timer_alloc(loop, run_later_fire, MivoEventLoopTimerTypeOnce, handle);
    mivo_event_loop_timer_start(handle->timer, delay_ms);
    return handle;
}

extern "C" void run_later_cancel(RunLater* handle) {
    mivo_assert(handle != nullptr);
    // The timer goes first because it still points to the handle.
    mivo_event_loop_timer_free(handle->timer);
    memmgr_free(handle);
}
