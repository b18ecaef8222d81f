// Software timers and pending function calls on the "TimersSrv" task.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "semphr.h"
#include "timers.h"

namespace {

// Checks when and in which order the timer task carries out timer commands, expiries and pended
// calls. Commands go through a queue, so a test either settles after issuing one or first closes
// the gate, a semaphore that holds the timer task inside a pended call while commands pile up and
// ticks pass. Opening the gate lets the task catch up. The callback records the tick and task name
// in the fixture, which it finds through the timer's ID, and tests read these once the timer task
// is idle again.
class Timers : public ManualClock {
  protected:
    void SetUp() override {
        ManualClock::SetUp();
        // A binary semaphore starts out empty, so the first take blocks, which is what closes the
        // gate.
        gate = xSemaphoreCreateBinaryStatic(&gate_buffer);
        fired.clear();
    }
    void TearDown() override {
        vSemaphoreDelete(gate);
        ManualClock::TearDown();
    }

    // Every timer made here lives in the one timer_buffer, so a test must remove it before making
    // another.
    TimerHandle_t make(TickType_t period, bool reload) {
        return xTimerCreateStatic("t", period, reload ? pdTRUE : pdFALSE, this, on_timer,
                                  &timer_buffer);
    }
    // Static because the kernel takes a plain function pointer; the fixture comes back through the
    // ID that was set at creation.
    static void on_timer(TimerHandle_t t) {
        auto* self = static_cast<Timers*>(pvTimerGetTimerID(t));
        self->fired.push_back(xTaskGetTickCount());
        self->fired_in = pcTaskGetName(nullptr);
    }
    // Holds the timer task inside a pending call until open_gate.
    void close_gate() {
        xTimerPendFunctionCall(
            [](void* p, uint32_t) {
                xSemaphoreTake(static_cast<SemaphoreHandle_t>(p), portMAX_DELAY);
            },
            gate, 0, 0);
        // The timer task must have taken this call off the queue and be waiting in it before the
        // test queues anything else.
        settle();
    }
    // One give releases one held call, so each close_gate needs its own open_gate.
    void open_gate() {
        xSemaphoreGive(gate);
        settle();
    }
    void remove(TimerHandle_t t) {
        // Deletion is itself a queued command. Settling lets the timer task finish with the timer
        // before its buffer goes away.
        xTimerDelete(t, portMAX_DELAY);
        settle();
    }

    StaticSemaphore_t gate_buffer;
    SemaphoreHandle_t gate = nullptr;
    StaticTimer_t timer_buffer;
    std::vector<TickType_t> fired;
    std::string fired_in;
};

TEST_F(Timers, OneShotFiresOnceExactlyAtItsPeriodInTheTimerTask) {
    TimerHandle_t t = make(10, false);
    EXPECT_EQ(t, reinterpret_cast<TimerHandle_t>(&timer_buffer));
    EXPECT_EQ(xTimerIsTimerActive(t), pdFALSE);
    xTimerStart(t, 0);
    // The timer becomes active when the timer task handles the start, not when xTimerStart
    // returns.
    settle();
    EXPECT_EQ(xTimerIsTimerActive(t), pdTRUE);
    advance(9);
    EXPECT_TRUE(fired.empty());
    advance(1);
    EXPECT_EQ(fired, (std::vector<TickType_t>{kStart + 10}));
    EXPECT_EQ(fired_in, "TimersSrv");
    advance(30);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(xTimerIsTimerActive(t), pdFALSE);
    remove(t);
}

TEST_F(Timers, AutoReloadFiresEveryPeriod) {
    TimerHandle_t t = make(5, true);
    xTimerStart(t, 0);
    settle();
    // Sixteen ticks hold the expiries at 5, 10 and 15; the next would come at 20.
    advance(16);
    EXPECT_EQ(fired, (std::vector<TickType_t>{kStart + 5, kStart + 10, kStart + 15}));
    remove(t);
}

TEST_F(Timers, AStopQueuedAfterAStartWins) {
    TimerHandle_t t = make(4, true);
    // With the gate closed both commands wait in the queue and are then handled back to back, so
    // the last one decides.
    close_gate();
    xTimerStart(t, 0);
    xTimerStop(t, 0);
    open_gate();
    advance(20);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(xTimerIsTimerActive(t), pdFALSE);
    // And the other way round the timer runs.
    close_gate();
    xTimerStop(t, 0);
    xTimerStart(t, 0);
    open_gate();
    advance(4);
    EXPECT_EQ(fired.size(), 1u);
    remove(t);
}

TEST_F(Timers, MissedPeriodsAreEachCalled) {
    TimerHandle_t t = make(3, true);
    xTimerStart(t, 0);
    settle();
    close_gate();
    advance(10);
    EXPECT_TRUE(fired.empty());
    open_gate();
    // The clock already stands at kStart + 10 when these calls run, so all three record that tick
    // and the test counts them instead.
    EXPECT_EQ(fired.size(), 3u); // periods ending at 3, 6 and 9
    advance(2);
    EXPECT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired.back(), kStart + 12);
    remove(t);
}

TEST_F(Timers, StartCountsFromWhenItWasIssued) {
    TimerHandle_t t = make(5, false);
    close_gate();
    xTimerStart(t, 0);
    // The start is issued at kStart but handled at kStart + 3. Expiry must still be at kStart + 5,
    // not kStart + 8.
    advance(3);
    open_gate();
    advance(2);
    EXPECT_EQ(fired, (std::vector<TickType_t>{kStart + 5}));
    remove(t);
}

TEST_F(Timers, ChangePeriodStartsADormantTimer) {
    // The period is far too long to expire here, so a call at tick 7 can only come from the new
    // one.
    TimerHandle_t t = make(0xFFFFFFFF, false);
    EXPECT_EQ(xTimerChangePeriod(t, 7, 0), pdPASS);
    settle();
    EXPECT_EQ(xTimerGetPeriod(t), 7u);
    advance(7);
    EXPECT_EQ(fired, (std::vector<TickType_t>{kStart + 7}));
    remove(t);
}

TEST_F(Timers, DeleteStopsTheTimerAndFreesADynamicOne) {
    TimerHandle_t t = xTimerCreate("dyn", 2, pdTRUE, this, on_timer);
    ASSERT_NE(t, nullptr);
    xTimerStart(t, 0);
    advance(2);
    EXPECT_EQ(fired.size(), 1u);
    remove(t);
    // A timer still running would fire five more times in these ten ticks.
    advance(10);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Timers, PendingCallsRunInQueueOrderFromTasksAndInterrupts) {
    // Static so that the recording lambda captures nothing and converts to a function pointer.
    static std::vector<uint32_t> calls;
    calls.clear();
    auto record = [](void*, uint32_t v) { calls.push_back(v); };
    close_gate();
    xTimerPendFunctionCall(record, nullptr, 1, 0);
    {
        // The call from interrupt context is confined to this block, so the third call is again
        // made as a task.
        HostKernelIsrScope isr(40);
        BaseType_t woken = pdFALSE;
        xTimerPendFunctionCallFromISR(record, nullptr, 2, &woken);
    }
    xTimerPendFunctionCall(record, nullptr, 3, 0);
    open_gate();
    EXPECT_EQ(calls, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Timers, TheCommandQueueHoldsThirtyTwoCommands) {
    TimerHandle_t t = make(100, false);
    close_gate();
    int queued = 0;
    // The held call has already left the queue, so all its places are free. With no wait allowed,
    // the first start that finds it full fails at once and ends the loop.
    while(xTimerStart(t, 0) == pdPASS)
        queued++;
    EXPECT_EQ(queued, configTIMER_QUEUE_LENGTH);
    // Must come before remove(), which waits without limit for a place in the queue that the held
    // timer task could not free.
    open_gate();
    remove(t);
}

} // namespace
