// Holding the host's clock: the tick stands and no time-out expires until
// the release, which goes on from the same tick.
#include <chrono>
#include <thread>

#include "kernel_test_support.h"
#include "timers.h"
#include "wait_until.h"

namespace {

using std::chrono::steady_clock;

class ClockHold : public ::testing::Test {
  protected:
    void SetUp() override {
        host_kernel_start_scheduler();
        host_kernel_clock_use_real();
    }
    void TearDown() override {
        host_kernel_clock_release();
    }
    // Host milliseconds since `from`, rounded up: no tick can have passed
    // beyond that.
    static TickType_t host_ms_since(steady_clock::time_point from) {
        const auto d = steady_clock::now() - from;
        return static_cast<TickType_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
               1;
    }
};

TEST_F(ClockHold, NothingTimesOutWhileHeldAndTheTickGoesOnFromWhereItStood) {
    std::atomic<bool> woke{false};
    host_kernel_clock_hold(0);
    ASSERT_TRUE(host_kernel_clock_is_held());
    const TickType_t stood = xTaskGetTickCount();
    TestTask sleeper("sleeper", 5, [&] {
        vTaskDelay(5);
        woke = true;
    });
    // Far longer than the delay on the host's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(xTaskGetTickCount(), stood);

    const auto released = steady_clock::now();
    host_kernel_clock_release();
    const TickType_t after = xTaskGetTickCount();
    EXPECT_FALSE(host_kernel_clock_is_held());
    // The 60 ms held do not count: only what passed since the release.
    EXPECT_LE(static_cast<TickType_t>(after - stood), host_ms_since(released));
    ASSERT_TRUE(mivo_test::wait_until([&] { return woke.load(); }));
}

TEST_F(ClockHold, AHoldAheadStopsTheClockThereAndEarlierDeadlinesStillCome) {
    static std::atomic<int> fired{0};
    fired = 0;
    // The timer task takes the delete after the case has returned: the
    // timer's memory must outlive it.
    static StaticTimer_t buffer;
    // Due 10 ticks after its start, which is counted from the call: before
    // the stop, however late the timer task takes the command.
    TimerHandle_t timer = xTimerCreateStatic(
        "early", 10, pdFALSE, nullptr, [](TimerHandle_t) { fired++; }, &buffer);
    ASSERT_EQ(xTimerStart(timer, portMAX_DELAY), pdPASS);
    const TickType_t before = xTaskGetTickCount();
    host_kernel_clock_hold(30);
    const TickType_t after = xTaskGetTickCount();
    ASSERT_TRUE(mivo_test::wait_until([] { return host_kernel_clock_is_held(); }));
    ASSERT_TRUE(mivo_test::wait_until([] { return fired.load() == 1; }));
    const TickType_t stood = xTaskGetTickCount();
    EXPECT_GE(stood, before + 30);
    EXPECT_LE(stood, after + 30);
    // A later hold does not move the stop on.
    host_kernel_clock_hold(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(xTaskGetTickCount(), stood);
    host_kernel_clock_release();
    xTimerDelete(timer, portMAX_DELAY);
}

TEST_F(ClockHold, SoftwareTimersWaitForTheRelease) {
    static std::atomic<int> fired{0};
    fired = 0;
    // The timer task takes the delete after the case has returned: the
    // timer's memory must outlive it.
    static StaticTimer_t buffer;
    TimerHandle_t timer = xTimerCreateStatic(
        "t", 20, pdFALSE, nullptr, [](TimerHandle_t) { fired++; }, &buffer);
    host_kernel_clock_hold(0);
    ASSERT_EQ(xTimerStart(timer, portMAX_DELAY), pdPASS);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(fired.load(), 0);
    host_kernel_clock_release();
    ASSERT_TRUE(mivo_test::wait_until([] { return fired.load() == 1; }));
    xTimerDelete(timer, portMAX_DELAY);
}

} // namespace
