/*
 * Exercises the semaphores, message queues, stream buffers, mutexes, event flags, timers and the
 * caller's lock on a hosted FreeRTOS kernel, from threads and from simulated interrupts. A
 * HostKernelIsrScope puts the code in its block into interrupt context, where calls must refuse,
 * defer or finish without waiting. Cases on the clock fixture advance the ticks themselves and so
 * test timeouts to the tick, while the others sleep briefly or poll up to a limit. Tables of
 * std::function rows let one loop drive many objects, and rows that must halt run in child
 * processes. The last case joins two threads and the kernel's wake hook through a shared Handoff
 * record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <task.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "case_per_process.h"
#include "core/core.h"
#include "wait_until.h"
#include "core/event_loop.h"
#include "mivo_core_test.h"

// The wake hook is the kernel's, one for the process: run whole, a thread an
// earlier case left ending could wake a hand-off case's waiter past it.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

// MisuseHalts compares this with the child's exit status, so a row that ends by a signal or simply
// returns fails as well.
constexpr int halt_code = MIVO_HOST_HALT_EXIT_CODE;
constexpr int32_t test_irq = 16 + 61;

class SyncTest : public mivo_test::CoreTest {};
// Cases on this fixture move time with host_kernel_clock_advance, which is what allows a check one
// tick before a deadline and another right on it.
class SyncClockTest : public mivo_test::CoreClockTest {};

// The first argument of the alloc is the maximum, the second the starting count. With no time to
// wait, an empty semaphore answers ErrorResource, not ErrorTimeout, and a release beyond the
// maximum is refused with the same status.
TEST_F(SyncTest, SemaphoreCounts) {
    MivoSemaphore* ready = mivo_semaphore_alloc(1, 1);
    EXPECT_EQ(mivo_semaphore_get_count(ready), 1u);
    EXPECT_EQ(mivo_semaphore_acquire(ready, 0), MivoStatusOk);
    EXPECT_EQ(mivo_semaphore_acquire(ready, 0), MivoStatusErrorResource);
    EXPECT_EQ(mivo_semaphore_release(ready), MivoStatusOk);
    EXPECT_EQ(mivo_semaphore_release(ready), MivoStatusErrorResource); // already at the maximum
    mivo_semaphore_free(ready);

    MivoSemaphore* empty = mivo_semaphore_alloc(1, 0);
    EXPECT_EQ(mivo_semaphore_acquire(empty, 0), MivoStatusErrorResource);
    EXPECT_EQ(mivo_semaphore_get_space(empty), 1u);
    mivo_semaphore_free(empty);

    // Starts at 2 of 3, so the space is 3 - 2 = 1: one release fills it and the second is refused.
    MivoSemaphore* counting = mivo_semaphore_alloc(3, 2);
    EXPECT_EQ(mivo_semaphore_get_count(counting), 2u);
    EXPECT_EQ(mivo_semaphore_get_space(counting), 1u);
    EXPECT_EQ(mivo_semaphore_release(counting), MivoStatusOk);
    EXPECT_EQ(mivo_semaphore_release(counting), MivoStatusErrorResource);
    mivo_semaphore_free(counting);
}

// Two slots take 1 and 2, so 3 is refused and the first get returns 1, the oldest message.
TEST_F(SyncTest, MessageQueueOrderAndLimits) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(uint32_t));
    const uint32_t a = 1, b = 2, c = 3;
    EXPECT_EQ(mivo_message_queue_put(queue, &a, 0), MivoStatusOk);
    EXPECT_EQ(mivo_message_queue_put(queue, &b, 0), MivoStatusOk);
    EXPECT_EQ(mivo_message_queue_put(queue, &c, 0), MivoStatusErrorResource);
    // The queue is full here, yet the answer is ErrorParameter: the null message is judged before
    // the space is.
    EXPECT_EQ(mivo_message_queue_put(queue, nullptr, 0), MivoStatusErrorParameter);
    EXPECT_EQ(mivo_message_queue_get_count(queue), 2u);
    EXPECT_EQ(mivo_message_queue_get_space(queue), 0u);
    uint32_t out = 0;
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusOk);
    EXPECT_EQ(out, 1u);
    // Message 2 is still queued, and the reset drops it, so the next get finds nothing. That get
    // leaves the queue empty for the null-buffer check below, which again reports the parameter
    // and not the empty queue.
    EXPECT_EQ(mivo_message_queue_reset(queue), MivoStatusOk);
    EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusErrorResource);
    EXPECT_EQ(mivo_message_queue_get(queue, nullptr, 0), MivoStatusErrorParameter);
    mivo_message_queue_free(queue);
}

// Ten bytes are offered to a buffer of eight: the send takes the first 8 and returns that count
// instead of failing, and the last two are not stored. Space 0 and 8 bytes available show that the
// full size given to the alloc is usable.
TEST_F(SyncTest, StreamBufferHoldsExactlyItsSize) {
    MivoStreamBuffer* stream = mivo_stream_buffer_alloc(8, 1);
    const char data[] = "0123456789";
    EXPECT_EQ(mivo_stream_buffer_send(stream, data, 10, 0), 8u);
    EXPECT_EQ(mivo_stream_buffer_spaces_available(stream), 0u);
    EXPECT_EQ(mivo_stream_buffer_bytes_available(stream), 8u);
    char out[16] = {};
    EXPECT_EQ(mivo_stream_buffer_receive(stream, out, sizeof(out), 0), 8u);
    EXPECT_EQ(std::string(out, 8), "01234567");
    mivo_stream_buffer_free(stream);
}

// A mutex belongs to the thread that took it, so the refusals have to be tried from a second
// thread. Freeing comes after the last release in both halves.
TEST_F(SyncTest, MutexOwnership) {
    MivoMutex* normal = mivo_mutex_alloc(MivoMutexTypeNormal);
    EXPECT_EQ(mivo_mutex_get_owner(normal), nullptr);
    EXPECT_EQ(mivo_mutex_release(normal), MivoStatusErrorResource); // not held
    EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusOk);
    const MivoThreadId me = mivo_thread_get_current_id();
    EXPECT_EQ(mivo_mutex_get_owner(normal), me);
    {
        // An interrupt may ask for the owner, and the answer is the thread holding the mutex, not
        // the interrupt itself.
        HostKernelIsrScope isr(test_irq);
        EXPECT_EQ(mivo_mutex_get_owner(normal), me);
    }
    // Another thread can neither take it at once nor give it back.
    mivo_test::run_in_thread([normal] {
        // The status tells the two failures apart: with a timeout of 0 a busy mutex is
        // ErrorResource, and after 5 ticks of waiting it is ErrorTimeout. The release fails
        // because this thread is not the owner, and the mutex stays held for the release below.
        EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_mutex_acquire(normal, 5), MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusErrorResource);
        return 0;
    });
    EXPECT_EQ(mivo_mutex_release(normal), MivoStatusOk);
    mivo_mutex_free(normal);

    // The owner may take it again at once, but acquires are counted: after two of them the first
    // release leaves the owner in place and the second one clears it.
    MivoMutex* recursive = mivo_mutex_alloc(MivoMutexTypeRecursive);
    EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_get_owner(recursive), mivo_thread_get_current_id());
    EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
    EXPECT_EQ(mivo_mutex_get_owner(recursive), nullptr);
    mivo_mutex_free(recursive);
}

// A wait returns bits and errors in the same 32-bit word, hence the casts of the error values. Set
// returns the word with the new bits in it, so adding 0x2 to 0x1 gives 0x3.
TEST_F(SyncTest, EventFlagWaitAllAndClearing) {
    MivoEventFlag* flag = mivo_event_flag_alloc();
    EXPECT_EQ(mivo_event_flag_set(flag, 0x1), 0x1u);
    // Only bit 0 is set, so waiting for all of 0x3 fails: at once as ErrorResource, after 3 ticks
    // as ErrorTimeout. Neither failure clears bit 0, or the set of 0x2 below could not return 0x3.
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 0), (uint32_t)MivoFlagErrorResource);
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 3), (uint32_t)MivoFlagErrorTimeout);
    EXPECT_EQ(mivo_event_flag_set(flag, 0x2), 0x3u);
    // NoClear leaves both bits in place, which is why the same wait succeeds once more two lines
    // down, this time clearing them.
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll | MivoFlagNoClear, 0), 0x3u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x3u);
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 0), 0x3u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x0u);

    // Of the awaited 0x11 only 0x10 is set, which is enough for WaitAny. The wait returns the
    // whole word, 0x30, as it was before clearing, and then removes just the awaited bits: 0x30
    // without 0x11 leaves 0x20.
    mivo_event_flag_set(flag, 0x30);
    EXPECT_EQ(mivo_event_flag_wait(flag, 0x11, MivoFlagWaitAny, 0), 0x30u);
    EXPECT_EQ(mivo_event_flag_get(flag), 0x20u);
    EXPECT_EQ(mivo_event_flag_clear(flag, 0x20), 0x20u); // the word before clearing
    EXPECT_EQ(mivo_event_flag_get(flag), 0x0u);
    // Bit 23 is the highest one a flag can carry; bit 24 halts, as MisuseHalts shows.
    EXPECT_EQ(mivo_event_flag_set(flag, 0x800000), 0x800000u);
    mivo_event_flag_free(flag);
}

// Waits in another thread end when both bits came from separate sets.
TEST_F(SyncTest, EventFlagWaitAllAcrossThreads) {
    MivoEventFlag* flag = mivo_event_flag_alloc();
    std::atomic<uint32_t> result{0};
    MivoThread* waiter = mivo_thread_alloc_ex(
        "Waiter", 4096,
        [](void* context) -> int32_t {
            auto* pair = static_cast<std::pair<MivoEventFlag*, std::atomic<uint32_t>*>*>(context);
            pair->second->store(mivo_event_flag_wait(pair->first, 0x3, MivoFlagWaitAll, 1000));
            return 0;
        },
        nullptr);
    std::pair<MivoEventFlag*, std::atomic<uint32_t>*> context{flag, &result};
    // The thread is allocated with no context because the pair is declared after it, so the
    // context has to be set before the start. The pair lives on this stack and must outlast the
    // thread, which the join below ensures.
    mivo_thread_set_context(waiter, &context);
    mivo_thread_start(waiter);
    // Gives the waiter time to block in its wait, so that the two bits arrive while it sleeps.
    mivo_delay_ms(10);
    mivo_event_flag_set(flag, 0x1);
    mivo_delay_ms(10);
    // One bit of two must not end the wait: the result is stored only after the wait returns, so
    // it is still 0.
    EXPECT_EQ(result.load(), 0u);
    mivo_event_flag_set(flag, 0x2);
    mivo_thread_join(waiter);
    mivo_thread_free(waiter);
    EXPECT_EQ(result.load(), 0x3u);
    // The wait that succeeded took both bits with it.
    EXPECT_EQ(mivo_event_flag_get(flag), 0u);
    mivo_event_flag_free(flag);
}

// The caller's lock: the answer written before the unlock is there after the
// wait, and a message nobody waits for (no lock) is unlocked harmlessly.
TEST_F(SyncTest, ApiLockHandsBackTheAnswer) {
    // The answer pointer leads into the caller's own stack, so the caller may not leave its
    // function until the service has finished writing.
    struct Request {
        MivoApiLock lock;
        uint32_t* answer;
    };
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(Request));
    std::atomic<uint32_t> seen{0};
    struct Context {
        MivoMessageQueue* queue;
        std::atomic<uint32_t>* seen;
    } context{queue, &seen};
    MivoThread* caller = mivo_thread_alloc_ex(
        "Caller", 4096,
        [](void* raw) -> int32_t {
            auto* c = static_cast<Context*>(raw);
            uint32_t answer = 0;
            // The lock is created already locked, so the wait below blocks until the unlock, and
            // an unlock that comes before the wait is not lost. The queue carries a copy of the
            // request, but the lock in it is the same one.
            Request request = {api_lock_alloc_locked(), &answer};
            EXPECT_EQ(mivo_message_queue_put(c->queue, &request, MivoWaitForever), MivoStatusOk);
            // The caller waits and frees in one call, so once the lock is unlocked the service
            // must not touch it again.
            api_lock_wait_unlock_and_free(request.lock);
            c->seen->store(answer);
            return 0;
        },
        &context);
    mivo_thread_start(caller);
    Request request = {};
    // The limited wait makes a caller that sends nothing fail the case instead of hanging it.
    ASSERT_EQ(mivo_message_queue_get(queue, &request, 5000), MivoStatusOk);
    *request.answer = 42;
    // The unlock has to follow the write of the answer, since the caller may read it and leave as
    // soon as it wakes.
    api_lock_unlock(request.lock);
    mivo_thread_join(caller);
    mivo_thread_free(caller);
    EXPECT_EQ(seen.load(), 42u);
    api_lock_unlock(nullptr);
    mivo_message_queue_free(queue);
}

TEST_F(SyncClockTest, TimeoutsExpireExactly) {
    // Status codes, flag words and byte counts are all brought to int32_t so that one loop can
    // compare them. A stream that times out has no error to report and returns 0 bytes.
    struct Wait {
        const char* name;
        std::function<int32_t()> wait; // returns the status
        int32_t expected;
    };
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, 4);
    MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
    MivoEventFlag* flag = mivo_event_flag_alloc();
    MivoMutex* mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    MivoStreamBuffer* stream = mivo_stream_buffer_alloc(4, 1);
    // The rows wait on threads of their own, so a mutex held here stays busy for them, and this
    // thread is also the one that must release it at the end.
    ASSERT_EQ(mivo_mutex_acquire(mutex, 0), MivoStatusOk); // held by the test runner
    const std::vector<Wait> waits = {
        {"queue get",
         [&] {
             uint32_t out;
             return static_cast<int32_t>(mivo_message_queue_get(queue, &out, 10));
         },
         MivoStatusErrorTimeout},
        {"semaphore", [&] { return static_cast<int32_t>(mivo_semaphore_acquire(semaphore, 10)); },
         MivoStatusErrorTimeout},
        {"event flag",
         [&] { return static_cast<int32_t>(mivo_event_flag_wait(flag, 1, MivoFlagWaitAny, 10)); },
         static_cast<int32_t>(MivoFlagErrorTimeout)},
        {"mutex", [&] { return static_cast<int32_t>(mivo_mutex_acquire(mutex, 10)); },
         MivoStatusErrorTimeout},
        {"stream receive (bytes)",
         [&] {
             char out[4];
             return static_cast<int32_t>(mivo_stream_buffer_receive(stream, out, sizeof(out), 10));
         },
         0},
        {"queue put when full",
         [&] {
             // Fills the single slot first, so that the second put has to wait its 10 ticks, then
             // takes the message out again to leave the queue empty.
             const uint32_t in = 1;
             mivo_message_queue_put(queue, &in, 0);
             const int32_t status = mivo_message_queue_put(queue, &in, 10);
             uint32_t out;
             mivo_message_queue_get(queue, &out, 0);
             return status;
         },
         MivoStatusErrorTimeout},
    };
    for(const Wait& w : waits) {
        SCOPED_TRACE(w.name);
        std::atomic<bool> done{false};
        std::atomic<int32_t> status{0};
        std::function<void()> body = [&] {
            // The status is written before the done flag, so a reader that sees done also sees the
            // final status.
            status = w.wait();
            done = true;
        };
        MivoThread* thread = mivo_thread_alloc_ex(
            "Waiter", 4096,
            [](void* context) -> int32_t {
                (*static_cast<std::function<void()>*>(context))();
                return 0;
            },
            &body);
        mivo_thread_start(thread);
        // Lets the new thread reach its wait before any tick passes. If the clock moved earlier,
        // the 10 ticks would start late and the check after the tenth would fail.
        host_kernel_settle();
        // After 9 of the 10 ticks the wait must still be going on, and the one tick more must end
        // it: a timeout rounded up or down by a tick fails one of the two checks.
        host_kernel_clock_advance(9);
        EXPECT_FALSE(done.load());
        host_kernel_clock_advance(1);
        EXPECT_TRUE(done.load());
        EXPECT_EQ(status.load(), w.expected);
        // The thread uses body, done and status of this pass by reference, so it has to end before
        // the pass does.
        mivo_test::join(thread);
        mivo_thread_free(thread);
    }
    EXPECT_EQ(mivo_mutex_release(mutex), MivoStatusOk);
    mivo_mutex_free(mutex);
    mivo_stream_buffer_free(stream);
    mivo_event_flag_free(flag);
    mivo_semaphore_free(semaphore);
    mivo_message_queue_free(queue);
}

// What each call does in an interrupt: interrupt-safe calls work without
// waiting, the others report the context instead of blocking.
TEST_F(SyncTest, InterruptRules) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, 4);
    MivoSemaphore* semaphore = mivo_semaphore_alloc(2, 1);
    MivoMutex* mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    MivoEventFlag* flag = mivo_event_flag_alloc();
    MivoStreamBuffer* stream = mivo_stream_buffer_alloc(4, 1);
    const uint32_t message = 7;
    uint32_t out = 0;
    char bytes[4];
    {
        HostKernelIsrScope isr(test_irq);
        // In an interrupt a timeout other than 0 is refused as ErrorParameter, although the queue
        // has room. Nothing was stored by that call, because the single slot still takes the next
        // put.
        EXPECT_EQ(mivo_message_queue_put(queue, &message, 10), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_message_queue_put(queue, &message, 0), MivoStatusOk);
        EXPECT_EQ(mivo_message_queue_put(queue, &message, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_message_queue_get_count(queue), 1u);
        EXPECT_EQ(mivo_message_queue_get(queue, &out, 10), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusOk);
        EXPECT_EQ(mivo_message_queue_get(queue, &out, 0), MivoStatusErrorResource);
        // Reset has no interrupt form and reports ErrorISR; the mutex calls and the flag wait
        // below do the same, even where the timeout is 0.
        EXPECT_EQ(mivo_message_queue_reset(queue), MivoStatusErrorISR);

        // Same pattern as the queue: 10 ticks are refused with the count untouched, so the one
        // available unit can be taken with 0. The release works as well and brings the count back
        // to 1.
        EXPECT_EQ(mivo_semaphore_acquire(semaphore, 10), MivoStatusErrorParameter);
        EXPECT_EQ(mivo_semaphore_acquire(semaphore, 0), MivoStatusOk);
        EXPECT_EQ(mivo_semaphore_acquire(semaphore, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_semaphore_release(semaphore), MivoStatusOk);
        EXPECT_EQ(mivo_semaphore_get_count(semaphore), 1u);

        EXPECT_EQ(mivo_mutex_acquire(mutex, 0), MivoStatusErrorISR);
        EXPECT_EQ(mivo_mutex_release(mutex), MivoStatusErrorISR);
        EXPECT_EQ(mivo_mutex_get_owner(mutex), nullptr);

        EXPECT_EQ(mivo_event_flag_wait(flag, 1, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorISR);
        EXPECT_EQ(mivo_event_flag_set(flag, 0x5), 0x5u); // the given bits; the change is deferred

        // A stream takes the timeout of 100 but does not wait for it: 4 of the 6 bytes fit, and
        // the call returns that count. The receive then gets those 4.
        EXPECT_EQ(mivo_stream_buffer_send(stream, "abcdef", 6, 100), 4u);
        EXPECT_EQ(mivo_stream_buffer_receive(stream, bytes, 4, 100), 4u);
    }
    // The deferred set has run by the time the timer task handled its queue.
    mivo_timer_flush();
    // The bits are read only after the flush, since the set made in the interrupt is carried out
    // by the timer task.
    EXPECT_EQ(mivo_event_flag_get(flag), 0x5u);
    {
        HostKernelIsrScope isr(test_irq);
        // Clear returns the word before clearing, 0x5, and is deferred like the set; once the
        // timer task has run, 0x5 without 0x1 leaves 0x4.
        EXPECT_EQ(mivo_event_flag_clear(flag, 0x1), 0x5u);
    }
    mivo_timer_flush();
    EXPECT_EQ(mivo_event_flag_get(flag), 0x4u);

    // With interrupts masked the queue follows the interrupt rules too.
    {
        // No interrupt runs here, but masked interrupts forbid blocking just as one would, so the
        // timeout of 10 is refused although the queue is empty. The status is kept and checked
        // after the critical section has been left.
        MIVO_CRITICAL_ENTER();
        EXPECT_TRUE(mivo_kernel_is_irq_or_masked());
        const MivoStatus status = mivo_message_queue_put(queue, &message, 10);
        MIVO_CRITICAL_EXIT();
        EXPECT_EQ(status, MivoStatusErrorParameter);
    }
    EXPECT_FALSE(mivo_kernel_is_irq_or_masked());

    mivo_stream_buffer_free(stream);
    mivo_event_flag_free(flag);
    mivo_mutex_free(mutex);
    mivo_semaphore_free(semaphore);
    mivo_message_queue_free(queue);
}

// A flag set in an interrupt reaches a loop through the timer task; the loop
// must be told no earlier than the bits exist, or the event is lost.
TEST_F(SyncTest, EventFlagSetInInterruptReachesALoop) {
    // Whether the loop or the timer task gets ahead depends on scheduling, so the same hand-over
    // is repeated 50 times to give a wrong order more chances to show.
    for(int round = 0; round < 50; round++) {
        struct Context {
            MivoEventFlag* flag;
            MivoEventLoop* loop;
            std::atomic<uint32_t> seen{0};
            std::atomic<bool> subscribed{false};
        } context;
        context.flag = mivo_event_flag_alloc();
        MivoThread* thread = mivo_thread_alloc_ex(
            "Loop", 8192,
            [](void* raw) -> int32_t {
                Context* ctx = static_cast<Context*>(raw);
                // The loop is made, run and freed by its own thread, and the pointer goes into the
                // context so that the callback can stop it.
                ctx->loop = mivo_event_loop_alloc();
                mivo_event_loop_subscribe_event_flag(
                    ctx->loop, ctx->flag, MivoEventLoopEventIn,
                    [](void* object, void* context) {
                        Context* c = static_cast<Context*>(context);
                        // Reads the flag at the moment of the notification. A loop told before the
                        // bits exist would store 0 here instead of 0x10.
                        c->seen = mivo_event_flag_get(static_cast<MivoEventFlag*>(object));
                        // Clears all 24 usable bits before the loop is stopped, so no set bit is
                        // left to report. Stopping the loop lets run return, and the thread goes
                        // on to its clean-up.
                        mivo_event_flag_clear(static_cast<MivoEventFlag*>(object), 0xFFFFFF);
                        mivo_event_loop_stop(c->loop);
                    },
                    ctx);
                // Raised after the subscription, and the test waits for it, so the interrupt's set
                // cannot come before the loop is listening.
                ctx->subscribed = true;
                mivo_event_loop_run(ctx->loop);
                // The subscription has to end before the loop is freed, and before the test frees
                // the flag after the join.
                mivo_event_loop_unsubscribe(ctx->loop, ctx->flag);
                mivo_event_loop_free(ctx->loop);
                return 0;
            },
            &context);
        mivo_thread_start(thread);
        while(!context.subscribed.load())
            mivo_delay_tick(1);
        {
            HostKernelIsrScope isr(test_irq);
            mivo_event_flag_set(context.flag, 0x10);
        }
        // Polls the thread's state up to a limit rather than joining right away: if the event is
        // lost the loop does not stop, and a join would hang instead of failing.
        const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(mivo_thread_get_state(thread) != MivoThreadStateStopped &&
              std::chrono::steady_clock::now() < end)
            mivo_delay_ms(5);
        ASSERT_EQ(context.seen.load(), 0x10u) << "round " << round;
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        mivo_event_flag_free(context.flag);
    }
}

TEST_F(SyncTest, TimerCallbacksRunInTheTimerTask) {
    struct Count {
        std::atomic<int> calls{0};
        std::atomic<bool> in_timer_task{false};
    } count;
    MivoTimer* timer = mivo_timer_alloc(
        [](void* context) {
            Count* c = static_cast<Count*>(context);
            // The name of the current task tells where the callback runs. It is stored before the
            // counter goes up, because the test waits on the counter and then reads this flag.
            c->in_timer_task = std::string(pcTaskGetName(nullptr)) == "TimersSrv";
            c->calls++;
        },
        MivoTimerTypeOnce, &count);
    EXPECT_FALSE(mivo_timer_is_running(timer));
    EXPECT_EQ(mivo_timer_start(timer, 5), MivoStatusOk);
    const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
    while(count.calls.load() == 0 && std::chrono::steady_clock::now() < end)
        mivo_delay_ms(2);
    // Leaves time for a wrong second call to happen before the count is checked.
    mivo_delay_ms(20);
    EXPECT_EQ(count.calls.load(), 1); // once
    EXPECT_TRUE(count.in_timer_task.load());
    EXPECT_FALSE(mivo_timer_is_running(timer));
    mivo_timer_free(timer);
}

// After free returns, no callback of the timer can be running.
TEST_F(SyncTest, TimerFreeWaitsForARunningCallback) {
    struct State {
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
    } state;
    MivoTimer* timer = mivo_timer_alloc(
        [](void* context) {
            State* s = static_cast<State*>(context);
            // The period is one tick, so the timer may fire again before it is freed. Such a later
            // call returns at once and does not repeat the long stay.
            if(s->finished)
                return;
            s->inside = true;
            // Holds the callback open long enough for the free below to be called while it is
            // still running.
            mivo_delay_ms(50);
            s->finished = true;
        },
        MivoTimerTypePeriodic, &state);
    ASSERT_EQ(mivo_timer_start(timer, 1), MivoStatusOk);
    // Free is called once the callback has reported itself inside; an earlier free might find
    // nothing to wait for and prove nothing.
    while(!state.inside.load())
        mivo_delay_ms(1);
    mivo_timer_free(timer);
    // The finished flag is set at the end of the callback, so it is true here only if the free
    // waited. The state is on this stack, so a callback outliving the free would use dead memory.
    EXPECT_TRUE(state.finished.load());
}

TEST_F(SyncClockTest, PeriodicTimerFiresEachPeriod) {
    std::atomic<int> calls{0};
    MivoTimer* timer =
        mivo_timer_alloc([](void* context) { (*static_cast<std::atomic<int>*>(context))++; },
                         MivoTimerTypePeriodic, &calls);
    ASSERT_EQ(mivo_timer_start(timer, 10), MivoStatusOk);
    // Start hands its request to the timer task, so the flush makes sure the timer is armed before
    // the clock moves.
    mivo_timer_flush();
    // With a period of 10, tick 9 brings no call and tick 10 the first. The next 20 ticks bring
    // two more, at 20 and 30, which makes 3.
    host_kernel_clock_advance(9);
    EXPECT_EQ(calls.load(), 0);
    host_kernel_clock_advance(1);
    EXPECT_EQ(calls.load(), 1);
    host_kernel_clock_advance(20);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(mivo_timer_stop(timer), MivoStatusOk);
    // The stop also passes through the timer task and must be handled before the clock moves on;
    // the 50 ticks after it would otherwise bring up to five more calls.
    mivo_timer_flush();
    host_kernel_clock_advance(50);
    EXPECT_EQ(calls.load(), 3);
    mivo_timer_free(timer);
}

// Which direction each successful operation announces to a subscribed loop.
struct NotifyRow {
    const char* name;
    // Builds the object in the state its operation needs. It runs before the subscription, so what
    // it puts or sets during preparation is not counted.
    std::function<void*()> make;
    std::function<void(MivoEventLoop*, void*, MivoEventLoopEvent, MivoEventLoopEventCallback,
                       void*)>
        subscribe;
    std::function<void(void*)> operate;
    std::function<void(void*)> destroy;
    // The callbacks expected in the two runs of a row: one subscribed to the In direction, the
    // other to Out.
    int in_calls;
    int out_calls;
};

TEST_F(SyncTest, NotificationDirections) {
    // These wrappers give the typed subscribe calls one common signature. The object travels as
    // void*, so the maker, subscriber, operation and destroyer in a row must all belong to the
    // same type.
    auto sem_subscribe = [](MivoEventLoop* l, void* o, MivoEventLoopEvent e,
                            MivoEventLoopEventCallback cb, void* c) {
        mivo_event_loop_subscribe_semaphore(l, static_cast<MivoSemaphore*>(o), e, cb, c);
    };
    auto queue_subscribe = [](MivoEventLoop* l, void* o, MivoEventLoopEvent e,
                              MivoEventLoopEventCallback cb, void* c) {
        mivo_event_loop_subscribe_message_queue(l, static_cast<MivoMessageQueue*>(o), e, cb, c);
    };
    auto flag_subscribe = [](MivoEventLoop* l, void* o, MivoEventLoopEvent e,
                             MivoEventLoopEventCallback cb, void* c) {
        mivo_event_loop_subscribe_event_flag(l, static_cast<MivoEventFlag*>(o), e, cb, c);
    };
    auto stream_subscribe = [](MivoEventLoop* l, void* o, MivoEventLoopEvent e,
                               MivoEventLoopEventCallback cb, void* c) {
        mivo_event_loop_subscribe_stream_buffer(l, static_cast<MivoStreamBuffer*>(o), e, cb, c);
    };
    // Returns a maker, not a semaphore, so a row builds a new object for each of its two runs.
    auto sem = [](uint32_t max, uint32_t initial) {
        return [max, initial]() -> void* { return mivo_semaphore_alloc(max, initial); };
    };
    auto sem_free = [](void* o) { mivo_semaphore_free(static_cast<MivoSemaphore*>(o)); };
    // One byte in four slots: both a put and a get can succeed without waiting.
    auto queue_make = []() -> void* {
        MivoMessageQueue* queue = mivo_message_queue_alloc(4, 1);
        const uint8_t byte = 1;
        mivo_message_queue_put(queue, &byte, 0);
        return queue;
    };
    auto queue_free = [](void* o) { mivo_message_queue_free(static_cast<MivoMessageQueue*>(o)); };
    // Bit 8 is set beforehand, so that a clear or a wait on 0x100 changes the word while a clear
    // of 0x1 does not.
    auto flag_make = []() -> void* {
        MivoEventFlag* flag = mivo_event_flag_alloc();
        mivo_event_flag_set(flag, 0x100);
        return flag;
    };
    auto flag_free = [](void* o) { mivo_event_flag_free(static_cast<MivoEventFlag*>(o)); };
    // The trigger level is 4: a send of 3 bytes must stay silent, and a send of 4 announces In.
    auto stream_make = []() -> void* { return mivo_stream_buffer_alloc(16, 4); };
    auto stream_free = [](void* o) { mivo_stream_buffer_free(static_cast<MivoStreamBuffer*>(o)); };

    // In the two numbers closing a row, In stands for something new to take and Out for room
    // gained. An acquire from a count of 1 therefore gives 0 and 1, a release gives 1 and 0, and
    // an operation that fails or changes nothing gives 0 and 0.
    const std::vector<NotifyRow> rows = {
        {"semaphore acquire", sem(2, 1), sem_subscribe,
         [](void* o) { mivo_semaphore_acquire(static_cast<MivoSemaphore*>(o), 0); }, sem_free, 0,
         1},
        {"semaphore release", sem(2, 0), sem_subscribe,
         [](void* o) { mivo_semaphore_release(static_cast<MivoSemaphore*>(o)); }, sem_free, 1, 0},
        {"semaphore failed acquire", sem(2, 0), sem_subscribe,
         [](void* o) { mivo_semaphore_acquire(static_cast<MivoSemaphore*>(o), 0); }, sem_free, 0,
         0},
        {"queue put", queue_make, queue_subscribe,
         [](void* o) {
             const uint8_t byte = 2;
             mivo_message_queue_put(static_cast<MivoMessageQueue*>(o), &byte, 0);
         },
         queue_free, 1, 0},
        {"queue get", queue_make, queue_subscribe,
         [](void* o) {
             uint8_t byte;
             mivo_message_queue_get(static_cast<MivoMessageQueue*>(o), &byte, 0);
         },
         queue_free, 0, 1},
        {"queue reset", queue_make, queue_subscribe,
         [](void* o) { mivo_message_queue_reset(static_cast<MivoMessageQueue*>(o)); }, queue_free,
         0, 1},
        {"flag set", flag_make, flag_subscribe,
         [](void* o) { mivo_event_flag_set(static_cast<MivoEventFlag*>(o), 0x1); }, flag_free, 1,
         0},
        {"flag clear of a set bit", flag_make, flag_subscribe,
         [](void* o) { mivo_event_flag_clear(static_cast<MivoEventFlag*>(o), 0x100); }, flag_free,
         0, 1},
        {"flag clear of a clear bit", flag_make, flag_subscribe,
         [](void* o) { mivo_event_flag_clear(static_cast<MivoEventFlag*>(o), 0x1); }, flag_free, 0,
         0},
        {"flag wait", flag_make, flag_subscribe,
         [](void* o) {
             mivo_event_flag_wait(static_cast<MivoEventFlag*>(o), 0x100, MivoFlagWaitAny, 0);
         },
         flag_free, 0, 1},
        {"stream send below trigger", stream_make, stream_subscribe,
         [](void* o) { mivo_stream_buffer_send(static_cast<MivoStreamBuffer*>(o), "abc", 3, 0); },
         stream_free, 0, 0},
        {"stream send to trigger", stream_make, stream_subscribe,
         [](void* o) { mivo_stream_buffer_send(static_cast<MivoStreamBuffer*>(o), "abcd", 4, 0); },
         stream_free, 1, 0},
        {"stream receive",
         []() -> void* {
             // Uses a trigger of 1 and two bytes stored in advance, so the receive has data to
             // take and frees room.
             MivoStreamBuffer* stream = mivo_stream_buffer_alloc(16, 1);
             mivo_stream_buffer_send(stream, "ab", 2, 0);
             return stream;
         },
         stream_subscribe,
         [](void* o) {
             char out[2];
             mivo_stream_buffer_receive(static_cast<MivoStreamBuffer*>(o), out, 2, 0);
         },
         stream_free, 0, 1},
    };

    // A loop takes one subscription per object: each direction in a run of its own.
    auto calls_for = [](const NotifyRow& row, MivoEventLoopEvent direction) {
        // A plain int is enough: operation and callbacks run on the one thread made below, and
        // run_in_thread returns after its body has finished.
        int calls = 0;
        mivo_test::run_in_thread([&] {
            void* object = row.make();
            MivoEventLoop* loop = mivo_event_loop_alloc();
            // The edge flag makes the loop report changes and not the state it finds. Without it,
            // the byte already in the prepared queue could count as an In event that the operation
            // did not cause.
            row.subscribe(
                loop, object,
                static_cast<MivoEventLoopEvent>(direction | MivoEventLoopEventFlagEdge),
                [](void*, void* c) { (*static_cast<int*>(c))++; }, &calls);
            // Runs before the loop does, on the same thread, so the notification has to stay
            // pending until run picks it up.
            row.operate(object);
            MivoEventLoopTimer* stop = mivo_event_loop_timer_alloc(
                loop, [](void* l) { mivo_event_loop_stop(static_cast<MivoEventLoop*>(l)); },
                MivoEventLoopTimerTypeOnce, loop);
            // Some rows expect no callback at all, so a one-shot timer ends the run after 5 ticks.
            // Until then the loop has time to deliver more calls than expected.
            mivo_event_loop_timer_start(stop, 5);
            mivo_event_loop_run(loop);
            mivo_event_loop_timer_free(stop);
            // The order matters: the timer goes before its loop, and the subscription ends before
            // the object is destroyed, since freeing an object that a loop still watches halts.
            mivo_event_loop_unsubscribe(loop, object);
            mivo_event_loop_free(loop);
            row.destroy(object);
            return 0;
        });
        return calls;
    };
    for(const NotifyRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(calls_for(row, MivoEventLoopEventIn), row.in_calls);
        EXPECT_EQ(calls_for(row, MivoEventLoopEventOut), row.out_calls);
    }
}

// A valid callback for rows whose fault lies elsewhere, so that they do not halt on a missing
// callback instead.
void nothing(void*) {}

struct HaltCase {
    const char* name;
    std::function<void()> action;
    // A regular expression that the child's error output must match, which is why the brackets in
    // the last row are escaped.
    const char* message;
};

// EXPECT_EXIT runs an action in a child process, so what a row leaves allocated, locked or masked
// does not reach the next one.
TEST_F(SyncTest, MisuseHalts) {
    const std::vector<HaltCase> cases = {
        {"semaphore 2 of 3", [] { mivo_semaphore_alloc(2, 3); }, "mivo_check failed"},
        {"semaphore max 0", [] { mivo_semaphore_alloc(0, 0); }, "mivo_check failed"},
        {"semaphore in interrupt",
         [] {
             HostKernelIsrScope isr(test_irq);
             mivo_semaphore_alloc(1, 0);
         },
         "mivo_check failed"},
        {"mutex of unknown type", [] { mivo_mutex_alloc(static_cast<MivoMutexType>(2)); },
         "Fatal Error"},
        {"mutex free null", [] { mivo_mutex_free(nullptr); }, "mivo_check failed"},
        {"event flag bit 24", [] { mivo_event_flag_set(mivo_event_flag_alloc(), 1U << 24); },
         "mivo_check failed"},
        {"event flag wait bit 24",
         [] { mivo_event_flag_wait(mivo_event_flag_alloc(), 1U << 24, MivoFlagWaitAny, 0); },
         "mivo_check failed"},
        {"api lock wait null", [] { api_lock_wait_unlock_and_free(nullptr); }, "mivo_check failed"},
        {"api lock free null", [] { api_lock_free(nullptr); }, "mivo_check failed"},
        {"api lock wait in interrupt",
         [] {
             // The lock is made before the interrupt scope opens, so it is the wait that halts and
             // not the allocation. The rows that free a queue or start a timer in an interrupt
             // prepare their object first for the same reason.
             MivoApiLock lock = api_lock_alloc_locked();
             HostKernelIsrScope isr(test_irq);
             api_lock_wait_unlock_and_free(lock);
         },
         "mivo_check failed"},
        {"queue of 0", [] { mivo_message_queue_alloc(0, 4); }, "mivo_check failed"},
        {"queue of size 0", [] { mivo_message_queue_alloc(4, 0); }, "mivo_check failed"},
        {"queue masked",
         [] {
             // Masked interrupts count as interrupt context for allocation too, and the halt comes
             // before the critical section is left.
             MIVO_CRITICAL_ENTER();
             mivo_message_queue_alloc(1, 1);
             MIVO_CRITICAL_EXIT();
         },
         "mivo_check failed"},
        {"stream of 0", [] { mivo_stream_buffer_alloc(0, 1); }, "mivo_check failed"},
        {"timer without callback", [] { mivo_timer_alloc(nullptr, MivoTimerTypeOnce, nullptr); },
         "mivo_check failed"},
        {"timer forever",
         [] {
             // The largest tick value, which stands for waiting forever elsewhere, is no period
             // for a timer and halts, as 0 does in the next row.
             mivo_timer_start(mivo_timer_alloc(nothing, MivoTimerTypeOnce, nullptr), 0xFFFFFFFF);
         },
         "mivo_check failed"},
        {"timer 0 ticks",
         [] { mivo_timer_start(mivo_timer_alloc(nothing, MivoTimerTypeOnce, nullptr), 0); },
         "mivo_check failed"},
        {"timer in interrupt",
         [] {
             HostKernelIsrScope isr(test_irq);
             mivo_timer_alloc(nothing, MivoTimerTypeOnce, nullptr);
         },
         "mivo_check failed"},
        {"mutex in interrupt",
         [] {
             HostKernelIsrScope isr(test_irq);
             mivo_mutex_alloc(MivoMutexTypeNormal);
         },
         "mivo_check failed"},
        {"event flag in interrupt",
         [] {
             HostKernelIsrScope isr(test_irq);
             mivo_event_flag_alloc();
         },
         "mivo_check failed"},
        {"queue in interrupt",
         [] {
             HostKernelIsrScope isr(test_irq);
             mivo_message_queue_alloc(1, 1);
         },
         "mivo_check failed"},
        {"queue freed in interrupt",
         [] {
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
             HostKernelIsrScope isr(test_irq);
             mivo_message_queue_free(queue);
         },
         "mivo_check failed"},
        {"timer started in interrupt",
         [] {
             MivoTimer* timer = mivo_timer_alloc(nothing, MivoTimerTypeOnce, nullptr);
             HostKernelIsrScope isr(test_irq);
             mivo_timer_start(timer, 1);
         },
         "mivo_check failed"},
        {"queue freed while a loop subscribes",
         [] {
             mivo_test::run_in_thread([] {
                 MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
                 MivoEventLoop* loop = mivo_event_loop_alloc();
                 mivo_event_loop_subscribe_message_queue(
                     loop, queue, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
                 // The subscription is still in place, so the loop would keep a pointer to a freed
                 // queue; the free halts instead. The semaphore row checks the same rule for
                 // another type.
                 mivo_message_queue_free(queue);
                 return 0;
             });
         },
         "mivo_check failed"},
        {"semaphore freed while a loop subscribes",
         [] {
             mivo_test::run_in_thread([] {
                 MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
                 MivoEventLoop* loop = mivo_event_loop_alloc();
                 mivo_event_loop_subscribe_semaphore(
                     loop, semaphore, MivoEventLoopEventIn, [](void*, void*) {}, nullptr);
                 mivo_semaphore_free(semaphore);
                 return 0;
             });
         },
         "mivo_check failed"},
        {"contract level of a bad event",
         [] {
             MivoSemaphore* semaphore = mivo_semaphore_alloc(1, 0);
             // The edge flag only modifies a direction. Given alone it names neither In nor Out,
             // so there is no level to return.
             mivo_semaphore_event_loop_contract.get_level(semaphore, MivoEventLoopEventFlagEdge);
         },
         "mivo_check failed"},
        {"timer flush from a timer callback",
         [] {
             // A flush waits for the timer task, and a callback runs in that very task, so it
             // would wait for itself. The halt names the task and the cause.
             mivo_timer_start(
                 mivo_timer_alloc([](void*) { mivo_timer_flush(); }, MivoTimerTypeOnce, nullptr),
                 1);
             // The halt comes from the timer task, so this thread has to keep the child alive
             // until the callback has run.
             for(;;)
                 mivo_delay_ms(10);
         },
         "\\[TimersSrv\\] Timer flush from a timer callback"},
    };
    for(const HaltCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.action(), testing::ExitedWithCode(halt_code), c.message);
    }
}

// A thread woken by an operation may free the object at once, while the
// operation has not returned yet. The kernel's wake hook holds the waker right
// after the wake until the woken thread has either freed the object or
// stopped to wait for the waker; a freed object is then poisoned, so an
// operation that still reads it afterwards crashes (AddressSanitizer reports
// the read by itself, the heap poisons free blocks).
struct Handoff {
    void* object = nullptr;
    size_t block_size = 0;
    // The hook serves wakes in the whole process, so it needs the waker's id to pick out the one
    // that counts. Atomics carry these fields between the waiter, the waker and the test thread.
    std::atomic<MivoThreadId> waker{nullptr};
    std::atomic<MivoThreadId> waiter{nullptr};
    std::atomic<bool> freed{false};
    // Set by the first wake the hook accepts. It keeps later wakes of the same operation from
    // being held, and shows at the end that the hook did take part.
    std::atomic<bool> held{false};
    std::atomic<bool> gave_up{false};
};

// Takes the size from the caller because the block is already freed and can no longer be asked for
// it. With AddressSanitizer the arguments go unused and the heap's own poisoning does the work.
void poison(void* object, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    MIVO_UNUSED(object);
    MIVO_UNUSED(size);
#else
    std::memset(object, 0xA5, size);
#endif
}

// Runs on the waking thread in the middle of its operation, so waiting here keeps that operation
// from going on.
void handoff_wake_hook(void* context) {
    Handoff* handoff = static_cast<Handoff*>(context);
    // The order of the tests matters: the exchange comes last, so a wake by another thread does
    // not use up the single hold.
    if(handoff == nullptr || mivo_thread_get_current_id() != handoff->waker.load() ||
       handoff->held.exchange(true))
        return;
    const bool settled = mivo_test::wait_until([handoff] {
        // The second condition prevents a deadlock: a woken thread that has to wait for the waker
        // would not free the object while the waker is held here.
        return handoff->freed.load() || host_kernel_task_is_waiting(handoff->waiter.load());
    });
    if(!settled)
        handoff->gave_up = true;
    // If the waiter has merely stopped to wait, the object is still in use and must be left as it
    // is.
    if(handoff->freed.load())
        poison(handoff->object, handoff->block_size);
}

// Wake is called while the other thread sleeps inside wait_and_free, and it must be the operation
// that ends that sleep. An empty wake marks the mutex row.
struct HandoffCase {
    const char* name;
    std::function<void*()> make;
    std::function<void(void*)> wait_and_free; // the woken thread
    std::function<void(void*)> wake;          // the waker
};

// Passes the address of the body, not a copy, so the caller must keep the std::function alive
// until it has joined the thread.
MivoThread* start_body(const char* name, std::function<void()>* body) {
    MivoThread* thread = mivo_thread_alloc_ex(
        name, 16384,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        body);
    mivo_thread_start(thread);
    return thread;
}

TEST_F(SyncTest, WokenThreadFreesTheObjectAtOnce) {
    auto semaphore = [](void* o) { return static_cast<MivoSemaphore*>(o); };
    auto mutex = [](void* o) { return static_cast<MivoMutex*>(o); };
    auto queue = [](void* o) { return static_cast<MivoMessageQueue*>(o); };
    auto stream = [](void* o) { return static_cast<MivoStreamBuffer*>(o); };
    // The single slot is taken, so the waiter's put has to sleep until the waker's get makes room.
    auto full_queue = []() -> void* {
        MivoMessageQueue* q = mivo_message_queue_alloc(1, sizeof(uint32_t));
        const uint32_t item = 7;
        mivo_message_queue_put(q, &item, 0);
        return q;
    };
    // All 4 bytes are taken, so a send of even one byte sleeps until the waker receives.
    auto full_stream = []() -> void* {
        MivoStreamBuffer* s = mivo_stream_buffer_alloc(4, 1);
        mivo_stream_buffer_send(s, "abcd", 4, 0);
        return s;
    };
    const uint32_t item = 1;
    const std::vector<HandoffCase> cases = {
        {"semaphore release", [] { return static_cast<void*>(mivo_semaphore_alloc(1, 0)); },
         [=](void* o) {
             EXPECT_EQ(mivo_semaphore_acquire(semaphore(o), MivoWaitForever), MivoStatusOk);
             mivo_semaphore_free(semaphore(o));
         },
         [=](void* o) { EXPECT_EQ(mivo_semaphore_release(semaphore(o)), MivoStatusOk); }},
        {"mutex release", [] { return static_cast<void*>(mivo_mutex_alloc(MivoMutexTypeNormal)); },
         [=](void* o) {
             EXPECT_EQ(mivo_mutex_acquire(mutex(o), MivoWaitForever), MivoStatusOk);
             // The woken thread now owns the mutex and gives it back before freeing it, while the
             // waker may still be inside its own release.
             EXPECT_EQ(mivo_mutex_release(mutex(o)), MivoStatusOk);
             mivo_mutex_free(mutex(o));
         },
         nullptr}, // the waker's part is below: it must hold the mutex first
        {"queue put",
         [] { return static_cast<void*>(mivo_message_queue_alloc(1, sizeof(uint32_t))); },
         [=](void* o) {
             uint32_t out = 0;
             EXPECT_EQ(mivo_message_queue_get(queue(o), &out, MivoWaitForever), MivoStatusOk);
             mivo_message_queue_free(queue(o));
         },
         [=](void* o) { EXPECT_EQ(mivo_message_queue_put(queue(o), &item, 0), MivoStatusOk); }},
        {"queue put with a wait",
         [] { return static_cast<void*>(mivo_message_queue_alloc(1, sizeof(uint32_t))); },
         [=](void* o) {
             uint32_t out = 0;
             EXPECT_EQ(mivo_message_queue_get(queue(o), &out, MivoWaitForever), MivoStatusOk);
             mivo_message_queue_free(queue(o));
         },
         [=](void* o) {
             // There is room, so this put need not wait, but it is allowed to. The rows with a
             // wait repeat an operation with a timeout, so that this form of the call is also held
             // right after its wake.
             EXPECT_EQ(mivo_message_queue_put(queue(o), &item, MivoWaitForever), MivoStatusOk);
         }},
        {"queue get", full_queue,
         [=](void* o) {
             EXPECT_EQ(mivo_message_queue_put(queue(o), &item, MivoWaitForever), MivoStatusOk);
             mivo_message_queue_free(queue(o));
         },
         [=](void* o) {
             uint32_t out = 0;
             EXPECT_EQ(mivo_message_queue_get(queue(o), &out, 0), MivoStatusOk);
         }},
        {"queue get with a wait", full_queue,
         [=](void* o) {
             EXPECT_EQ(mivo_message_queue_put(queue(o), &item, MivoWaitForever), MivoStatusOk);
             mivo_message_queue_free(queue(o));
         },
         [=](void* o) {
             uint32_t out = 0;
             EXPECT_EQ(mivo_message_queue_get(queue(o), &out, MivoWaitForever), MivoStatusOk);
         }},
        {"stream send", [] { return static_cast<void*>(mivo_stream_buffer_alloc(4, 1)); },
         [=](void* o) {
             char out[4];
             // Asks for 4 bytes but returns with 1, since the trigger level is 1 and the waker
             // sends a single byte.
             EXPECT_EQ(mivo_stream_buffer_receive(stream(o), out, sizeof(out), MivoWaitForever),
                       1u);
             mivo_stream_buffer_free(stream(o));
         },
         [=](void* o) { EXPECT_EQ(mivo_stream_buffer_send(stream(o), "x", 1, 0), 1u); }},
        {"stream send with a wait",
         [] { return static_cast<void*>(mivo_stream_buffer_alloc(4, 1)); },
         [=](void* o) {
             char out[4];
             EXPECT_EQ(mivo_stream_buffer_receive(stream(o), out, sizeof(out), MivoWaitForever),
                       1u);
             mivo_stream_buffer_free(stream(o));
         },
         [=](void* o) {
             EXPECT_EQ(mivo_stream_buffer_send(stream(o), "x", 1, MivoWaitForever), 1u);
         }},
        {"stream receive", full_stream,
         [=](void* o) {
             EXPECT_EQ(mivo_stream_buffer_send(stream(o), "e", 1, MivoWaitForever), 1u);
             mivo_stream_buffer_free(stream(o));
         },
         [=](void* o) {
             char out[4];
             // Takes all 4 stored bytes; the fifth, "e", enters the buffer only afterwards, so it
             // is not in this count.
             EXPECT_EQ(mivo_stream_buffer_receive(stream(o), out, sizeof(out), 0), 4u);
         }},
        {"stream receive with a wait", full_stream,
         [=](void* o) {
             EXPECT_EQ(mivo_stream_buffer_send(stream(o), "e", 1, MivoWaitForever), 1u);
             mivo_stream_buffer_free(stream(o));
         },
         [=](void* o) {
             char out[4];
             EXPECT_EQ(mivo_stream_buffer_receive(stream(o), out, sizeof(out), MivoWaitForever),
                       4u);
         }},
    };

    // Kept to the end: another thread may still be on its way into the hook.
    std::deque<Handoff> handoffs;
    for(const HandoffCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A deque grows at its end without moving its elements, so this reference and the pointer
        // given to the hook stay valid as later cases are added. The atomics in a Handoff could
        // not be moved anyway.
        Handoff& handoff = handoffs.emplace_back();
        // The free heap before and after make gives the size of the block, so nothing else should
        // allocate or free between the two readings.
        const size_t free_before = memmgr_get_free_heap();
        handoff.object = c.make();
        // The whole block but its header, as the heap took it.
        handoff.block_size = free_before - memmgr_get_free_heap() - 8;
        const bool is_mutex = c.wake == nullptr;
        std::atomic<bool> waker_holds{false};

        std::function<void()> waiter_body = [&] {
            // Published before the wait begins, because the waker looks for this id to learn
            // whether the thread is asleep.
            handoff.waiter = mivo_thread_get_current_id();
            if(is_mutex) {
                // Without this the waiter could take the free mutex first, and there would be no
                // wake to test.
                ASSERT_TRUE(mivo_test::wait_until([&] { return waker_holds.load(); }));
            }
            c.wait_and_free(handoff.object);
            // Set after the free has returned, so the hook does not poison a block that is still
            // being freed.
            handoff.freed = true;
        };
        std::function<void()> waker_body = [&] {
            // Stored before the hook is installed, or the hook would not recognise its own thread
            // and would let the wake pass.
            handoff.waker = mivo_thread_get_current_id();
            if(is_mutex) {
                // Done on this thread because only the owner can release a mutex, and the release
                // is the wake under test.
                ASSERT_EQ(mivo_mutex_acquire(static_cast<MivoMutex*>(handoff.object), 0),
                          MivoStatusOk);
            }
            waker_holds = true;
            // Wake only a waiter that really waits.
            ASSERT_TRUE(mivo_test::wait_until([&] {
                // The id is null until the waiter has started, so that is checked before the
                // kernel is asked about the task.
                const MivoThreadId waiter = handoff.waiter.load();
                return waiter != nullptr && host_kernel_task_is_waiting(waiter);
            }));
            // Installed as late as possible, once the waiter sleeps, so that an earlier wake made
            // by this thread is not the one held.
            host_kernel_set_wake_hook(handoff_wake_hook, &handoff);
            // The mutex row has no wake function, and calling an empty std::function would throw,
            // so its release is written out here.
            if(is_mutex)
                EXPECT_EQ(mivo_mutex_release(static_cast<MivoMutex*>(handoff.object)),
                          MivoStatusOk);
            else
                c.wake(handoff.object);
            // Removed on the waker's thread right after the operation, so the wakes that follow,
            // such as those of the joins, do not enter the hook with this record.
            host_kernel_set_wake_hook(nullptr, nullptr);
        };
        MivoThread* waiter = start_body("Waiter", &waiter_body);
        MivoThread* waker = start_body("Waker", &waker_body);
        // Both bodies refer to locals of this pass, so both threads must have ended before it
        // does.
        mivo_thread_join(waker);
        mivo_thread_join(waiter);
        mivo_thread_free(waker);
        mivo_thread_free(waiter);
        // Together these show that the case tested what it meant to: the wake went through the
        // hook, the hold ended because the waiter moved on and not by running out of time, and the
        // object was freed.
        EXPECT_TRUE(handoff.held.load());
        EXPECT_FALSE(handoff.gave_up.load());
        EXPECT_TRUE(handoff.freed.load());
    }
}

} // namespace
