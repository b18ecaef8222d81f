// Task notifications by index and thread-local pointers.
#include "kernel_test_support.h"

namespace {

// Exercises a task's notification slots, each with a value and a pending state of its own, and its
// thread-local pointers. Some cases block a helper task on a slot and act on it from the test;
// others let the test's task notify itself and then wait with time-out 0, which needs no second
// task. Value and pending state are cleared by different calls, so a case that wants a fresh slot
// must deal with both. The cases that notify their own task leave the slot's value at zero for the
// next one.
class Notify : public ManualClock {};

TEST_F(Notify, IndicesAreSeparate) {
    std::atomic<uint32_t> got{0};
    std::atomic<BaseType_t> result{-1};
    TestTask t("waiter", 5, [&] {
        uint32_t v = 0;
        // Clears nothing on entry and all bits on exit. v receives the value from before the exit
        // clear, so the helper reports 0x5 while slot 2 later reads 0.
        result = xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &v, portMAX_DELAY);
        got = v;
    });
    settle();
    ASSERT_EQ(t.state(), eBlocked);
    // Index 1 does not wake a wait on index 2.
    xTaskNotifyIndexed(t.handle(), 1, 0x10, eSetBits);
    settle();
    EXPECT_EQ(t.state(), eBlocked);
    xTaskNotifyIndexed(t.handle(), 2, 0x5, eSetBits);
    settle();
    EXPECT_EQ(result.load(), pdTRUE);
    EXPECT_EQ(got.load(), 0x5u);
    // Index 1 kept its pending value; index 2 was cleared on exit.
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(t.handle(), 1, 0), 0x10u);
    // With a clear mask of 0 this call is a plain read: it returns the value and changes no bits.
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(t.handle(), 2, 0), 0u);
    // Reading the value left the pending state alone, so the first clear finds something to clear
    // and the second does not.
    EXPECT_EQ(xTaskNotifyStateClearIndexed(t.handle(), 1), pdPASS);
    EXPECT_EQ(xTaskNotifyStateClearIndexed(t.handle(), 1), pdFAIL);
}

TEST_F(Notify, PendingNotificationSatisfiesTheNextWaitAtOnce) {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    xTaskNotifyIndexed(self, 1, 0x3, eSetBits);
    uint32_t v = 0;
    // Clear on entry does not touch a value that has already arrived.
    EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0xFFFFFFFF, 0x1, &v, 0), pdTRUE);
    // v holds the value from before the exit mask: 0x3 is reported, then bit 0x1 is cleared and
    // 0x2 remains for the next check.
    EXPECT_EQ(v, 0x3u);
    EXPECT_EQ(ulTaskNotifyValueClearIndexed(self, 1, 0xFFFFFFFF), 0x2u);
    // Nothing pending: clear on entry applies, and time-out 0 fails.
    xTaskNotifyStateClearIndexed(self, 1);
    // Setting the value also marks the slot pending, so the state is cleared again afterwards.
    // That leaves 0x8 in the slot with no notification to satisfy the wait.
    xTaskNotifyIndexed(self, 1, 0x8, eSetValueWithOverwrite);
    xTaskNotifyStateClearIndexed(self, 1);
    // The entry mask turns 0x8 into 0, and v is written even though the wait fails.
    EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0x8, 0, &v, 0), pdFALSE);
    EXPECT_EQ(v, 0u);
}

TEST_F(Notify, WaitTimesOutExactly) {
    std::atomic<BaseType_t> result{-1};
    std::atomic<TickType_t> at{0};
    TestTask t("timeout", 5, [&] {
        result = xTaskNotifyWaitIndexed(1, 0, 0, nullptr, 7);
        at = xTaskGetTickCount();
    });
    settle();
    // After 6 of the 7 ticks the result is still -1. One more tick ends the wait at 1000 + 7 =
    // 1007.
    advance(6);
    EXPECT_EQ(result.load(), -1);
    advance(1);
    EXPECT_EQ(result.load(), pdFALSE);
    EXPECT_EQ(at.load(), kStart + 7);
}

TEST_F(Notify, TakeCountsOrClears) {
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    // Three gives count the slot up to 3. A take with pdFALSE returns 3 and leaves 2, a take with
    // pdTRUE returns 2 and leaves 0, and the last finds nothing.
    for(int i = 0; i < 3; i++)
        xTaskNotifyGiveIndexed(self, 2);
    EXPECT_EQ(ulTaskNotifyTakeIndexed(2, pdFALSE, 0), 3u);
    EXPECT_EQ(ulTaskNotifyTakeIndexed(2, pdTRUE, 0), 2u);
    EXPECT_EQ(ulTaskNotifyTakeIndexed(2, pdTRUE, 0), 0u);
}

TEST_F(Notify, ActionsTable) {
    // before and pending describe the slot ahead of the call, action and value are its arguments,
    // after and result what it must leave and return.
    struct Case {
        eNotifyAction action;
        uint32_t before, value;
        bool pending;
        uint32_t after;
        BaseType_t result;
    };
    // Set bits gives 0x1 | 0x6 = 0x7, and increment ignores its value: 41 becomes 42. Without
    // overwrite, 9 replaces 5 only if nothing is pending; otherwise 5 stays and the call fails.
    const Case cases[] = {
        {eSetBits, 0x1, 0x6, false, 0x7, pdPASS},
        {eIncrement, 41, 0, false, 42, pdPASS},
        {eSetValueWithOverwrite, 5, 9, true, 9, pdPASS},
        {eSetValueWithoutOverwrite, 5, 9, false, 9, pdPASS},
        {eSetValueWithoutOverwrite, 5, 9, true, 5, pdFAIL},
        {eNoAction, 5, 9, false, 5, pdPASS},
    };
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    for(const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        // This prepares the value but also makes the slot pending, so rows that want no pending
        // notification clear the state separately.
        xTaskNotifyIndexed(self, 0, c.before, eSetValueWithOverwrite);
        if(!c.pending)
            xTaskNotifyStateClearIndexed(self, 0);
        uint32_t previous = 0;
        EXPECT_EQ(xTaskNotifyAndQueryIndexed(self, 0, c.value, c.action, &previous), c.result);
        // The old value is reported in the failing row too.
        EXPECT_EQ(previous, c.before);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(self, 0, 0xFFFFFFFF), c.after);
        xTaskNotifyStateClearIndexed(self, 0);
    }
}

TEST_F(Notify, ThreadLocalPointersPerTaskAndSlot) {
    int a = 0, b = 0;
    // The task suspends itself so that it still exists while its pointers are set and read from
    // outside.
    TestTask t("tls", 5, [] { vTaskSuspend(nullptr); });
    settle();
    vTaskSetThreadLocalStoragePointer(t.handle(), 0, &a);
    vTaskSetThreadLocalStoragePointer(t.handle(), 1, &b);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(t.handle(), 0), &a);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(t.handle(), 1), &b);
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(t.handle(), 2), nullptr);
    // A null handle means the calling task, whose slot 1 is untouched by the pointer stored for
    // the helper.
    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);
}

} // namespace
