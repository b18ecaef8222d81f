// Shared pieces of the kernel tests: a task running a test body, and a
// fixture on the controllable clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "FreeRTOS.h"
#include "host_kernel.h"
#include "task.h"

// A kernel task that runs body once and then stays suspended until the
// object is destroyed (which deletes the task, unless a case deleted it).
class TestTask {
  public:
    TestTask(const char* name, UBaseType_t priority, std::function<void()> body,
             uint32_t depth = 1024)
        : body_(std::move(body)), stack_(depth) {
        handle_ = xTaskCreateStatic(entry, name, depth, this, priority, stack_.data(), &tcb_);
    }
    ~TestTask() {
        if(eTaskGetState(handle_) != eDeleted)
            vTaskDelete(handle_);
    }
    TestTask(const TestTask&) = delete;
    TestTask& operator=(const TestTask&) = delete;

    TaskHandle_t handle() const {
        return handle_;
    }
    StaticTask_t* buffer() {
        return &tcb_;
    }
    bool done() const {
        return done_.load();
    }
    eTaskState state() const {
        return eTaskGetState(handle_);
    }

  private:
    static void entry(void* p) {
        auto* self = static_cast<TestTask*>(p);
        self->body_();
        self->done_ = true;
        for(;;)
            vTaskSuspend(nullptr);
    }
    std::function<void()> body_;
    std::vector<StackType_t> stack_;
    StaticTask_t tcb_{};
    TaskHandle_t handle_ = nullptr;
    std::atomic<bool> done_{false};
};

// Starts the scheduler (once per process) and puts the test on the
// controllable clock at a chosen tick.
class ManualClock : public ::testing::Test {
  protected:
    static constexpr TickType_t kStart = 1000;
    void SetUp() override {
        host_kernel_start_scheduler();
        host_kernel_clock_use_manual(start_tick());
    }
    void TearDown() override {
        host_kernel_clock_use_real();
    }
    virtual TickType_t start_tick() const {
        return kStart;
    }
    static void advance(TickType_t ticks) {
        host_kernel_clock_advance(ticks);
    }
    static void settle() {
        host_kernel_settle();
    }
};
