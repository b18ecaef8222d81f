// The USB library's bus state and callbacks as the cable and the host move:
// the board's controller model raises its interrupt, the handler the
// firmware installs feeds the library, and the device task runs the
// callbacks in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "wait_until.h"
#include "mcu_usb.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_usb.h"
#include "tusb.h"

namespace {

// Callbacks record on the device task while the test thread takes the list, so both go through
// this lock.
std::mutex calls_mutex;
std::vector<std::string> calls;

void record(const std::string& call) {
    std::lock_guard<std::mutex> g(calls_mutex);
    calls.push_back(call);
}

// Waits for at least `count` calls but hands over all there are, so a surplus callback fails the
// comparison too. At the time limit it returns what has come, and a count of 0 returns at once.
std::vector<std::string> take_calls(size_t count) {
    const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
    for(;;) {
        {
            // The lock is released before the sleep, or the device task could not record what is
            // being waited for.
            std::lock_guard<std::mutex> g(calls_mutex);
            if(calls.size() >= count || std::chrono::steady_clock::now() > limit) {
                std::vector<std::string> out;
                out.swap(calls);
                return out;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void usb_isr(void*) {
    tud_int_handler(0);
}

// Must be true before the device task starts, or its loop would end at once.
std::atomic<bool> task_running{false};

int32_t device_task(void*) {
    tud_init(0);
    while(task_running)
        tud_task_ext(20, false);
    return 0;
}

} // namespace

extern "C" {
// The least a device gives a host: one configuration without interfaces.
const uint8_t* tud_descriptor_device_cb(void) {
    // Static, because the library reads the descriptor after this function has returned.
    static const uint8_t device[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                                       0x12, 0x13, 0x62, 0x01, 0x01, 0, 0, 0,  1};
    return device;
}
const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    static const uint8_t configuration[9] = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    return index == 0 ? configuration : nullptr;
}
const uint16_t* tud_descriptor_string_cb(uint8_t, uint16_t) {
    return nullptr;
}
void tud_mount_cb(void) {
    // Each callback records the state the library reports at that moment, so one that runs before
    // its state has changed leaves a different text and fails the comparison.
    record(tud_mounted() ? "mount" : "mount while unmounted");
}
void tud_umount_cb(void) {
    record(tud_mounted() ? "umount while mounted" : "umount");
}
void tud_suspend_cb(bool) {
    record(tud_suspended() ? "suspend" : "suspend while running");
}
void tud_resume_cb(void) {
    record(tud_suspended() ? "resume while suspended" : "resume");
}
}

namespace {

// The last two fields are the state expected once the step's callbacks have run.
struct Step {
    const char* what;
    std::function<bool()> act;
    bool changed; // the model took it as a change
    std::vector<std::string> callbacks;
    bool mounted;
    bool suspended;
};

bool plug() {
    return mcu_usb_set_cable(true);
}
bool unplug() {
    return mcu_usb_set_cable(false);
}
bool suspend() {
    return mcu_usb_set_suspended(true);
}
bool resume() {
    return mcu_usb_set_suspended(false);
}

class UsbBus : public mivo_test::CoreTest {};

TEST_F(UsbBus, CallbacksFollowTheCableAndTheHostInOrder) {
    mivo_hal_interrupt_install_vectors();
    mivo_hal_bus_init_early();
    mcu_usb_reset_state();
    // The handler goes in before the task starts, since the task's tud_init() brings up the
    // controller whose interrupts it must pass on.
    mivo_hal_usb_set_irq(usb_isr, nullptr);
    task_running = true;
    MivoThread* task = mivo_thread_alloc_ex("USBSrv", 4096, device_task, nullptr);
    mivo_thread_start(task);
    // A host on the cable from the start enumerates the device.
    EXPECT_EQ(take_calls(1), std::vector<std::string>{"mount"});

    // Each step starts from the state the one before it left, so their order matters. Unplugging a
    // suspended bus is expected to give "umount" alone, with no "resume", and to clear the
    // suspended state.
    const std::vector<Step> steps = {
        {"suspend", suspend, true, {"suspend"}, true, true},
        {"suspend again", suspend, false, {}, true, true},
        {"resume", resume, true, {"resume"}, true, false},
        {"resume again", resume, false, {}, true, false},
        {"suspend before unplugging", suspend, true, {"suspend"}, true, true},
        {"unplug", unplug, true, {"umount"}, false, false},
        {"unplug again", unplug, false, {}, false, false},
        {"suspend without a cable", suspend, false, {}, false, false},
        {"plug", plug, true, {"mount"}, true, false},
        {"plug again", plug, false, {}, true, false},
        {"out and in at once",
         [] { return unplug() && plug(); },
         true,
         {"umount", "mount"},
         true,
         false},
    };
    for(const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), step.changed);
        // A step without callbacks shows any it caused in the next one's.
        if(!step.callbacks.empty()) {
            // This also holds the test back until the device task has caught up, so the state
            // checks below do not run too early.
            EXPECT_EQ(take_calls(step.callbacks.size()), step.callbacks);
        }
        EXPECT_EQ(tud_mounted(), step.mounted);
        EXPECT_EQ(tud_suspended(), step.suspended);
        EXPECT_EQ(tud_connected(), mcu_usb_cable());
    }
    // The flag has to fall before the join, or the task would never return. The thread is freed
    // only once it has ended.
    task_running = false;
    mivo_test::join(task);
    mivo_thread_free(task);
    mivo_hal_usb_set_irq(nullptr, nullptr);
    // With the task joined no callback can still arrive, so one look without waiting is enough to
    // show that the last step left nothing extra.
    EXPECT_EQ(take_calls(0), std::vector<std::string>{});
}

} // namespace
