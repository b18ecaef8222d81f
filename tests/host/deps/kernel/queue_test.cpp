// Queues and semaphores: ordering, full and empty behaviour, waiter order,
// exact time-outs.
#include <vector>

#include "kernel_test_support.h"
#include "queue.h"
#include "semphr.h"

namespace {

// Checks queues and semaphores, mostly on a queue of three 32-bit items that the fixture builds
// before each case and deletes afterwards. The test's thread fills or drains it while helper tasks
// wait on it, and the helpers report through atomics that start at -1, a value outside their
// possible results. Exact time-outs are shown by stopping one tick short, seeing no result, and
// then advancing the last tick. Helper tasks are locals of the test body, so they are gone before
// TearDown deletes the queue they used.
class Queues : public ManualClock {
  protected:
    // The base class goes first because it starts the scheduler and sets the clock; TearDown
    // undoes the steps in reverse.
    void SetUp() override {
        ManualClock::SetUp();
        q = xQueueCreateStatic(kLength, sizeof(uint32_t), storage, &buffer);
    }
    void TearDown() override {
        vQueueDelete(q);
        ManualClock::TearDown();
    }
    static constexpr UBaseType_t kLength = 3;
    // The static queue lives in these two members, so they must outlast every use of q.
    StaticQueue_t buffer;
    uint8_t storage[kLength * sizeof(uint32_t)];
    QueueHandle_t q = nullptr;

    // Receives with time-out 0, so an unexpectedly empty queue fails the expectation and yields 0
    // instead of hanging the test.
    uint32_t take() {
        uint32_t v = 0;
        EXPECT_EQ(xQueueReceive(q, &v, 0), pdPASS);
        return v;
    }
};

TEST_F(Queues, HandleIsTheBufferAndItemsComeOutInOrder) {
    EXPECT_EQ(q, reinterpret_cast<QueueHandle_t>(&buffer));
    uint32_t v1 = 1, v2 = 2, v0 = 0;
    EXPECT_EQ(xQueueSend(q, &v1, 0), pdPASS);
    EXPECT_EQ(xQueueSend(q, &v2, 0), pdPASS);
    // Sent last but placed at the front, so the items come out as 0, 1, 2.
    EXPECT_EQ(xQueueSendToFront(q, &v0, 0), pdPASS);
    EXPECT_EQ(uxQueueMessagesWaiting(q), 3u);
    EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
    uint32_t extra = 9;
    // The refused 9 must leave the contents alone, which the three takes below confirm.
    EXPECT_EQ(xQueueSend(q, &extra, 0), errQUEUE_FULL);
    uint32_t peeked = 0;
    EXPECT_EQ(xQueuePeek(q, &peeked, 0), pdPASS);
    EXPECT_EQ(peeked, 0u);
    EXPECT_EQ(take(), 0u);
    EXPECT_EQ(take(), 1u);
    EXPECT_EQ(take(), 2u);
    uint32_t none = 0;
    EXPECT_EQ(xQueueReceive(q, &none, 0), errQUEUE_EMPTY);
}

TEST_F(Queues, WrapsAroundItsStorage) {
    // Ten values through three slots force the storage to be reused from its start several times,
    // with order preserved.
    for(uint32_t i = 0; i < 10; i++) {
        EXPECT_EQ(xQueueSend(q, &i, 0), pdPASS);
        EXPECT_EQ(take(), i);
    }
    xQueueReset(q);
    EXPECT_EQ(uxQueueMessagesWaiting(q), 0u);
}

TEST_F(Queues, ReceiveTimesOutExactlyAndSendUnblocksTheWaiter) {
    std::atomic<BaseType_t> first{-1}, second{-1};
    std::atomic<TickType_t> at{0};
    std::atomic<uint32_t> got{0};
    TestTask t("rx", 5, [&] {
        uint32_t v = 0;
        // The first wait ends empty at tick 1010 and the second starts there. The send comes at
        // 1013, well before that wait would end at 1020.
        first = xQueueReceive(q, &v, 10);
        at = xTaskGetTickCount();
        second = xQueueReceive(q, &v, 10);
        got = v;
    });
    settle();
    advance(9);
    EXPECT_EQ(first.load(), -1);
    advance(1);
    EXPECT_EQ(first.load(), errQUEUE_EMPTY);
    EXPECT_EQ(at.load(), kStart + 10);
    advance(3);
    uint32_t v = 77;
    xQueueSend(q, &v, 0);
    settle();
    EXPECT_EQ(second.load(), pdPASS);
    EXPECT_EQ(got.load(), 77u);
}

TEST_F(Queues, BlockedSendersAreServedByPriorityThenArrival) {
    // Fills all three slots so that every sender created below has to block.
    for(uint32_t i = 0; i < kLength; i++)
        xQueueSend(q, &i, 0);
    std::vector<std::unique_ptr<TestTask>> senders;
    const struct {
        const char* name;
        UBaseType_t priority;
        uint32_t value;
    } plan[] = {{"low", 3, 100}, {"high_a", 8, 200}, {"mid", 5, 300}, {"high_b", 8, 400}};
    for(const auto& p : plan) {
        // Copied so that each sender's lambda owns the number it sends.
        const uint32_t value = p.value;
        senders.push_back(std::make_unique<TestTask>(
            p.name, p.priority, [this, value] { xQueueSend(q, &value, portMAX_DELAY); }));
        // Lets each sender block before the next one is created. Arrival order then equals the
        // order of the plan, which decides between the two senders of priority 8.
        settle();
    }
    std::vector<uint32_t> order;
    // Seven takes cover the 3 stored and 4 waiting values. Each frees one slot, and settle() lets
    // the next sender fill it: taking 0 admits 200, then 400, 300 and 100 follow.
    for(int i = 0; i < 7; i++) {
        order.push_back(take());
        settle();
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 200, 400, 300, 100}));
}

TEST_F(Queues, SuspendedWaiterLooksAgainWhenResumed) {
    std::atomic<BaseType_t> forever{-1}, timed{-1};
    std::atomic<uint32_t> got{0};
    TestTask patient("patient", 5, [&] {
        uint32_t v = 0;
        forever = xQueueReceive(q, &v, portMAX_DELAY);
        got = v;
    });
    settle();
    vTaskSuspend(patient.handle());
    EXPECT_EQ(patient.state(), eSuspended);
    uint32_t v = 9;
    xQueueSend(q, &v, 0);
    settle();
    EXPECT_EQ(uxQueueMessagesWaiting(q), 1u); // not handed to a suspended task
    // The item is still in the queue, so the resumed receive finds it and returns 9.
    vTaskResume(patient.handle());
    settle();
    EXPECT_EQ(forever.load(), pdPASS);
    EXPECT_EQ(got.load(), 9u);

    TestTask hasty("hasty", 5, [&] {
        uint32_t w = 0;
        timed = xQueueReceive(q, &w, 5);
    });
    settle();
    vTaskSuspend(hasty.handle());
    advance(10);
    EXPECT_EQ(timed.load(), -1); // suspended tasks do not time out
    // Ten ticks have passed on a 5-tick wait and the queue is empty. The receive must fail at
    // once, since the clock does not move again and a fresh wait would never end.
    vTaskResume(hasty.handle());
    settle();
    EXPECT_EQ(timed.load(), errQUEUE_EMPTY);
}

TEST_F(Queues, OverwriteReplacesTheOnlyItem) {
    StaticQueue_t b;
    uint8_t s[sizeof(uint32_t)];
    QueueHandle_t one = xQueueCreateStatic(1, sizeof(uint32_t), s, &b);
    uint32_t a = 1, c = 2, out = 0;
    // Overwriting needs a queue of length one. The second call replaces 1 with 2 instead of
    // failing on the full queue, so the count stays 1.
    xQueueOverwrite(one, &a);
    xQueueOverwrite(one, &c);
    EXPECT_EQ(uxQueueMessagesWaiting(one), 1u);
    EXPECT_EQ(xQueueReceive(one, &out, 0), pdPASS);
    EXPECT_EQ(out, 2u);
    vQueueDelete(one);
}

TEST_F(Queues, BinaryAndCountingSemaphores) {
    StaticSemaphore_t bb, cb;
    SemaphoreHandle_t bin = xSemaphoreCreateBinaryStatic(&bb);
    EXPECT_EQ(bin, reinterpret_cast<SemaphoreHandle_t>(&bb));
    EXPECT_EQ(xSemaphoreTake(bin, 0), pdFALSE); // created empty
    EXPECT_EQ(xSemaphoreGive(bin), pdTRUE);
    EXPECT_EQ(xSemaphoreGive(bin), pdFALSE); // already full
    EXPECT_EQ(xSemaphoreTake(bin, 0), pdTRUE);

    // Maximum 3, initial count 2: one give fits, the next is refused, and three takes empty it.
    SemaphoreHandle_t cnt = xSemaphoreCreateCountingStatic(3, 2, &cb);
    EXPECT_EQ(uxSemaphoreGetCount(cnt), 2u);
    EXPECT_EQ(xSemaphoreGive(cnt), pdTRUE);
    EXPECT_EQ(xSemaphoreGive(cnt), pdFALSE);
    for(int i = 0; i < 3; i++)
        EXPECT_EQ(xSemaphoreTake(cnt, 0), pdTRUE);
    EXPECT_EQ(xSemaphoreTake(cnt, 0), pdFALSE);
    vSemaphoreDelete(bin);
    vSemaphoreDelete(cnt);
}

TEST_F(Queues, SemaphoreTakeTimesOutAtTheWrap) {
    // Replaces the start tick from SetUp with one 4 ticks before the counter wraps, so a wait of 8
    // ticks ends at tick 4.
    host_kernel_clock_use_manual(0xFFFFFFFC);
    StaticSemaphore_t bb;
    SemaphoreHandle_t bin = xSemaphoreCreateBinaryStatic(&bb);
    std::atomic<BaseType_t> r{-1};
    std::atomic<TickType_t> at{0};
    TestTask t("wrap", 5, [&] {
        r = xSemaphoreTake(bin, 8);
        at = xTaskGetTickCount();
    });
    settle();
    // The counter now reads 3. Comparing the start tick directly with the end tick 4 would have
    // ended the wait at once, so the result must still be -1.
    advance(7);
    EXPECT_EQ(r.load(), -1);
    advance(1);
    EXPECT_EQ(r.load(), pdFALSE);
    EXPECT_EQ(at.load(), 4u);
    vSemaphoreDelete(bin);
}

TEST_F(Queues, DynamicQueueUsesTheHeapHooks) {
    // No storage is passed, so the queue takes its memory from pvPortMalloc, and the delete below
    // returns it through vPortFree.
    QueueHandle_t d = xQueueCreate(2, sizeof(uint16_t));
    ASSERT_NE(d, nullptr);
    uint16_t v = 5, out = 0;
    xQueueSend(d, &v, 0);
    xQueueReceive(d, &out, 0);
    EXPECT_EQ(out, 5);
    vQueueDelete(d);
}

// The initial count 3 exceeds the maximum 2, and the halt comes from the creation call itself, so
// no task or scheduler start is needed.
TEST(QueuesDeath, CountingSemaphoreWithInitialAboveMaximumHalts) {
    StaticSemaphore_t b;
    EXPECT_DEATH(xSemaphoreCreateCountingStatic(2, 3, &b), "FreeRTOS Assert");
}

} // namespace
