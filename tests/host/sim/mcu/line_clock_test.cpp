// TIM5's background line clock: the lines that elapsed run in order, a
// stopped timer does not make up the time it was stopped, and the compare
// interrupt sees every line while it is enabled. The clock's time moves
// only when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mcu_tim.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t scans_per_second = 500;
constexpr uint32_t lines_per_scan = 24;
constexpr uint32_t scan_us = 1000000 / scans_per_second;

std::atomic<uint64_t> compares{0};

void on_compare(void*) {
    compares++;
}

// Waits for a count with a limit only a broken build reaches, then for the
// batch that ran those lines to end: a line is counted before its compare
// interrupt runs, and running no lines waits for the batch in progress.
bool wait_lines(uint64_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while(mcu_tim_lines() != lines) {
        if(mcu_tim_lines() > lines || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    mcu_tim_run_lines(0);
    return true;
}

class LineClock : public ::testing::Test {
  protected:
    void SetUp() override {
        mcu_tim_clock_use_manual(true);
        mcu_tim_reset_state();
        McuTimConfig line{};
        line.auto_reload = 100;
        line.compare[0] = 50;
        mcu_tim_configure(MCU_TIM5, &line);
        mcu_tim_set_handler(MCU_TIM5, on_compare, nullptr);
        compares = 0;
        mcu_tim_set_clock(scans_per_second, lines_per_scan);
        mcu_tim_enable(MCU_TIM5, true);
    }
    void TearDown() override {
        mcu_tim_set_clock(0, lines_per_scan);
        mcu_tim_set_handler(MCU_TIM5, nullptr, nullptr);
        mcu_tim_reset_state();
        mcu_tim_clock_use_manual(false);
    }
};

TEST_F(LineClock, RunsTheWholeScansThatElapsed) {
    struct Step {
        uint32_t advance_us;
        uint64_t lines_after;
    };
    // Less than a scan runs nothing; the rest of it and more run whole
    // scans, also many at once as when nothing listens.
    const Step steps[] = {
        {scan_us / 2, 0},
        {scan_us / 2, lines_per_scan},
        {3 * scan_us, 4 * lines_per_scan},
        {100 * scan_us + scan_us / 3, 104 * lines_per_scan},
        {scan_us, 105 * lines_per_scan},
    };
    for(const Step& step : steps) {
        mcu_tim_clock_advance(step.advance_us);
        EXPECT_TRUE(wait_lines(step.lines_after))
            << "expected " << step.lines_after << ", ran " << mcu_tim_lines();
    }
    EXPECT_EQ(compares.load(), 0U);
}

TEST_F(LineClock, AStoppedTimerDoesNotMakeUpTheGap) {
    mcu_tim_clock_advance(10 * scan_us);
    ASSERT_TRUE(wait_lines(10 * lines_per_scan));
    mcu_tim_enable(MCU_TIM5, false);
    mcu_tim_clock_advance(1000000);
    mcu_tim_enable(MCU_TIM5, true);
    mcu_tim_clock_advance(5 * scan_us);
    EXPECT_TRUE(wait_lines(15 * lines_per_scan)) << "ran " << mcu_tim_lines();
}

TEST_F(LineClock, TheCompareInterruptSeesEveryLineWhileEnabled) {
    mcu_tim_clock_advance(50 * scan_us);
    ASSERT_TRUE(wait_lines(50 * lines_per_scan));
    mcu_tim_set_cc1_interrupt(MCU_TIM5, true);
    mcu_tim_clock_advance(2 * scan_us);
    ASSERT_TRUE(wait_lines(52 * lines_per_scan));
    EXPECT_EQ(compares.load(), 2U * lines_per_scan);
    mcu_tim_set_cc1_interrupt(MCU_TIM5, false);
    mcu_tim_clock_advance(30 * scan_us);
    ASSERT_TRUE(wait_lines(82 * lines_per_scan));
    EXPECT_EQ(compares.load(), 2U * lines_per_scan);
}

} // namespace
