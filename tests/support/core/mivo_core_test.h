/**
 * @file mivo_core_test.h
 * Starting the core runtime in a test process and running code on it.
 *
 *   class MyTest : public mivo_test::CoreTest {};           // real 1 ms tick
 *   class MyClockTest : public mivo_test::CoreClockTest {};  // controllable clock
 *
 *   TEST_F(MyTest, Works) {
 *       mivo_test::run_in_thread([] { ...code in a MivoThread...; return 0; });
 *   }
 *
 * The core is started once per process: mivo_init, an "Init" thread that
 * runs the scrubber (mivo_background), then the scheduler, while the test
 * runner's thread goes on as a task outside MivoThread. The log goes to the
 * test's standard output, as the debug port would show it (set
 * ORLUME_TEST_QUIET_LOG=1 to drop it); so does console output of threads
 * without their own sink, such as failures reported inside a MivoThread. CTest runs every
 * case in a process of its own; a binary run by hand may mix the two
 * fixtures, as each clock case gives the clock back to real time when it ends
 * (a fixture that overrides TearDown calls CoreClockTest::TearDown).
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/core.h"

namespace mivo_test {

/** Starts the core on the host's 1 ms clock (once per process). */
void core_start();
/** Starts the core on the controllable clock at start_tick (the core once
 *  per process; a call with the clock already manual changes nothing). */
void core_start_manual_clock(uint32_t start_tick);
/** Returns the kernel to the host's clock, continuing from the current tick. */
void core_restore_real_clock();

/** The "Init" thread that runs the scrubber. */
MivoThread* init_thread();

/** Runs body in a new MivoThread and returns its result once the thread is
 *  joined and freed. On the controllable clock the clock is pumped meanwhile. */
int32_t run_in_thread(std::function<int32_t()> body, const char* name = "TestThread",
                      uint32_t stack_size = 16384);

/** Joins a thread; on the controllable clock the clock is pumped meanwhile. */
void join(MivoThread* thread);

/** Advances the controllable clock by one tick every `period` of real time
 *  for as long as it lives (so code that sleeps makes progress). */
class ClockPump {
  public:
    explicit ClockPump(std::chrono::microseconds period = std::chrono::microseconds(200));
    ~ClockPump();
    ClockPump(const ClockPump&) = delete;
    ClockPump& operator=(const ClockPump&) = delete;

  private:
    std::atomic<bool> running_{true};
    std::thread pump_;
};

/** Holds the kernel's clock still while it lives, on a process that runs on
 *  the host's clock: time-outs of the firmware cannot expire while a test
 *  keeps a real peer waiting, however slow the machine is; the test moves
 *  the clock itself (host_kernel_clock_advance) where a time-out must pass.
 *  Meanwhile join() and run_in_thread() wait without moving the clock, so
 *  their threads must not sleep on it. */
class ClockPause {
  public:
    ClockPause();
    ~ClockPause();
    ClockPause(const ClockPause&) = delete;
    ClockPause& operator=(const ClockPause&) = delete;
};

/** Collects everything the log sends to its handlers while it lives. */
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    size_t calls() const;
    void clear();

  private:
    static void handler(const uint8_t* data, size_t size, void* context);
    mutable std::mutex mutex_;
    std::string text_;
    size_t calls_ = 0;
};

/** Core on the real clock. */
class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core_start();
    }
};

/** Core on the controllable clock; override start_tick to begin elsewhere. */
class CoreClockTest : public ::testing::Test {
  protected:
    virtual uint32_t start_tick() const {
        return 0;
    }
    void SetUp() override {
        core_start_manual_clock(start_tick());
    }
    // The next case of the process may expect the host's clock.
    void TearDown() override {
        core_restore_real_clock();
    }
};

/** Names the cases of a parameterised suite by their index: case0, case1... */
struct CaseIndexName {
    template <class Info> std::string operator()(const Info& info) const {
        return "case" + std::to_string(info.index);
    }
};

} // namespace mivo_test
