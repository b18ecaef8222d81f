// Tasks: static creation, names, priorities, delays, suspension, deletion,
// foreign threads, scheduler state and the system-state snapshot.
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kernel_test_support.h"
#include "queue.h"
#include "wait_until.h"

namespace {

// Exercises the kernel's task calls from a test thread that is itself outside the kernel's created
// tasks, with a clock that tests move by hand. Most tests start a task, call settle() to let it
// run until it waits, move the clock with advance() or a skip, and then check what the task
// recorded. Results travel back through captured or static variables, so checks come after the
// task has stopped or blocked. The order of start, settle and advance matters, because a delay
// counts from the tick at which the task blocked. The last test uses no fixture and needs a kernel
// that has not started.
class Tasks : public ManualClock {};

TEST_F(Tasks, StaticTaskHandleIsItsBufferAndKeepsNameAndPriority) {
    // Filled in by the task itself, so it may be read only after settle() has let the task run.
    TaskHandle_t seen = nullptr;
    TestTask t("0123456789012345678901234567890123456789", 7,
               [&] { seen = xTaskGetCurrentTaskHandle(); });
    settle();
    EXPECT_EQ(t.handle(), reinterpret_cast<TaskHandle_t>(t.buffer()));
    EXPECT_EQ(seen, t.handle());
    // The 40-character name is cut to 31 characters plus the terminator, and the lookup by name
    // below has to use the cut form.
    EXPECT_STREQ(pcTaskGetName(t.handle()), "0123456789012345678901234567890"); // 31 characters
    EXPECT_EQ(uxTaskPriorityGet(t.handle()), 7u);
    vTaskPrioritySet(t.handle(), 31);
    EXPECT_EQ(uxTaskPriorityGet(t.handle()), 31u);
    EXPECT_EQ(xTaskGetHandle("0123456789012345678901234567890"), t.handle());
}

TEST_F(Tasks, DelayExpiresOnTheExactTick) {
    std::atomic<TickType_t> woke{0};
    TestTask t("delay", 5, [&] {
        vTaskDelay(5);
        woke = xTaskGetTickCount();
    });
    settle();
    // Four of the five ticks pass and the task must still be blocked. The fifth brings the clock
    // to kStart + 5, the tick the task then records.
    advance(4);
    EXPECT_EQ(t.state(), eBlocked);
    EXPECT_EQ(woke.load(), 0u);
    advance(1);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(woke.load(), kStart + 5);
}

// A task that reads the time and then waits a span counted from it, as an
// event loop does for its next timer, must not see a tick in between: the
// wait's deadline is taken when it blocks, so it would wake a tick late.
TEST_F(Tasks, ClockStandsWhileATaskRunsBetweenReadingTheTimeAndWaiting) {
    std::atomic<bool> advancing{false};
    std::atomic<bool> tick_moved{false};
    std::atomic<TickType_t> read{0};
    std::atomic<TickType_t> woke{0};
    TestTask t("reader", 5, [&] {
        // The reader parks here first, so that it reads the time only after the test has settled
        // and given the notification.
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        const TickType_t now = xTaskGetTickCount();
        read = now;
        // Bounds the wait for the flag, so a failing run ends with a failed check instead of a
        // hang.
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(!advancing.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // Still running: a tick may only come once this task waits, however
        // long it stays busy (2 s here, as a slow machine may take).
        const auto look = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Samples the tick count the whole time and stops early at the first change, which the
        // test then reports.
        while(std::chrono::steady_clock::now() < look && !tick_moved.load())
            tick_moved = xTaskGetTickCount() != now;
        // The deadline is the tick at this call plus 10. Had one tick slipped in since the read,
        // it would be kStart + 11, and advance(10) would leave the task blocked.
        vTaskDelay(10);
        woke = xTaskGetTickCount();
    });
    settle();
    xTaskNotifyGive(t.handle());
    // Set before advance(), which has to hold the clock while the reader is busy. Set afterwards,
    // the reader would keep looping until its limit.
    advancing = true;
    advance(10);
    EXPECT_FALSE(tick_moved.load()) << "the clock moved while the task ran";
    EXPECT_TRUE(t.done()) << "woke a tick late";
    EXPECT_EQ(read.load(), kStart);
    EXPECT_EQ(woke.load(), kStart + 10);
}

TEST_F(Tasks, DelayUntilKeepsAFixedCadence) {
    // Written by the task without a lock; the test reads it only once the task is done.
    std::vector<TickType_t> wakes;
    TestTask t("cadence", 5, [&] {
        TickType_t last = xTaskGetTickCount();
        for(int i = 0; i < 3; i++) {
            // Each call moves last on by exactly 10 and waits for that tick, so time spent between
            // the waits does not shift the later ones.
            xTaskDelayUntil(&last, 10);
            wakes.push_back(xTaskGetTickCount());
        }
    });
    settle();
    // One call spans three wakes. The task must get to run at each of them, otherwise the recorded
    // ticks would bunch up at kStart + 30.
    advance(30);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(wakes, (std::vector<TickType_t>{kStart + 10, kStart + 20, kStart + 30}));
}

// A skip stops at every deadline on its way, so each wait ends exactly when
// it is due, however long the span, and ends at the span's end.
TEST_F(Tasks, SkipStopsAtEveryDeadlineOnItsWay) {
    std::vector<TickType_t> wakes;
    TestTask t("skipped", 5, [&] {
        TickType_t last = xTaskGetTickCount();
        for(int i = 0; i < 3; i++) {
            xTaskDelayUntil(&last, 0x60000000);
            wakes.push_back(xTaskGetTickCount());
        }
    });
    settle();
    // The factor is 64 bits wide because three spans make 0x120000000, which does not fit in 32
    // bits. Stopping one tick short must leave exactly two wakes recorded.
    host_kernel_clock_skip(0x60000000ULL * 3 - 1);
    EXPECT_EQ(wakes, (std::vector<TickType_t>{kStart + 0x60000000U, kStart + 0xC0000000U}));
    host_kernel_clock_skip(1);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(wakes.back(), TickType_t(kStart + 0x20000000U)); // wrapped once: 3 x 0x60000000
    // With no deadline left the skip has nothing to stop at and must still move the clock by the
    // full 1000 ticks.
    host_kernel_clock_skip(1000);
    EXPECT_EQ(xTaskGetTickCount(), TickType_t(kStart + 0x20000000U + 1000U));
}

TEST_F(Tasks, TimeOutStateCountsAcrossTheTickWrap) {
    // Starts two ticks before the counter returns to zero. Four ticks later it reads 2, and the
    // unsigned difference 2 - 0xFFFFFFFE is still 4.
    host_kernel_clock_use_manual(0xFFFFFFFE);
    TimeOut_t timeout;
    vTaskSetTimeOutState(&timeout);
    EXPECT_EQ(timeout.xTimeOnEntering, 0xFFFFFFFEu);
    TickType_t left = 10;
    advance(4);
    // An unexpired check takes the elapsed 4 ticks off the 10 and restarts the measurement from
    // now. That is why 6 more ticks, not 10, bring the time-out.
    EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &left), pdFALSE);
    EXPECT_EQ(left, 6u);
    advance(6);
    EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &left), pdTRUE);
    EXPECT_EQ(left, 0u);
    // portMAX_DELAY means waiting without end, so the check must report no time-out however many
    // ticks have gone by.
    TickType_t forever = portMAX_DELAY;
    EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &forever), pdFALSE);
}

TEST_F(Tasks, SelfSuspendedTaskRunsAgainOnResume) {
    std::atomic<int> step{0};
    TestTask t("suspend", 5, [&] {
        step = 1;
        // A null handle means the calling task. The next statement runs only after another thread
        // resumes it, so step stays at 1 until then.
        vTaskSuspend(nullptr);
        step = 2;
    });
    settle();
    EXPECT_EQ(step.load(), 1);
    EXPECT_EQ(t.state(), eSuspended);
    vTaskResume(t.handle());
    settle();
    EXPECT_EQ(step.load(), 2);
}

TEST_F(Tasks, DeleteOfABlockedTaskReturnsWhenItsThreadIsGoneAndKeepsItsPointers) {
    // The kernel uses these two for as long as the task exists, so the delete must have finished
    // with them before they can be reused or go out of scope.
    StaticTask_t tcb;
    std::vector<StackType_t> stack(512);
    // Only the address of marker matters. It and after_wait are static because the task function
    // captures nothing, which lets it convert to a plain function pointer.
    static int marker;
    static std::atomic<bool> after_wait;
    // Statics outlive a test run, so the flag is reset for repeated runs in one process.
    after_wait = false;
    TaskHandle_t h = xTaskCreateStatic(
        [](void*) {
            vTaskSetThreadLocalStoragePointer(nullptr, 1, &marker);
            vTaskDelay(portMAX_DELAY);
            after_wait = true;
        },
        "victim", stack.size(), nullptr, 5, stack.data(), &tcb);
    settle();
    // Makes sure the delete below meets a task inside its wait and not one that has yet to start.
    ASSERT_EQ(eTaskGetState(h), eBlocked);
    vTaskDelete(h);
    EXPECT_EQ(eTaskGetState(h), eDeleted);
    // Deletion must end the wait without letting the task carry on past it.
    EXPECT_FALSE(after_wait.load());
    // Readable until the block is used for a new task.
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(h, 1), &marker);
    TaskHandle_t again = xTaskCreateStatic([](void*) { vTaskSuspend(nullptr); }, "reuse",
                                           stack.size(), nullptr, 5, stack.data(), &tcb);
    EXPECT_EQ(again, h);
    // Creating a task in a used block must clear its pointer slots, or the new task would see the
    // old one's marker.
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(again, 1), nullptr);
    settle();
    vTaskDelete(again);
}

TEST_F(Tasks, DeleteOfATaskThatOnlyYieldsTakesEffectAtItsNextKernelCall) {
    std::atomic<int> spins{0};
    // Held by pointer so that the test picks the moment of destruction, which deletes the task
    // while it is still spinning.
    auto t = std::make_unique<TestTask>("spinner", 5, [&] {
        for(;;) {
            spins++;
            taskYIELD();
        }
    });
    // The spinner never blocks, so its counter is what shows that it is running.
    while(spins.load() < 10)
        usleep(100);
    t.reset();
    // The round under way when the delete came may still count.
    const int after = spins.load();
    // Leaves time for a spinner that survived to be noticed. With after at 500, a count of 501
    // passes and 502 fails.
    usleep(2000);
    EXPECT_LE(spins.load(), after + 1);
}

TEST_F(Tasks, SelfDeleteEndsTheTask) {
    StaticTask_t tcb;
    std::vector<StackType_t> stack(512);
    static std::atomic<int> reached;
    reached = 0;
    TaskHandle_t h = xTaskCreateStatic(
        [](void*) {
            reached = 1;
            // Deleting the calling task does not return, so reached must stay at 1.
            vTaskDelete(nullptr);
            reached = 2;
        },
        "self", stack.size(), nullptr, 5, stack.data(), &tcb);
    settle();
    EXPECT_EQ(reached.load(), 1);
    EXPECT_EQ(eTaskGetState(h), eDeleted);
}

// The same block and stack carry task after task, as a restarted thread does.
TEST_F(Tasks, OneBlockCarriesManyTasksInTurn) {
    StaticTask_t tcb;
    std::vector<StackType_t> stack(256);
    static std::atomic<int> runs;
    runs = 0;
    // Taken before the loop and compared after it, so a task still counted after its deletion
    // would show up.
    const UBaseType_t before = uxTaskGetNumberOfTasks();
    for(int i = 0; i < 100; i++) {
        // Even rounds end by deleting themselves, odd rounds are deleted from outside while
        // blocked, so the block is handed over in both ways, 50 times each.
        const bool self_delete = i % 2 == 0;
        // The casts give both branches the same function pointer type.
        TaskHandle_t h =
            xTaskCreateStatic(self_delete ? static_cast<TaskFunction_t>([](void*) {
                                  runs++;
                                  vTaskDelete(nullptr);
                              })
                                          : static_cast<TaskFunction_t>([](void*) {
                                                runs++;
                                                // Waits on notification index 1, which nothing
                                                // gives, so the task stays blocked until it is
                                                // deleted.
                                                ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY);
                                            }),
                              "turn", stack.size(), nullptr, 5, stack.data(), &tcb);
        settle();
        // A task that deleted itself must not be deleted a second time.
        if(!self_delete)
            vTaskDelete(h);
        EXPECT_EQ(eTaskGetState(h), eDeleted);
    }
    EXPECT_EQ(runs.load(), 100);
    EXPECT_EQ(uxTaskGetNumberOfTasks(), before);
}

TEST_F(Tasks, DynamicTaskComesFromTheHeapHooks) {
    TaskHandle_t h = nullptr;
    static std::atomic<bool> ran;
    ran = false;
    // No stack or task block is passed in, so the kernel has to allocate both.
    ASSERT_EQ(xTaskCreate(
                  [](void*) {
                      ran = true;
                      // The task stays suspended instead of ending, so h still names a live task
                      // when it is deleted below.
                      vTaskSuspend(nullptr);
                  },
                  "dynamic", 256, nullptr, 3, &h),
              pdPASS);
    settle();
    EXPECT_TRUE(ran.load());
    vTaskDelete(h);
}

TEST_F(Tasks, ForeignThreadsAreTasksWithStableUniqueHandles) {
    // The test thread was not created by the kernel, yet asking for its handle must give one, and
    // the same one on each call. Its pointer slots start out null.
    TaskHandle_t mine = xTaskGetCurrentTaskHandle();
    EXPECT_NE(mine, nullptr);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), mine);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);

    StaticQueue_t qb;
    // Exactly one item of four bytes, matching the length and item size given to the queue.
    uint8_t storage[4];
    QueueHandle_t q = xQueueCreateStatic(1, sizeof(uint32_t), storage, &qb);
    std::atomic<TaskHandle_t> other{nullptr};
    uint32_t got = 0;
    std::thread foreign([&] {
        other = xTaskGetCurrentTaskHandle();
        // A foreign thread can block like any task.
        xQueueReceive(q, &got, portMAX_DELAY);
    });
    // Waits until the thread has published its handle and is really blocked, so the send below has
    // to wake it. The null test comes first, so no state is asked for before there is a handle.
    while(other.load() == nullptr || eTaskGetState(other.load()) != eBlocked)
        usleep(100);
    uint32_t v = 42;
    xQueueSend(q, &v, 0);
    // Joining comes before reading got, which is not atomic, and before deleting the queue the
    // thread was using.
    foreign.join();
    EXPECT_EQ(got, 42u);
    EXPECT_NE(other, mine);
    vQueueDelete(q);
}

TEST_F(Tasks, SchedulerStateFollowsSuspensionNesting) {
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
    // Suspension is counted: after two calls the first resume leaves the count at 1 and the
    // scheduler suspended, and only the second lets it run.
    vTaskSuspendAll();
    vTaskSuspendAll();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
    xTaskResumeAll();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
    xTaskResumeAll();
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
}

TEST_F(Tasks, SnapshotListsKernelTasksWithStacksAndRunTime) {
    std::atomic<uint64_t> busy_cpu_ns{0};
    TestTask busy("busy", 9, [&] {
        // Uses host stack and processor time.
        volatile uint8_t frame[96 * 1024];
        for(size_t i = 0; i < sizeof(frame); i += 64)
            frame[i] = static_cast<uint8_t>(i);
        // Volatile stops the compiler from folding the loop away, which would leave no processor
        // time to measure.
        volatile uint64_t x = 0;
        for(int i = 0; i < 2000000; i++)
            x = x + static_cast<uint64_t>(i);
        timespec ts;
        // Counts this thread's own processor time and is read last, so the kernel's later figure
        // can only be the same or larger.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        busy_cpu_ns =
            static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    });
    // Does nearly nothing and serves as the baseline for the stack comparison.
    TestTask quiet("quiet", 8, [] {});
    while(!busy.done() || !quiet.done())
        usleep(1000);

    // Sized to the current task count, so the full snapshot must fill every entry.
    std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks());
    uint32_t total = 0;
    // An array with room for one task must be refused as a whole, not filled in part.
    EXPECT_EQ(uxTaskGetSystemState(status.data(), 1, &total), 0u); // too small an array
    const UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), &total);
    ASSERT_EQ(n, status.size());
    auto find = [&](const char* name) -> const TaskStatus_t* {
        for(const auto& s : status)
            if(std::strcmp(s.pcTaskName, name) == 0)
                return &s;
        return nullptr;
    };
    const TaskStatus_t* idle = find("(-_-)");
    const TaskStatus_t* timers = find("TimersSrv");
    const TaskStatus_t* b = find("busy");
    const TaskStatus_t* q = find("quiet");
    ASSERT_TRUE(idle && timers && b && q);
    EXPECT_EQ(idle->uxCurrentPriority, 0u);
    EXPECT_EQ(idle->xHandle, xTaskGetIdleTaskHandle());
    EXPECT_EQ(timers->uxBasePriority, 2u);
    EXPECT_EQ(b->xHandle, busy.handle());
    // The body has returned, but the task remains listed as suspended, so its stack and run-time
    // figures can still be read.
    EXPECT_EQ(b->eCurrentState, eSuspended);
    EXPECT_EQ(b->uxBasePriority, 9u);
    // The end pointer names the last element of the stack, not the one past it, hence the added 1.
    EXPECT_EQ(b->pxEndOfStack - b->pxStackBase + 1, 1024);
    EXPECT_LE(q->usStackHighWaterMark, 1024u);
    // The mark is the least stack ever left free, so the task that used more has the lower value.
    EXPECT_LT(b->usStackHighWaterMark, q->usStackHighWaterMark);
    // Cycles of the 160 MHz device clock, at least what the thread itself measured.
    EXPECT_GE(b->ulRunTimeCounter, static_cast<uint32_t>(busy_cpu_ns.load() * 160 / 1000));
    EXPECT_EQ(uxTaskGetStackHighWaterMark(busy.handle()), b->usStackHighWaterMark);
    // The idle task takes what the others leave of the total (32-bit counters).
    uint32_t sum = 0;
    for(const auto& st : status)
        sum += st.ulRunTimeCounter;
    // The sum may lag the total by less than 16,000,000 cycles, which is 0.1 s at 160 MHz. A sum
    // above the total would wrap to a huge unsigned value and fail too.
    EXPECT_LT(static_cast<uint32_t>(total - sum), 16000000u);
}

// Runs in a child process, because a started scheduler would stay started for other tests. The
// exit code tells what went wrong: 2 for a wrong scheduler state, 3 for a task that ran too early,
// 4 for one that had not run when the wait ended.
TEST(TasksBeforeStart, RunOnlyOnceTheSchedulerStarts) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> ran{false};
            static StaticTask_t tcb;
            static StackType_t stack[256];
            xTaskCreateStatic(
                [](void*) {
                    ran = true;
                    vTaskSuspend(nullptr);
                },
                "early", 256, nullptr, 4, stack, &tcb);
            if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED)
                _exit(2);
            usleep(20000);
            if(ran.load())
                _exit(3);
            host_kernel_start_scheduler();
            mivo_test::wait_until([&] { return ran.load(); });
            _exit(ran.load() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
