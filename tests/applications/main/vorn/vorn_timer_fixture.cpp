/*
 * Gives a test a fresh timer engine whose events land in a recorder, and turns those events into
 * short strings to compare. The engine reports through EventRecorder::callback, which copies the
 * event under a mutex; take() and take_raw() empty that same list, so an event is seen by one
 * take. Tests move simulated time through advance_ms, while freeing an engine needs a helper
 * thread to move it.
 */
#include "vorn_timer_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/core.h"
#include "host_kernel.h"
#include "mivo_core_test.h"

namespace {

// The core runs once per test process, on the controllable clock.
void vorn_test_core_start() {
    mivo_test::core_start_manual_clock(1000);
}

} // namespace

std::string vorn_test_event_text(const VornTimerEvent& event) {
    static const char* const modes[] = {"Infinite", "Simple", "Interval"};
    static const char* const states[] = {"Idle", "Work", "Rest"};
    switch(event.type) {
        case VornTimerEventTypeTick:
            return "T" + std::to_string(event.time.elapsed_s) + "/" +
                   std::to_string(event.time.remain_s);
        case VornTimerEventTypeModeChanged:
            // The bound check keeps an unexpected mode from indexing past the three-entry table;
            // it prints as "M:?" instead.
            return std::string("M:") + (event.mode < 3 ? modes[event.mode] : "?");
        case VornTimerEventTypeStateChanged:
            return std::string("S:") + (event.state < 3 ? states[event.state] : "?");
        case VornTimerEventTypeIntervalEnded:
            return event.is_force_ended ? "E:forced" : "E:natural";
        default:
            return "?";
    }
}

void EventRecorder::callback(const VornTimerEvent* event, void* context) {
    auto* self = static_cast<EventRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(*event);
}

std::vector<std::string> EventRecorder::take() {
    std::vector<std::string> texts;
    for(const VornTimerEvent& e : take_raw()) {
        texts.push_back(vorn_test_event_text(e));
    }
    return texts;
}

std::vector<VornTimerEvent> EventRecorder::take_raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VornTimerEvent> taken;
    // Swapping under the lock copies out and empties in one step, so an event recorded meanwhile
    // waits for the next take.
    taken.swap(events_);
    return taken;
}

VornTimerConfig vorn_test_small_config(VornTimerMode mode) {
    VornTimerConfig config = vorn_timer_default_config;
    config.mode = mode;
    config.time_mn = 2;
    config.work_time_mn = 3;
    config.rest_time_mn = 1;
    config.cycle_count = 2;
    config.enable_autostart = false;
    config.enable_demo_mode = false;
    return config;
}

void VornTimerTest::SetUpTestSuite() {
    vorn_test_core_start();
}

void VornTimerTest::SetUp() {
    vorn_test_core_start();
    renew();
}

void VornTimerTest::TearDown() {
    free_engine();
}

void VornTimerTest::free_engine() {
    if(!timer_) {
        return;
    }
    free_timer(timer_);
    timer_ = nullptr;
    // Drops whatever the old engine reported, up to and during its freeing, so the next engine
    // starts with an empty recorder.
    recorder_.take_raw();
}

void VornTimerTest::free_timer(VornTimer* timer) {
    // Joining polls every 2 ticks, so the controllable clock has to move
    // until the engine thread has been scrubbed. Each step settles, which
    // waits for this thread too: it waits for the pump inside the kernel
    // so the pump's last step does not wait for it.
    std::atomic<bool> done{false};
    MivoSemaphore* pump_done = mivo_semaphore_alloc(1, 0);
    std::thread pump([&] {
        while(!done.load()) {
            host_kernel_clock_advance(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        mivo_semaphore_release(pump_done);
    });
    vorn_timer_free(timer);
    // Set only after the free has returned: stopping the pump earlier would freeze the clock while
    // the free still polls.
    done.store(true);
    mivo_check(mivo_semaphore_acquire(pump_done, MivoWaitForever) == MivoStatusOk);
    pump.join();
    // The pump touches the semaphore in its last step, so it is freed only after the join.
    mivo_semaphore_free(pump_done);
}

void VornTimerTest::renew() {
    free_engine();
    timer_ = vorn_timer_alloc();
    vorn_timer_set_callback(timer_, EventRecorder::callback, &recorder_);
}

void VornTimerTest::advance_ms(uint32_t ms) {
    host_kernel_clock_advance(ms);
}
