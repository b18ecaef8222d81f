// Normal and recursive mutexes: holders, depth, priority inheritance,
// deletion while held, and the give by a task that does not hold it.
#include "kernel_test_support.h"
#include "semphr.h"

namespace {

// Checks who may hold, give and delete a mutex by setting the test's own thread against helper
// tasks. The thread takes, gives or deletes while a TestTask holds the mutex or blocks on it, and
// settle() comes before the expectations that read the helper's progress. Each fixture case keeps
// its mutex in local storage and deletes it as its last step. Time moves only through advance(),
// so a helper that polls with vTaskDelay(1) rechecks its flag only when the test moves the clock.
class Mutexes : public ManualClock {};

TEST_F(Mutexes, RecursiveMutexCountsItsDepth) {
    StaticSemaphore_t b;
    SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&b);
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
    for(int i = 0; i < 3; i++)
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdTRUE);
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), self);

    // Both start at -1, which is neither pdTRUE nor pdFALSE, so an expectation cannot pass before
    // the helper has stored a real result.
    std::atomic<BaseType_t> other_give{-1}, other_take{-1};
    TestTask t("other", 5, [&] {
        other_give = xSemaphoreGiveRecursive(m); // not the holder
        other_take = xSemaphoreTakeRecursive(m, portMAX_DELAY);
        xSemaphoreGiveRecursive(m);
    });
    settle();
    EXPECT_EQ(other_give.load(), pdFALSE);
    EXPECT_EQ(t.state(), eBlocked);
    // Three takes need three gives. These two bring the depth from 3 to 1, so the helper stays
    // blocked, and only the third give lets its take return.
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdTRUE);
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdTRUE);
    settle();
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), self); // one level left
    EXPECT_EQ(t.state(), eBlocked);
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdTRUE);
    settle();
    EXPECT_EQ(other_take.load(), pdTRUE);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
    // The helper has given the mutex back, so this thread is no longer the holder, and the
    // recursive give reports pdFALSE.
    EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFALSE);
    vSemaphoreDelete(m);
}

TEST_F(Mutexes, NormalMutexIsNotRecursiveAndHolderIsReported) {
    StaticSemaphore_t b;
    SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&b);
    EXPECT_EQ(xSemaphoreTake(m, 0), pdTRUE);
    // The time-out must be 0: the holder would be waiting for itself, and with portMAX_DELAY the
    // case would never end.
    EXPECT_EQ(xSemaphoreTake(m, 0), pdFALSE);
    {
        // The braces end the interrupt context before the give below, which is a task-level call.
        HostKernelIsrScope isr(5);
        EXPECT_EQ(xSemaphoreGetMutexHolderFromISR(m), xTaskGetCurrentTaskHandle());
    }
    EXPECT_EQ(xSemaphoreGive(m), pdTRUE);
    EXPECT_EQ(xSemaphoreGive(m), pdFALSE); // not taken
    vSemaphoreDelete(m);
}

TEST_F(Mutexes, WaiterRaisesTheHolderUntilItGivesBack) {
    StaticSemaphore_t b;
    SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&b);
    std::atomic<bool> release{false};
    TestTask low("low", 3, [&] {
        xSemaphoreTake(m, portMAX_DELAY);
        // The flag is polled with a one-tick delay, so low keeps the mutex until the test both
        // sets release and advances the clock.
        while(!release.load())
            vTaskDelay(1);
        xSemaphoreGive(m);
    });
    settle();
    TestTask high("high", 12, [&] {
        xSemaphoreTake(m, portMAX_DELAY);
        xSemaphoreGive(m);
    });
    settle();
    // Inheritance raises only the effective priority, from 3 to 12. The base priority stays at 3,
    // the value low returns to after its give.
    EXPECT_EQ(uxTaskPriorityGet(low.handle()), 12u);
    EXPECT_EQ(uxTaskBasePriorityGet(low.handle()), 3u);
    release = true;
    advance(1);
    EXPECT_TRUE(high.done());
    EXPECT_EQ(uxTaskPriorityGet(low.handle()), 3u);
    vSemaphoreDelete(m);
}

TEST_F(Mutexes, TimedOutWaiterDropsTheRaise) {
    StaticSemaphore_t b;
    SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&b);
    TestTask low("low", 3, [&] { xSemaphoreTake(m, portMAX_DELAY); });
    settle();
    std::atomic<BaseType_t> r{-1};
    TestTask high("high", 12, [&] { r = xSemaphoreTake(m, 5); });
    settle();
    EXPECT_EQ(uxTaskPriorityGet(low.handle()), 12u);
    // low never gives the mutex back, so the fall from 12 to 3 can come only from high giving up
    // after its 5 ticks.
    advance(5);
    EXPECT_EQ(r.load(), pdFALSE);
    EXPECT_EQ(uxTaskPriorityGet(low.handle()), 3u);
    vSemaphoreDelete(m);
}

TEST_F(Mutexes, DeletingAHeldMutexLeavesTheHolderSound) {
    StaticSemaphore_t b;
    SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&b);
    std::atomic<bool> go{false};
    TestTask holder("holder", 4, [&] {
        xSemaphoreTake(m, portMAX_DELAY);
        while(!go.load())
            vTaskDelay(1);
    });
    settle();
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), holder.handle());
    // The holder is still in its polling loop and never gives the mutex, so it can finish without
    // touching the deleted object.
    vSemaphoreDelete(m);
    go = true;
    advance(1);
    EXPECT_TRUE(holder.done());
    // The storage can carry a new mutex at once.
    m = xSemaphoreCreateMutexStatic(&b);
    EXPECT_EQ(xSemaphoreTake(m, 0), pdTRUE);
    EXPECT_EQ(xSemaphoreGive(m), pdTRUE);
    vSemaphoreDelete(m);
}

// The mutex is static so that the lambda can use it without a capture. The loop makes sure the
// helper really is the holder before the give, and the pattern matches what vAssertCalled prints
// before it aborts.
TEST(MutexesDeath, GiveByATaskThatDoesNotHoldItHalts) {
    EXPECT_DEATH(
        {
            host_kernel_start_scheduler();
            static StaticSemaphore_t b;
            static SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&b);
            TestTask t("holder", 5, [] { xSemaphoreTake(m, portMAX_DELAY); });
            while(xSemaphoreGetMutexHolder(m) == nullptr)
                vTaskDelay(1);
            xSemaphoreGive(m);
        },
        "FreeRTOS Assert");
}

} // namespace
