// Delayed calls in an event loop on the controllable clock: each fires
// once at its time, a cancelled one never, and a handle may be released
// from inside its own callback.
#include "vorn_timer_fixture.h"

#include "vorn/run_later.h"

#include "core/thread.h"
#include "host_kernel.h"

#include <mutex>

namespace {

// The loop thread's callbacks add names to fired and the test thread takes them after each clock
// step, so the mutex guards that list. The loop thread sets loop and self_cancelling before it
// enters the loop.
struct LoopCtx {
    std::mutex mutex;
    std::vector<std::string> fired;
    MivoEventLoop* loop = nullptr;
    RunLater* self_cancelling = nullptr;

    void record(const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back(name);
    }
    // The swap leaves fired empty, so a name shows up in the result of one step only.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(fired);
        return out;
    }
};

int32_t run_later_test_thread(void* context) {
    auto* ctx = static_cast<LoopCtx*>(context);
    ctx->loop = mivo_event_loop_alloc();
    RunLater* at_1s = run_later(
        ctx->loop, [](void* c) { static_cast<LoopCtx*>(c)->record("1s"); }, ctx, 1000);
    // The handle is kept in the context because this callback has to pass its own handle to
    // run_later_cancel.
    ctx->self_cancelling = run_later(
        ctx->loop,
        [](void* c) {
            auto* self = static_cast<LoopCtx*>(c);
            self->record("2s");
            run_later_cancel(self->self_cancelling);
        },
        ctx, 2000);
    RunLater* cancelled = run_later(
        ctx->loop, [](void* c) { static_cast<LoopCtx*>(c)->record("3s"); }, ctx, 3000);
    run_later_cancel(cancelled);
    RunLater* stopper = run_later(
        ctx->loop,
        [](void* c) {
            auto* self = static_cast<LoopCtx*>(c);
            self->record("stop");
            mivo_event_loop_stop(self->loop);
        },
        ctx, 5000);
    mivo_event_loop_run(ctx->loop);
    // Cancelling also releases the handle of a call that has already fired. The 2s handle is
    // missing here because its callback released it.
    run_later_cancel(at_1s);
    run_later_cancel(stopper);
    mivo_event_loop_free(ctx->loop);
    return 0;
}

using RunLaterTest = VornTimerTest;

TEST_F(RunLaterTest, FiresOnceAtItsTimeAndCancelledNever) {
    LoopCtx ctx;
    MivoThread* thread = mivo_thread_alloc_ex("RunLaterTest", 4096, run_later_test_thread, &ctx);
    mivo_thread_start(thread);
    // Lets the new thread set its delays at clock zero, before the first step moves the clock.
    host_kernel_settle();

    struct Step {
        uint32_t ms;
        std::vector<std::string> fired;
    };
    // Steps are relative: 999 and 1 reach 1000 for "1s", 999 and 1 reach 2000 for "2s", then 3000
    // passes silently and 4999 plus 1 gives "stop".
    const Step steps[] = {{999, {}},  {1, {"1s"}}, {999, {}},    {1, {"2s"}},
                          {1000, {}}, {1999, {}},  {1, {"stop"}}};
    uint32_t now = 0;
    for(const Step& step : steps) {
        now += step.ms;
        SCOPED_TRACE("at " + std::to_string(now) + " ms");
        advance_ms(step.ms);
        EXPECT_EQ(ctx.take(), step.fired);
    }
    mivo_test::join(thread);
    mivo_thread_free(thread);
}

} // namespace
