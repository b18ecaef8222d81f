// Shared set-up of the focus-timer engine tests: the core on the
// controllable clock, one engine, and a recorder of the events it reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/vorn_timer.h"
#include "vorn_timer_i.h"

// Events written compactly so that expected sequences read as tables:
// "T10/170" tick (elapsed/remain), "M:Interval" mode, "S:Rest" state,
// "E:forced" / "E:natural" interval end.
std::string vorn_test_event_text(const VornTimerEvent& event);

class EventRecorder {
  public:
    static void callback(const VornTimerEvent* event, void* context);

    std::vector<std::string> take();
    std::vector<VornTimerEvent> take_raw();

  private:
    std::mutex mutex_;
    std::vector<VornTimerEvent> events_;
};

class VornTimerTest : public ::testing::Test {
  public:
    // Starts the core once per process (controllable clock, scheduler).
    static void SetUpTestSuite();
    // vorn_timer_free while the clock moves on, as joining needs it.
    static void free_timer(VornTimer* timer);

  protected:
    void SetUp() override;
    void TearDown() override;

    // Lets simulated time pass; every wake-up it causes has been served
    // when this returns.
    void advance_ms(uint32_t ms);
    void advance_s(uint32_t seconds) {
        advance_ms(seconds * 1000U);
    }

    // Frees the engine; the clock moves on a little while the thread is joined.
    void free_engine();
    // A fresh engine with the recorder as its callback.
    void renew();

    void configure(const VornTimerConfig& config) {
        vorn_timer_set_config(timer_, &config);
    }
    VornTimerTime time() {
        VornTimerTime t{};
        vorn_timer_get_time(timer_, &t);
        return t;
    }
    VornTimerCycles cycles() {
        VornTimerCycles c{};
        vorn_timer_get_cycles(timer_, &c);
        return c;
    }
    std::vector<std::string> events() {
        return recorder_.take();
    }

    VornTimer* timer_ = nullptr;
    EventRecorder recorder_;
};

// A small configuration whose intervals are short enough to walk through.
VornTimerConfig vorn_test_small_config(VornTimerMode mode);
