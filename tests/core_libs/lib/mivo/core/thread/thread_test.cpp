/*
 * Tests the Mivo thread API on a hosted FreeRTOS kernel, from the life cycle of a thread to its
 * app id, output, flags, heap balance and signals. A typical test allocates a thread, installs
 * callbacks while it is stopped, starts it, joins it and compares what the callbacks left in an
 * object on the test's stack, which must therefore outlive the thread. Tests on the clock fixture
 * let the tasks settle into their waits and then move the tick by hand, so waits can be checked to
 * the tick. Cases that need a core not yet started, or that must halt, run in a death-test child
 * process and are judged by its exit code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <task.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "mivo_core_test.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_memory.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int halt_code = MIVO_HOST_HALT_EXIT_CODE;

// One call of the state callback. The task name is copied into a string, so the record stays valid
// after that task has been deleted.
struct StateRecord {
    MivoThreadState state;
    std::string where; // name of the task the callback ran in
};

// Passed as the callback context. The callbacks of one thread run in three different tasks
// (starter, thread, scrubber), so the mutex guards the records. The hook has no lock and must be
// set before the thread starts.
struct StateLog {
    std::mutex mutex;
    std::vector<StateRecord> records;
    std::function<void(MivoThreadState)> hook;
};

// Adds one record under the lock and calls the hook only after releasing it, so a hook that sleeps
// does not hold up another task that wants to log.
void record_state(MivoThread*, MivoThreadState state, void* context) {
    StateLog* log = static_cast<StateLog*>(context);
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    const char* name = task ? pcTaskGetName(task) : "";
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        // A std::string must not be built from a null pointer, so a missing name becomes an empty
        // one.
        log->records.push_back({state, name ? name : ""});
    }
    if(log->hook)
        log->hook(state);
}

// The context pointer itself carries the number: a context of 42 cast to a pointer comes back as
// return code 42, and a null context as 0.
int32_t return_value(void* context) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(context));
}

class ThreadTest : public mivo_test::CoreTest {};
// Tests on this fixture move time themselves with host_kernel_clock_advance; those on ThreadTest
// rely on delays that end on their own.
class ThreadClockTest : public mivo_test::CoreClockTest {};

TEST_F(ThreadTest, StatesRunWhereTheyHappen) {
    StateLog log;
    MivoThread* thread =
        mivo_thread_alloc_ex("Worker", 4096, return_value, reinterpret_cast<void*>(42));
    // Callback and context are set before the start, because the first state, Starting, is already
    // reported from inside mivo_thread_start.
    mivo_thread_set_state_callback(thread, record_state);
    mivo_thread_set_state_context(thread, &log);
    EXPECT_EQ(mivo_thread_get_state(thread), MivoThreadStateStopped);

    mivo_thread_start(thread);
    mivo_thread_join(thread);

    // Join returns after the Stopped callback, so the log is complete and can be read without its
    // lock. The assert ends the test here on a short log, before the indexing below could run past
    // its end.
    ASSERT_EQ(log.records.size(), 4u);
    EXPECT_EQ(log.records[0].state, MivoThreadStateStarting);
    EXPECT_NE(log.records[0].where, "Worker"); // the starter
    EXPECT_EQ(log.records[1].state, MivoThreadStateRunning);
    EXPECT_EQ(log.records[1].where, "Worker");
    EXPECT_EQ(log.records[2].state, MivoThreadStateStopping);
    EXPECT_EQ(log.records[2].where, "Worker");
    EXPECT_EQ(log.records[3].state, MivoThreadStateStopped);
    EXPECT_EQ(log.records[3].where, "Init"); // the scrubber
    EXPECT_EQ(mivo_thread_get_return_code(thread), 42);
    mivo_thread_free(thread);
}

// A joiner may free or restart the thread as soon as join returns, so join
// must wait for the Stopped callback the scrubber runs.
TEST_F(ThreadTest, JoinWaitsForStoppedCallbackAndTheObjectRestarts) {
    StateLog log;
    std::atomic<bool> stopped_callback_done{false};
    log.hook = [&](MivoThreadState state) {
        if(state != MivoThreadStateStopped)
            return;
        // Holds the callback open for a while: a join that did not wait for it would return during
        // these 30 ms and find the flag still false.
        mivo_delay_ms(30);
        stopped_callback_done = true;
    };
    MivoThread* thread =
        mivo_thread_alloc_ex("Worker", 4096, return_value, reinterpret_cast<void*>(1));
    mivo_thread_set_state_callback(thread, record_state);
    mivo_thread_set_state_context(thread, &log);

    // The same object is started three times without a new allocation, which works only if each
    // join leaves it fully stopped.
    for(int round = 0; round < 3; round++) {
        // Cleared in each round, or the flag from the round before would hide a join that returned
        // too early.
        stopped_callback_done = false;
        // The round number becomes the return code (0, 1, 2), so a code left over from an earlier
        // run would show.
        mivo_thread_set_context(thread, reinterpret_cast<void*>(static_cast<intptr_t>(round)));
        mivo_thread_start(thread);
        EXPECT_TRUE(mivo_thread_join(thread));
        EXPECT_TRUE(stopped_callback_done.load()) << "round " << round;
        EXPECT_EQ(mivo_thread_get_return_code(thread), round);
    }
    // Three rounds of four states each: Starting, Running, Stopping and Stopped.
    EXPECT_EQ(log.records.size(), 12u);
    mivo_thread_free(thread);
}

// Threads that nobody joins free themselves in their Stopped callback; the
// scrubber must not touch the object once that callback has returned. The
// freed object's memory is taken again at once and must stay as written.
TEST_F(ThreadTest, ThreadFreedInItsStoppedCallbackIsNotWrittenAfterwards) {
    constexpr size_t block_size = 256;
    // Shared by the callback and the test without a lock: the callback fills it and then releases
    // the semaphore, and the test reads it only after acquiring that semaphore.
    struct Reuse {
        std::vector<uint8_t*> blocks;
        bool object_reused = false;
        MivoSemaphore* done;
        static void on_state(MivoThread* thread, MivoThreadState state, void* context) {
            if(state != MivoThreadStateStopped)
                return;
            Reuse* reuse = static_cast<Reuse*>(context);
            // The address is kept as a plain number to compare with; the object is not reached
            // through it after the free below.
            uint8_t* object = reinterpret_cast<uint8_t*>(thread);
            mivo_thread_free(thread);
            // First fit: keep taking blocks until one starts where the
            // object was, then cover what follows it.
            int after = -1;
            // While searching, after is -1 and the loop can run to 4000 blocks. The match sets it
            // to 8 and the same pass lowers it to 7, so seven more blocks follow before it reaches
            // 0: eight blocks, or 2048 bytes, counting the one at the object's address.
            for(int i = 0; i < 4000 && after != 0; i++) {
                uint8_t* block = static_cast<uint8_t*>(memmgr_malloc(block_size));
                // Fills the whole block with one known byte, so a late write of any other value
                // into the old object shows up in the check at the end.
                std::memset(block, 0xA5, block_size);
                reuse->blocks.push_back(block);
                if(block == object) {
                    reuse->object_reused = true;
                    after = 8;
                }
                if(after > 0)
                    after--;
            }
            // Must come last, since the test goes on to read the blocks as soon as it holds the
            // semaphore.
            mivo_semaphore_release(reuse->done);
        }
    };
    Reuse reuse;
    reuse.done = mivo_semaphore_alloc(1, 0);
    MivoThread* thread = mivo_thread_alloc_ex("SelfFree", 4096, return_value, nullptr);
    mivo_thread_set_state_callback(thread, Reuse::on_state);
    mivo_thread_set_state_context(thread, &reuse);
    mivo_thread_start(thread);
    // A join is not possible here, because the callback frees the object. The wait has a limit, so
    // a callback that never comes fails the test instead of hanging it.
    ASSERT_EQ(mivo_semaphore_acquire(reuse.done, 1000), MivoStatusOk);
    mivo_delay_ms(20); // the scrubber's next steps, if any
    // If no block landed on the old object, the byte check below would pass without having looked
    // at the right memory.
    EXPECT_TRUE(reuse.object_reused);
    for(uint8_t* block : reuse.blocks) {
        for(size_t i = 0; i < block_size; i++)
            ASSERT_EQ(block[i], 0xA5) << "byte " << i;
    }
    // The blocks are given back only after the check, because the heap may write into memory that
    // is free.
    for(uint8_t* block : reuse.blocks)
        memmgr_free(block);
    mivo_semaphore_free(reuse.done);
}

// A thread that ends at once can be scrubbed, and freed by its Stopped
// callback, while its starter is still inside mivo_thread_start: the start
// must be done with the task first. Sharing one core with the new tasks makes
// them run before the starter returns; the freed object is written over, so
// a late write by the starter meets a broken task block (a halt).
TEST_F(ThreadTest, AThreadThatEndsAtOnceIsScrubbedOnlyOnceItsStartReturned) {
    // Kept so that the last step can restore it; otherwise the tests that follow in this process
    // would stay on one core.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the core the runner is on at this moment. A pid of 0 in the calls around it means the
    // calling thread, and on Linux the threads it creates inherit its mask.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    struct Overwrite {
        MivoSemaphore* done;
        static void on_state(MivoThread* thread, MivoThreadState state, void* context) {
            if(state != MivoThreadStateStopped)
                return;
            mivo_thread_free(thread);
            // First fit: the same size lands where the object was.
            void* block = memmgr_malloc(sizeof(StaticTask_t));
            std::memset(block, 0xA5, sizeof(StaticTask_t));
            // Returned in every round, so 300 rounds do not use up the heap and the next thread
            // can be placed in the same memory.
            memmgr_free(block);
            mivo_semaphore_release(static_cast<Overwrite*>(context)->done);
        }
    };
    // One semaphore serves all rounds: each round waits for its release before the next thread is
    // made, so the count never has to go above 1.
    Overwrite overwrite{mivo_semaphore_alloc(1, 0)};
    // Whether the thread ends inside its own start depends on scheduling, so a single round could
    // miss it.
    for(int i = 0; i < 300; i++) {
        MivoThread* thread = mivo_thread_alloc_ex("Brief", 4096, return_value, nullptr);
        mivo_thread_set_state_callback(thread, Overwrite::on_state);
        mivo_thread_set_state_context(thread, &overwrite);
        mivo_thread_start(thread);
        // From here on the thread pointer is dead, as the callback has freed the object. The wait
        // takes the place of a join.
        ASSERT_EQ(mivo_semaphore_acquire(overwrite.done, 60000), MivoStatusOk) << i;
    }
    mivo_semaphore_free(overwrite.done);
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

// A new thread takes the app id of the MivoThread that creates it. With a creator of another kind
// it gets "unknown", while asking for the id of such a task directly gives "system".
TEST_F(ThreadTest, AppIdInheritance) {
    // Allocated before the scheduler started.
    EXPECT_STREQ(mivo_thread_get_appid(xTaskGetHandle("Init")), "driver");
    std::string parent_seen;
    std::string runner_seen;
    // The body runs in the new thread and writes the id it sees through the pointer. The string
    // and the probe belong to the creator, which must join before it leaves their scope.
    struct Probe {
        std::string* out;
        static int32_t body(void* context) {
            *static_cast<Probe*>(context)->out =
                mivo_thread_get_appid(mivo_thread_get_current_id());
            return 0;
        }
    };
    // Created by the test runner, a task that is not a MivoThread.
    Probe runner_probe{&runner_seen};
    MivoThread* plain = mivo_thread_alloc_ex("Plain", 4096, Probe::body, &runner_probe);
    mivo_thread_start(plain);
    mivo_thread_join(plain);
    mivo_thread_free(plain);
    EXPECT_EQ(runner_seen, "unknown");

    MivoThread* parent = mivo_thread_alloc_ex(
        "Parent", 8192,
        [](void* context) -> int32_t {
            // The child is allocated inside Parent, so Parent is its creator and the child should
            // see "gui". The result goes straight into the string that the test passed to Parent.
            Probe probe{static_cast<std::string*>(context)};
            MivoThread* child = mivo_thread_alloc_ex("Child", 4096, Probe::body, &probe);
            mivo_thread_start(child);
            mivo_thread_join(child);
            mivo_thread_free(child);
            return 0;
        },
        &parent_seen);
    // Set before the start, so the id is in place by the time Parent allocates its child.
    mivo_thread_set_appid(parent, "gui");
    mivo_thread_start(parent);
    mivo_thread_join(parent);
    mivo_thread_free(parent);
    EXPECT_EQ(parent_seen, "gui");

    EXPECT_STREQ(mivo_thread_get_appid(nullptr), "system");
    EXPECT_STREQ(mivo_thread_get_appid(xTaskGetIdleTaskHandle()), "system");
    EXPECT_STREQ(mivo_thread_get_appid(xTaskGetCurrentTaskHandle()), "system");
    {
        // Inside an interrupt the queries give fixed answers (system, null and 0) even for a valid
        // handle. The same handle gives its real name and stack space again once the scope has
        // ended.
        HostKernelIsrScope isr(16 + 61);
        EXPECT_STREQ(mivo_thread_get_appid(xTaskGetHandle("Init")), "system");
        EXPECT_EQ(mivo_thread_get_name(xTaskGetHandle("Init")), nullptr);
        EXPECT_EQ(mivo_thread_get_stack_space(xTaskGetHandle("Init")), 0u);
    }
    EXPECT_STREQ(mivo_thread_get_name(xTaskGetHandle("Init")), "Init");
    EXPECT_EQ(mivo_thread_get_name(nullptr), nullptr);
    EXPECT_GT(mivo_thread_get_stack_space(xTaskGetHandle("Init")), 0u);
}

// Keeps each write as its own element, so the tests can check how the output was cut into calls
// and not just the joined text.
struct Sink {
    std::mutex mutex;
    std::vector<std::string> calls;
    static void write(const char* data, size_t size, void* context) {
        Sink* sink = static_cast<Sink*>(context);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->calls.emplace_back(data, size);
    }
};

TEST_F(ThreadTest, StdoutIsLineBuffered) {
    Sink sink;
    // The stdout functions need a MivoThread as the caller; from the test runner they halt, as
    // MisuseHalts checks.
    mivo_test::run_in_thread([&] {
        mivo_thread_set_stdout_callback(Sink::write, &sink);
        mivo_thread_stdout_write("abc", 3);
        EXPECT_TRUE(sink.calls.empty());
        mivo_thread_stdout_write("\n", 1);
        // The newline sends the pending text first and then itself, so two calls arrive instead of
        // one joined line.
        EXPECT_THAT(sink.calls, ElementsAre("abc", "\n"));

        // A block that ends a line goes out whole, after what was pending.
        sink.calls.clear();
        mivo_thread_stdout_write("p", 1);
        mivo_thread_stdout_write("q\nr\n", 4);
        EXPECT_THAT(sink.calls, ElementsAre("p", "q\nr\n"));

        sink.calls.clear();
        // This block does not end in a newline, so it is cut: each full line goes out as its own
        // call and the rest, "z", stays pending until the flush.
        mivo_thread_stdout_write("x\ny\nz", 5);
        EXPECT_THAT(sink.calls, ElementsAre("x\n", "y\n"));
        mivo_thread_stdout_flush();
        EXPECT_THAT(sink.calls, ElementsAre("x\n", "y\n", "z"));

        sink.calls.clear();
        mivo_thread_stdout_write("pending", 7);
        EXPECT_EQ(mivo_thread_stdout_write(nullptr, 0), 0u); // flushes
        EXPECT_THAT(sink.calls, ElementsAre("pending"));

        // Installing a new sink first flushes into the old one.
        sink.calls.clear();
        mivo_thread_stdout_write("old", 3);
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        EXPECT_THAT(sink.calls, ElementsAre("old"));
        return 0;
    });
}

TEST_F(ThreadTest, UnflushedOutputIsSentBeforeStopping) {
    Sink sink;
    StateLog log;
    std::vector<std::string> seen_at_stopping;
    // Copies the calls as they stand when Stopping is reported. That callback runs in the printing
    // thread itself, so nothing is writing to the sink during the copy. Looking only after the
    // join would not show which of the two came first.
    log.hook = [&](MivoThreadState state) {
        if(state == MivoThreadStateStopping)
            seen_at_stopping = sink.calls;
    };
    MivoThread* thread = mivo_thread_alloc_ex(
        "Printer", 4096,
        [](void* context) -> int32_t {
            mivo_thread_set_stdout_callback(Sink::write, context);
            mivo_thread_stdout_write("tail", 4);
            return 0;
        },
        &sink);
    mivo_thread_set_state_callback(thread, record_state);
    mivo_thread_set_state_context(thread, &log);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    EXPECT_THAT(seen_at_stopping, ElementsAre("tail"));
}

TEST_F(ThreadTest, StdoutWithoutCallbackGoesToTheLog) {
    // Must exist before the thread writes. The exact comparison below also shows that the text
    // reaches the log with no prefix or level added.
    mivo_test::LogCapture capture;
    mivo_test::run_in_thread([] {
        mivo_thread_stdout_write("to the log\n", 11);
        return 0;
    });
    EXPECT_EQ(capture.text(), "to the log\n");
}

TEST_F(ThreadTest, StdinReadAsksTheCallback) {
    // Hands out at most three bytes and notes what it was asked for, to show that size and timeout
    // reach the callback unchanged.
    struct Source {
        size_t asked = 0;
        MivoWait timeout = 0;
        static size_t read(char* buffer, size_t size, MivoWait timeout, void* context) {
            Source* source = static_cast<Source*>(context);
            source->asked = size;
            source->timeout = timeout;
            // Never copies more than the caller's buffer holds: a size of 2 gives 2 bytes, a size
            // of 8 gives 3.
            const size_t n = size < 3 ? size : 3;
            std::memcpy(buffer, "xyz", n);
            return n;
        }
    } source;
    mivo_test::run_in_thread([&] {
        char buffer[8] = {};
        EXPECT_EQ(mivo_thread_stdin_read(buffer, sizeof(buffer), 0), 0u); // no callback yet
        mivo_thread_set_stdin_callback(Source::read, &source);
        // Asks for 8 bytes and gets 3: a short read is returned as it is, without a second call to
        // fill the buffer.
        EXPECT_EQ(mivo_thread_stdin_read(buffer, sizeof(buffer), 77), 3u);
        EXPECT_EQ(std::string(buffer, 3), "xyz");
        EXPECT_EQ(source.asked, sizeof(buffer));
        EXPECT_EQ(source.timeout, 77u);
        return 0;
    });
}

// Sets the two bits of a WaitAll one at a time. The first must wake the thread without ending its
// wait, the second must end it.
TEST_F(ThreadClockTest, FlagsWaitAllAcrossTwoSets) {
    std::atomic<uint32_t> result{0};
    std::atomic<uint32_t> elapsed{0};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Waiter", 4096,
        [](void* context) -> int32_t {
            auto* out =
                static_cast<std::pair<std::atomic<uint32_t>*, std::atomic<uint32_t>*>*>(context);
            // Measured in ticks inside the waiter, so the test can tell a wait ended by the flags
            // from one that ran into its limit of 1000.
            const uint32_t start = mivo_get_tick();
            out->first->store(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 1000));
            out->second->store(mivo_get_tick() - start);
            return 0;
        },
        nullptr);
    std::pair<std::atomic<uint32_t>*, std::atomic<uint32_t>*> out{&result, &elapsed};
    // The context is set after the allocation and before the start, because the thread reads it as
    // soon as it runs. The pair stays alive until the join below.
    mivo_thread_set_context(thread, &out);
    mivo_thread_start(thread);
    MivoThreadId waiter = mivo_thread_get_id(thread);

    // The clock stands still, so the waiter is in its wait once it settles.
    host_kernel_settle();
    ASSERT_TRUE(host_kernel_task_is_waiting(waiter));
    // The call returns the flags as they stand after the set. 0x1 is still there because a WaitAll
    // for 0x3 takes nothing until both bits are present.
    EXPECT_EQ(mivo_thread_flags_set(waiter, 0x1), 0x1u);
    host_kernel_settle();
    // One bit is not enough: the waiter went back to its wait.
    EXPECT_TRUE(host_kernel_task_is_waiting(waiter));
    // A thread blocked in a wait still counts as Running; the state follows the life cycle, not
    // the scheduler.
    EXPECT_EQ(mivo_thread_get_state(thread), MivoThreadStateRunning);
    EXPECT_EQ(result.load(), 0u);
    mivo_thread_flags_set(waiter, 0x2);
    mivo_test::join(thread);
    mivo_thread_free(thread);

    EXPECT_EQ(result.load(), 0x3u);
    EXPECT_LT(elapsed.load(), 1000u);
}

TEST_F(ThreadTest, FlagsErrors) {
    EXPECT_EQ(mivo_thread_flags_set(nullptr, 1), (uint32_t)MivoFlagErrorParameter);
    EXPECT_EQ(mivo_thread_flags_set(xTaskGetHandle("Init"), 0x80000000U),
              (uint32_t)MivoFlagErrorParameter);
    mivo_test::run_in_thread([] {
        EXPECT_EQ(mivo_thread_flags_wait(0x80000001U, MivoFlagWaitAny, 0),
                  (uint32_t)MivoFlagErrorParameter);
        // With a timeout of 0 an unmet wait reports a resource error; a timeout error needs a wait
        // that really ran out, like the 5 ticks below.
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorResource);
        // A bit that is not asked for does not satisfy the wait.
        mivo_thread_flags_set(mivo_thread_get_current_id(), 0x4);
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorResource);
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 5), (uint32_t)MivoFlagErrorTimeout);
        // The result may hold other bits; only the asked ones are cleared.
        mivo_thread_flags_set(mivo_thread_get_current_id(), 0x1);
        // 0x4 from above and 0x1 are both set, so the result is 0x5, but only the requested 0x1 is
        // cleared. The next wait therefore still finds 0x4.
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), 0x5u);
        EXPECT_EQ(mivo_thread_flags_wait(0x4, MivoFlagWaitAny, 0), 0x4u);
        return 0;
    });
    // Opened last, because it stays in force until the test ends. In an interrupt the wait returns
    // an error, whereas a delay or a yield there halts.
    HostKernelIsrScope isr(16 + 61);
    EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorISR);
}

// A wait that fails gives nothing back, but must not take bits away either.
TEST_F(ThreadTest, FlagsFailedWaitKeepsItsBits) {
    mivo_test::run_in_thread([] {
        const MivoThreadId self = mivo_thread_get_current_id();
        mivo_thread_flags_set(self, 0x1);
        // Only 0x1 of the requested 0x3 is set, so the wait runs out. The next wait gets 0x1 at
        // once, which shows that the failed one left it in place.
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 5), (uint32_t)MivoFlagErrorTimeout);
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), 0x1u);

        mivo_thread_flags_set(self, 0x8);
        EXPECT_EQ(mivo_thread_flags_wait(0x8, MivoFlagWaitAny | MivoFlagNoClear, 0), 0x8u);
        // Still set after a NoClear wait, and seen by the next one at once.
        EXPECT_EQ(mivo_thread_flags_wait(0x8, MivoFlagWaitAny, 0), 0x8u);
        // NoClear left 0x8 set and the plain wait after it took it, so this third wait finds
        // nothing.
        EXPECT_EQ(mivo_thread_flags_wait(0x8, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorResource);
        return 0;
    });
}

TEST_F(ThreadClockTest, FlagsTimeoutIsExact) {
    std::atomic<uint32_t> result{0};
    std::atomic<bool> done{false};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Waiter", 4096,
        [](void* context) -> int32_t {
            auto* pair =
                static_cast<std::pair<std::atomic<uint32_t>*, std::atomic<bool>*>*>(context);
            pair->first->store(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 10));
            pair->second->store(true);
            return 0;
        },
        nullptr);
    std::pair<std::atomic<uint32_t>*, std::atomic<bool>*> context{&result, &done};
    mivo_thread_set_context(thread, &context);
    mivo_thread_start(thread);
    host_kernel_settle();
    // A bit nobody waits for wakes the thread but does not end the wait.
    mivo_thread_flags_set(mivo_thread_get_id(thread), 0x2);
    // Nine ticks must leave the wait running and the tenth must end it, so a wait that is one tick
    // short or long fails on one side or the other.
    host_kernel_clock_advance(9);
    EXPECT_FALSE(done.load());
    host_kernel_clock_advance(1);
    // Read without another settle, so the test relies on the advance returning only after the
    // woken thread has run.
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), (uint32_t)MivoFlagErrorTimeout);
    mivo_test::join(thread);
    mivo_thread_free(thread);
}

// An unsatisfying notification must not turn "forever" into a finite wait.
TEST_F(ThreadClockTest, FlagsWaitForeverStaysForever) {
    std::atomic<uint32_t> result{0};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Waiter", 4096,
        [](void* context) -> int32_t {
            static_cast<std::atomic<uint32_t>*>(context)->store(
                mivo_thread_flags_wait(0x1, MivoFlagWaitAny, MivoWaitForever));
            return 0;
        },
        &result);
    mivo_thread_start(thread);
    host_kernel_settle();
    mivo_thread_flags_set(mivo_thread_get_id(thread), 0x2);
    // Far longer than any leftover finite timeout would be likely to last, and it costs no real
    // waiting since the tick is moved by hand.
    host_kernel_clock_advance(100000);
    EXPECT_EQ(mivo_thread_get_state(thread), MivoThreadStateRunning);
    EXPECT_EQ(result.load(), 0u);
    mivo_thread_flags_set(mivo_thread_get_id(thread), 0x1);
    mivo_test::join(thread);
    // The earlier 0x2 did not end the wait but was kept, so it is returned together with the 0x1
    // that did.
    EXPECT_EQ(result.load(), 0x3u);
    mivo_thread_free(thread);
}

TEST_F(ThreadClockTest, DelayMsWaitsOneTickMore) {
    std::atomic<bool> done{false};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Sleeper", 4096,
        [](void* context) -> int32_t {
            mivo_delay_ms(1);
            static_cast<std::atomic<bool>*>(context)->store(true);
            return 0;
        },
        &done);
    mivo_thread_start(thread);
    host_kernel_settle();
    // One tick is not enough for a delay of 1 ms: the call can fall just before a tick, and that
    // first tick would then end the delay early. So it takes two.
    host_kernel_clock_advance(1);
    EXPECT_FALSE(done.load());
    host_kernel_clock_advance(1);
    EXPECT_TRUE(done.load());
    mivo_test::join(thread);
    mivo_thread_free(thread);
}

// The 64-bit tick goes on where the 32-bit one starts again at 0.
class Tick64Test : public mivo_test::CoreClockTest {
  protected:
    // Sixteen ticks below the wrap: 0xFFFFFFF0 + 0x10 is 2^32, where the 32-bit tick becomes 0.
    uint32_t start_tick() const override {
        return 0xFFFFFFF0U;
    }
};

TEST_F(Tick64Test, CountsOnAcrossTheWrapOfTheTick) {
    const uint64_t before = mivo_get_tick64();
    // Two separate reads can be compared because the clock stands still between them.
    EXPECT_EQ(static_cast<uint32_t>(before), mivo_get_tick());
    // 0x20 ticks cross the wrap: the first 16 bring the 32-bit tick to 0 and the other 16 to 0x10.
    // The 64-bit tick carries into its upper half instead and goes on from 0xFFFFFFF0 to
    // 0x100000010 in its low digits.
    host_kernel_clock_advance(0x20);
    EXPECT_EQ(mivo_get_tick(), 0x10U);
    EXPECT_EQ(mivo_get_tick64(), before + 0x20);
    EXPECT_EQ(static_cast<uint32_t>(mivo_get_tick64()), 0x10U);
}

// Before the scheduler runs, a delay spins on the cycle counter. A death
// test gives a fresh process in which the core has not started.
TEST(ThreadBeforeScheduler, DelayMsSpins) {
    // The child reports through its exit code, since a failed expectation inside it would not
    // reach the parent. 10 ms must add exactly 10000 us to the host's delay total, and a delay of
    // 0 must add nothing.
    EXPECT_EXIT(
        {
            const uint64_t before = mivo_hal_cortex_host_delay_total_us();
            mivo_delay_ms(10);
            const uint64_t spun = mivo_hal_cortex_host_delay_total_us() - before;
            mivo_delay_ms(0);
            const bool nothing_for_zero = mivo_hal_cortex_host_delay_total_us() - before == spun;
            _exit(spun == 10000 && nothing_for_zero && !mivo_kernel_is_running() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Before the scheduler a critical section disables interrupts, and the
// masked state does not count yet.
TEST(ThreadBeforeScheduler, CriticalSectionsNest) {
    // The sections are left in the reverse order of entry, each with the info its own entry
    // returned. The masked state is read while both are open, where it would be true if it counted
    // already.
    EXPECT_EXIT(
        {
            const __MivoCriticalInfo outer = __mivo_critical_enter();
            const __MivoCriticalInfo inner = __mivo_critical_enter();
            const bool seen_masked = mivo_kernel_is_irq_or_masked();
            __mivo_critical_exit(inner);
            __mivo_critical_exit(outer);
            const bool ok = !outer.from_isr && !outer.kernel_running && !seen_masked;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ThreadTest, CriticalSectionsInEveryContext) {
    {
        // Masks on construction and unmasks at the closing brace, so the checks in this block run
        // inside the outer section.
        mivo::CriticalSection outer;
        EXPECT_TRUE(mivo_kernel_is_irq_or_masked());
        // Entering while masked is treated like an interrupt, so from_isr is true although a task
        // is running. Its exit must leave the mask alone, or the rest of the outer section would
        // run unprotected; the check after it covers that.
        const __MivoCriticalInfo nested = __mivo_critical_enter();
        EXPECT_TRUE(nested.from_isr); // already masked
        __mivo_critical_exit(nested);
        EXPECT_TRUE(mivo_kernel_is_irq_or_masked());
    }
    EXPECT_FALSE(mivo_kernel_is_irq_or_masked());
    {
        HostKernelIsrScope isr(16 + 61);
        const __MivoCriticalInfo info = __mivo_critical_enter();
        EXPECT_TRUE(info.from_isr);
        EXPECT_TRUE(info.kernel_running);
        __mivo_critical_exit(info);
    }
    EXPECT_FALSE(mivo_kernel_is_irq_or_masked());
}

TEST_F(ThreadTest, StackSizeLimits) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_stack_size(thread, MIVO_THREAD_STACK_SIZE_MAX);
    // 262140 is 65535 * 4, four bytes below the 262144 that halts in MisuseHalts. The thread is
    // never started, so it can be freed directly.
    EXPECT_EQ(mivo_thread_get_stack_size(thread), 262140u);
    mivo_thread_free(thread);
}

// A traced thread reports what it still holds when it ends.
TEST_F(ThreadTest, HeapTraceReportsTheBalance) {
    mivo_test::LogCapture capture;
    // Static, so the lambda can use it without a capture; a lambda with captures does not convert
    // to the plain function pointer the thread takes.
    static void* kept = nullptr;
    MivoThread* leaky = mivo_thread_alloc_ex(
        "Leaky", 4096,
        [](void*) -> int32_t {
            kept = pvPortMalloc(1); // a 16-byte block
            // Allocated and freed within the thread, so it adds nothing to the balance; only the
            // kept block remains.
            vPortFree(pvPortMalloc(100));
            return 0;
        },
        nullptr);
    mivo_thread_enable_heap_trace(leaky);
    mivo_thread_start(leaky);
    mivo_thread_join(leaky);
    // The balance stays readable after the join, until the thread object is freed.
    EXPECT_EQ(mivo_thread_get_heap_size(leaky), 16u);
    EXPECT_THAT(capture.text(),
                HasSubstr("[E][MivoThread] \033[0mLeaky allocation balance: 16\r\n"));
    // Freed by the test runner after the thread has ended, so it no longer changes the balance
    // already reported.
    vPortFree(kept);

    // Without this the text of the first thread would still be in the capture when the second one
    // is checked.
    capture.clear();
    MivoThread* tidy = mivo_thread_alloc_ex(
        nullptr, 4096,
        [](void*) -> int32_t {
            vPortFree(pvPortMalloc(100));
            return 0;
        },
        nullptr);
    mivo_thread_enable_heap_trace(tidy);
    mivo_thread_start(tidy);
    mivo_thread_join(tidy);
    EXPECT_EQ(mivo_thread_get_heap_size(tidy), 0u);
    EXPECT_THAT(capture.text(),
                HasSubstr("[I][MivoThread] \033[0mThread allocation balance: 0\r\n"));
    mivo_thread_free(leaky);
    mivo_thread_free(tidy);
}

// The HAL's heap-track mode decides whether new threads trace.
TEST_F(ThreadTest, HeapTraceModes) {
    // Tracing is not asked for directly: a traced child logs a balance line when it ends, so
    // finding that line in the capture shows whether it was traced.
    struct Probe {
        static int32_t body(void* context) {
            // Whether a child made here traces, seen through its report.
            MivoThread* child = mivo_thread_alloc_ex(
                "Child", 4096, [](void*) -> int32_t { return 0; }, nullptr);
            mivo_thread_start(child);
            mivo_thread_join(child);
            mivo_thread_free(child);
            return 0;
        }
    };
    const std::pair<MivoHalMemoryHeapTrackMode, bool> rows[] = {
        {MivoHalMemoryHeapTrackModeNone, false},
        {MivoHalMemoryHeapTrackModeMain, false},
        {MivoHalMemoryHeapTrackModeAll, true},
    };
    for(const auto& [mode, traced] : rows) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Set before Parent is allocated, so Parent and the child it makes are both created under
        // the mode being tested.
        mivo_hal_memory_host_set_heap_track_mode(mode);
        // A fresh capture for each row, so a line from an earlier mode cannot be taken for this
        // one.
        mivo_test::LogCapture capture;
        MivoThread* thread = mivo_thread_alloc_ex("Parent", 8192, Probe::body, nullptr);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        EXPECT_EQ(capture.text().find("Child allocation balance") != std::string::npos, traced);
    }

    // Tree: a child copies its creator's setting.
    mivo_hal_memory_host_set_heap_track_mode(MivoHalMemoryHeapTrackModeTree);
    for(bool parent_traced : {false, true}) {
        SCOPED_TRACE(parent_traced);
        mivo_test::LogCapture capture;
        MivoThread* thread = mivo_thread_alloc_ex("Parent", 8192, Probe::body, nullptr);
        // Only Parent is switched on by hand. A line from Child can then come only from the
        // setting it copied.
        if(parent_traced)
            mivo_thread_enable_heap_trace(thread);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        EXPECT_EQ(capture.text().find("Child allocation balance") != std::string::npos,
                  parent_traced);
    }
    // The mode is not tied to the threads above and outlasts them, so it is put back to None for
    // the tests that follow.
    mivo_hal_memory_host_set_heap_track_mode(MivoHalMemoryHeapTrackModeNone);
}

// Writes the signal to the context and accepts only Exit. The context must point to a uint32_t
// whenever a signal can arrive, as it is not checked for null.
bool accept_signal(uint32_t signal, void* arg, void* context) {
    *static_cast<uint32_t*>(context) = signal;
    return signal == MivoSignalExit;
}

TEST_F(ThreadTest, SignalCallsTheCallbackInTheCaller) {
    // Starts at a value that is neither signal, since Exit is 0 and an untouched 0 would look like
    // a call.
    uint32_t last = 999;
    MivoThread* thread = mivo_thread_alloc_ex("Target", 4096, return_value, nullptr);
    // Without a callback the signal is refused. The thread is never started in this test, so the
    // calls below run in the test itself and their result can be read at once.
    EXPECT_FALSE(mivo_thread_signal(thread, MivoSignalExit, nullptr));
    mivo_thread_set_signal_callback(thread, accept_signal, &last);
    EXPECT_EQ(mivo_thread_get_signal_callback(thread), accept_signal);
    EXPECT_TRUE(mivo_thread_signal(thread, MivoSignalExit, nullptr));
    EXPECT_EQ(last, 0u);
    EXPECT_FALSE(mivo_thread_signal(thread, MivoSignalCustom, nullptr));
    // The refused signal still reached the callback; false is the callback's own answer.
    EXPECT_EQ(last, 100u);
    mivo_thread_free(thread);
}

// The owner swaps its callback and frees the callback's object while others
// signal it: a signal must never reach a callback whose object is gone.
TEST_F(ThreadTest, SignalNeverReachesARemovedCallback) {
    // The magic marks a live object: it is set before the callback is installed and overwritten
    // after the callback is removed, so a call that comes too late sees another value.
    struct Target {
        std::atomic<uint32_t> magic{0};
        static bool callback(uint32_t, void*, void* context) {
            Target* target = static_cast<Target*>(context);
            EXPECT_EQ(target->magic.load(), 0xC0FFEEu);
            return true;
        }
    };
    std::atomic<bool> owner_done{false};
    struct OwnerContext {
        std::atomic<bool>* done;
    } owner_context{&owner_done};

    MivoThread* owner = mivo_thread_alloc_ex(
        "Owner", 8192,
        [](void* context) -> int32_t {
            auto* ctx = static_cast<OwnerContext*>(context);
            MivoThread* self = mivo_thread_get_current();
            for(int i = 0; i < 3000; i++) {
                Target* target = new Target;
                target->magic = 0xC0FFEE;
                // A running thread may replace its own signal callback; doing it for another
                // running thread halts.
                mivo_thread_set_signal_callback(self, Target::callback, target);
                // Gives the signalling test a chance to run while the callback is installed.
                mivo_thread_yield();
                // When this returns, no signal may still be inside the callback, because the
                // object is marked and deleted right after it.
                mivo_thread_set_signal_callback(self, nullptr, nullptr);
                target->magic = 0xDEAD; // the object is gone from here on
                delete target;
            }
            ctx->done->store(true);
            return 0;
        },
        &owner_context);
    mivo_thread_start(owner);
    uint32_t signals = 0;
    while(!owner_done.load()) {
        // The result is ignored: true and false are both right, depending on whether a callback is
        // installed at that moment.
        mivo_thread_signal(owner, MivoSignalExit, nullptr);
        signals++;
    }
    mivo_thread_join(owner);
    mivo_thread_free(owner);
    // Shows that the loop signalled at least once before the owner was done.
    EXPECT_GT(signals, 0u);
}

TEST_F(ThreadTest, LocalStorageSlotZero) {
    int value = 0;
    mivo_thread_local_storage_pointer_set(xTaskGetHandle("Init"), 0, &value);
    EXPECT_EQ(mivo_thread_local_storage_pointer_get(xTaskGetHandle("Init"), 0), &value);
    // Cleared because the value lives on this test's stack while the Init task goes on running
    // after it.
    mivo_thread_local_storage_pointer_set(xTaskGetHandle("Init"), 0, nullptr);
}

// Every misuse halts through the check path.
struct HaltCase {
    // The action runs in the child process only. The message is a regular expression searched for
    // in the child's error output, which is why the brackets of the service case are escaped.
    const char* name;
    std::function<void()> action;
    const char* message;
};

// Sleeps instead of spinning, so the thread stays in Running for good without keeping the
// processor busy.
int32_t forever(void*) {
    for(;;)
        mivo_delay_ms(1000);
}

// The thread never ends and cannot be freed, so this is meant for cases whose process ends with
// the halt.
MivoThread* running_thread() {
    MivoThread* thread = mivo_thread_alloc_ex("Busy", 4096, forever, nullptr);
    mivo_thread_start(thread);
    return thread;
}

TEST_F(ThreadTest, MisuseHalts) {
    // Each case breaks one rule. For the stack sizes, 262144 is four bytes above the largest
    // allowed, 1022 is not a multiple of four, and 0 is no stack at all.
    const std::vector<HaltCase> cases = {
        {"stack 262144", [] { mivo_thread_set_stack_size(mivo_thread_alloc(), 262144); },
         "mivo_check failed"},
        {"stack 1022", [] { mivo_thread_set_stack_size(mivo_thread_alloc(), 1022); },
         "mivo_check failed"},
        {"stack 0", [] { mivo_thread_set_stack_size(mivo_thread_alloc(), 0); },
         "mivo_check failed"},
        {"priority 32",
         [] { mivo_thread_set_priority(mivo_thread_alloc(), static_cast<MivoThreadPriority>(32)); },
         "mivo_check failed"},
        {"current priority 32",
         [] { mivo_thread_set_current_priority(static_cast<MivoThreadPriority>(32)); },
         "mivo_check failed"},
        {"start without callback",
         [] {
             MivoThread* thread = mivo_thread_alloc();
             // The stack is set, so the missing callback is the only thing left to halt on; the
             // next case is the other way round.
             mivo_thread_set_stack_size(thread, 4096);
             mivo_thread_start(thread);
         },
         "mivo_check failed"},
        {"start without stack",
         [] {
             MivoThread* thread = mivo_thread_alloc();
             mivo_thread_set_callback(thread, return_value);
             mivo_thread_start(thread);
         },
         "mivo_check failed"},
        {"start twice", [] { mivo_thread_start(running_thread()); }, "mivo_check failed"},
        {"free running", [] { mivo_thread_free(running_thread()); }, "mivo_check failed"},
        {"setter while running", [] { mivo_thread_set_name(running_thread(), "x"); },
         "mivo_check failed"},
        {"return code while running", [] { mivo_thread_get_return_code(running_thread()); },
         "mivo_check failed"},
        {"signal callback of another running thread",
         [] { mivo_thread_set_signal_callback(running_thread(), accept_signal, nullptr); },
         "mivo_check failed"},
        {"free service",
         [] { mivo_thread_free(mivo_thread_alloc_service("Svc", 1024, return_value, nullptr)); },
         "mivo_check failed"},
        {"join service",
         [] { mivo_thread_join(mivo_thread_alloc_service("Svc", 1024, return_value, nullptr)); },
         "mivo_check failed"},
        {"join null", [] { mivo_thread_join(nullptr); }, "mivo_check failed"},
        {"get id of null", [] { mivo_thread_get_id(nullptr); }, "mivo_check failed"},
        {"join self",
         [] {
             // Joining oneself needs a MivoThread as the caller, so the case runs inside one.
             mivo_test::run_in_thread([] {
                 mivo_thread_join(mivo_thread_get_current());
                 return 0;
             });
         },
         "mivo_check failed"},
        {"local storage slot 1",
         [] { mivo_thread_local_storage_pointer_get(xTaskGetHandle("Init"), 1); },
         "mivo_check failed"},
        {"stdout outside a MivoThread", [] { mivo_thread_stdout_write("x", 1); },
         "mivo_check failed"},
        {"stdin outside a MivoThread",
         [] {
             char byte;
             mivo_thread_stdin_read(&byte, 1, 0);
         },
         "mivo_check failed"},
        {"delay in an interrupt",
         [] {
             HostKernelIsrScope isr(16 + 61);
             mivo_delay_tick(1);
         },
         "mivo_check failed"},
        {"delay with interrupts masked",
         [] {
             // The halt comes from the delay while interrupts are masked, so the exit below it is
             // not reached.
             MIVO_CRITICAL_ENTER();
             mivo_delay_tick(1);
             MIVO_CRITICAL_EXIT();
         },
         "mivo_check failed"},
        {"yield in an interrupt",
         [] {
             HostKernelIsrScope isr(16 + 61);
             mivo_thread_yield();
         },
         "mivo_check failed"},
        {"core init once the scheduler runs", [] { mivo_init(); }, "mivo_check failed"},
        {"scheduler started twice", [] { mivo_run(); }, "mivo_check failed"},
        {"service returns",
         [] {
             // The halt happens in the service's own task. The loop keeps this child process alive
             // and lets the service run, because returning from the action would count as not
             // having died.
             mivo_thread_start(mivo_thread_alloc_service("Svc", 1024, return_value, nullptr));
             for(;;)
                 mivo_delay_ms(10);
         },
         "\\[Svc\\] Service threads MUST NOT return"},
    };
    for(const HaltCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a child process of its own, so a halt ends only that child and the loop
        // goes on. Both the exit code and the message must match.
        EXPECT_EXIT(c.action(), testing::ExitedWithCode(halt_code), c.message);
    }
}

} // namespace
