// The work an interrupt handler hands to tasks, and the wait for it to be
// done that peripheral models use so as not to run ahead of the firmware.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "queue.h"
#include "semphr.h"

namespace {

constexpr int32_t kIrq = 45;
constexpr int32_t kOtherIrq = 46;
constexpr UBaseType_t kIndex = 1;

class IrqWork : public ManualClock {};

// Where the worker waits for the handler: its notification or a queue.
enum class Home { Notification, Queue };

// A task that waits at home, then, for each thing it got there, blocks once
// elsewhere (on `away`) before it comes back, as a service that asks another
// for data in the middle of its work.
struct Worker {
    Worker(Home home, bool busy_first)
        : home(home), queue(xQueueCreate(4, sizeof(int))), away(xSemaphoreCreateBinary()),
          task("worker", 5, [this, busy_first] { run(busy_first); }) {}
    ~Worker() {
        vTaskDelete(task.handle());
        vQueueDelete(queue);
        vSemaphoreDelete(away);
    }
    void run(bool busy_first) {
        if(busy_first)
            xSemaphoreTake(away, portMAX_DELAY);
        for(;;) {
            if(home == Home::Notification) {
                xTaskNotifyWaitIndexed(kIndex, 0, 0xFFFFFFFFU, nullptr, portMAX_DELAY);
            } else {
                int item = 0;
                xQueueReceive(queue, &item, portMAX_DELAY);
            }
            rounds++;
            xSemaphoreTake(away, portMAX_DELAY);
        }
    }
    // What a handler of `irq` does: notifies the worker or posts to its queue.
    void signal_from(int32_t irq) {
        std::thread([this, irq] {
            HostKernelIsrScope isr(irq);
            BaseType_t woken = pdFALSE;
            if(home == Home::Notification) {
                xTaskNotifyIndexedFromISR(task.handle(), kIndex, 1, eSetBits, &woken);
            } else {
                const int item = 1;
                xQueueSendFromISR(queue, &item, &woken);
            }
        }).join();
    }

    Home home;
    QueueHandle_t queue;
    SemaphoreHandle_t away;
    std::atomic<int> rounds{0};
    TestTask task;
};

// Runs host_kernel_wait_irq_work on a thread of its own.
struct Waiter {
    explicit Waiter(int32_t irq)
        : thread([this, irq] {
              host_kernel_wait_irq_work(irq);
              returned = true;
          }) {}
    ~Waiter() {
        thread.join();
    }
    std::atomic<bool> returned{false};
    std::thread thread;
};

// Long enough for a wait that wrongly returns to have done so; a sound one
// never returns here, however long the pause.
void pause_for_a_wrong_return() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST_F(IrqWork, WaitEndsOnlyWhenTheSignalledTaskIsBackAtItsWait) {
    struct Case {
        const char* name;
        Home home;
        bool busy_first; // the handler finds the worker away, not at home
    };
    for(const Case& c : {Case{"notified at home", Home::Notification, false},
                         Case{"notified while away", Home::Notification, true},
                         Case{"woken from a queue", Home::Queue, false}}) {
        SCOPED_TRACE(c.name);
        Worker worker(c.home, c.busy_first);
        settle();
        worker.signal_from(kIrq);
        if(c.busy_first) {
            // Comes home, finds the signal there and sets off without waiting.
            xSemaphoreGive(worker.away);
        }
        settle();
        ASSERT_EQ(worker.rounds.load(), 1);
        // Away in the middle of its work: the interrupt's work is not done.
        {
            Waiter waiter(kIrq);
            // What another interrupt handed over is another matter.
            host_kernel_wait_irq_work(kOtherIrq);
            pause_for_a_wrong_return();
            EXPECT_FALSE(waiter.returned.load());
            xSemaphoreGive(worker.away);
        }
        settle();
        // Back at home: nothing owed, the next wait returns at once.
        host_kernel_wait_irq_work(kIrq);
    }
}

TEST_F(IrqWork, TaskDeletedWithWorkOwedEndsTheWait) {
    auto worker = std::make_unique<Worker>(Home::Notification, false);
    settle();
    worker->signal_from(kIrq);
    settle();
    Waiter waiter(kIrq);
    pause_for_a_wrong_return();
    EXPECT_FALSE(waiter.returned.load());
    worker.reset();
}

TEST_F(IrqWork, SignalFromATaskOwesNoInterrupt) {
    Worker worker(Home::Notification, false);
    settle();
    xTaskNotifyIndexed(worker.task.handle(), kIndex, 1, eSetBits);
    settle();
    ASSERT_EQ(worker.rounds.load(), 1);
    // Returns though the worker is away.
    host_kernel_wait_irq_work(kIrq);
    xSemaphoreGive(worker.away);
    settle();
}

} // namespace
