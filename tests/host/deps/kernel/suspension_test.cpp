// Scheduler suspension: while one thread has the scheduler suspended, every
// other task and thread is held at its next kernel call, so no task is
// created, deleted, woken or resumed until the resume. The suspender's own
// calls take effect at once, but a task it makes ready runs only after the
// resume, and a task it deletes ends wherever it waits.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "queue.h"
#include "wait_until.h"

namespace {

using mivo_test::wait_until;

class Suspension : public ManualClock {};

// Spins outside the kernel, as task code between two kernel calls does.
void spin_until(const std::atomic<bool>& go) {
    while(!go.load())
        std::this_thread::yield();
}

// What a request works on: a task that exists before the suspension, a
// queue it waits on, and the task a request may create.
struct Scene {
    StaticQueue_t queue_buffer{};
    uint8_t queue_storage[sizeof(uint32_t)]{};
    QueueHandle_t queue = nullptr;
    std::unique_ptr<TestTask> target;
    std::unique_ptr<TestTask> created;
    std::atomic<bool> target_ran{false};
    std::atomic<bool> created_ran{false};

    Scene() {
        queue = xQueueCreateStatic(1, sizeof(uint32_t), queue_storage, &queue_buffer);
    }
    ~Scene() {
        created.reset();
        target.reset();
        vQueueDelete(queue);
    }
};

struct Request {
    const char* name;
    std::function<void(Scene&)> prepare; // before the suspension
    std::function<void(Scene&)> ask;
    std::function<bool(Scene&)> taken; // the request has taken effect
    // The task the request makes ready and whether it has run since; null
    // where the request makes none ready.
    std::function<TaskHandle_t(Scene&)> readied;
    std::function<bool(Scene&)> ran;
};

const Request kRequests[] = {
    {"delete", [](Scene& s) { s.target = std::make_unique<TestTask>("target", 5, [] {}); },
     [](Scene& s) { vTaskDelete(s.target->handle()); },
     [](Scene& s) { return eTaskGetState(s.target->handle()) == eDeleted; }, nullptr, nullptr},
    {"create", [](Scene&) {},
     [](Scene& s) {
         s.created = std::make_unique<TestTask>("late", 5, [&s] { s.created_ran = true; });
     },
     [](Scene&) { return xTaskGetHandle("late") != nullptr; },
     [](Scene& s) { return s.created->handle(); }, [](Scene& s) { return s.created_ran.load(); }},
    {"wake",
     [](Scene& s) {
         s.target = std::make_unique<TestTask>("target", 5, [&s] {
             uint32_t v = 0;
             xQueueReceive(s.queue, &v, portMAX_DELAY);
             s.target_ran = true;
         });
     },
     [](Scene& s) {
         const uint32_t v = 7;
         xQueueSend(s.queue, &v, 0);
     },
     [](Scene& s) { return s.target_ran.load(); }, [](Scene& s) { return s.target->handle(); },
     [](Scene& s) { return s.target_ran.load(); }},
    {"resume",
     [](Scene& s) {
         s.target = std::make_unique<TestTask>("target", 5, [&s] {
             vTaskSuspend(nullptr);
             s.target_ran = true;
         });
     },
     [](Scene& s) { vTaskResume(s.target->handle()); },
     [](Scene& s) { return s.target_ran.load(); }, [](Scene& s) { return s.target->handle(); },
     [](Scene& s) { return s.target_ran.load(); }},
};

// A task or a foreign thread that, once let go, spins its way to one
// request and then blocks until it is stopped.
class Requester {
  public:
    Requester(bool foreign, std::function<void()> ask) : ask_(std::move(ask)) {
        if(foreign) {
            thread_ = std::thread([this] {
                handle_ = xTaskGetCurrentTaskHandle();
                run();
                ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            });
            EXPECT_TRUE(wait_until([this] { return handle_.load() != nullptr; }));
        } else {
            task_ = std::make_unique<TestTask>("asker", 5, [this] { run(); });
            handle_ = task_->handle();
        }
    }
    ~Requester() {
        if(thread_.joinable()) {
            xTaskNotifyGive(handle_.load());
            thread_.join();
        }
    }
    void go() {
        go_ = true;
    }
    TaskHandle_t handle() const {
        return handle_.load();
    }
    bool asked() const {
        return asked_.load();
    }

  private:
    void run() {
        spin_until(go_);
        ask_();
        asked_ = true;
    }
    std::function<void()> ask_;
    std::atomic<bool> go_{false};
    std::atomic<bool> asked_{false};
    std::atomic<TaskHandle_t> handle_{nullptr};
    std::unique_ptr<TestTask> task_;
    std::thread thread_;
};

TEST_F(Suspension, WhatOtherThreadsAskForWaitsForTheResume) {
    for(const Request& request : kRequests) {
        for(const bool foreign : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << request.name << (foreign ? " by a foreign thread" : " by a task"));
            Scene scene;
            request.prepare(scene);
            settle();
            Requester requester(foreign, [&] { request.ask(scene); });

            vTaskSuspendAll();
            const UBaseType_t tasks = uxTaskGetNumberOfTasks();
            requester.go();
            // Held at its request (or, if it got through, blocked after it).
            EXPECT_TRUE(
                wait_until([&] { return host_kernel_task_is_waiting(requester.handle()); }));
            EXPECT_FALSE(requester.asked());
            EXPECT_FALSE(request.taken(scene));
            EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks);
            xTaskResumeAll();

            EXPECT_TRUE(wait_until([&] { return requester.asked() && request.taken(scene); }));
        }
    }
}

TEST_F(Suspension, ATaskTheSuspenderMakesReadyRunsOnlyAfterTheResume) {
    for(const Request& request : kRequests) {
        if(request.readied == nullptr)
            continue;
        SCOPED_TRACE(request.name);
        Scene scene;
        request.prepare(scene);
        settle();

        vTaskSuspendAll();
        request.ask(scene);
        TaskHandle_t readied = request.readied(scene);
        // Held before its first step (or, if it got through, blocked after it).
        EXPECT_TRUE(wait_until([&] { return host_kernel_task_is_waiting(readied); }));
        EXPECT_FALSE(request.ran(scene));
        EXPECT_EQ(eTaskGetState(readied), eReady);
        xTaskResumeAll();

        EXPECT_TRUE(wait_until([&] { return request.ran(scene); }));
    }
}

// A task the suspender deletes ends where it stands, also where it waits
// for the suspension to end; the suspender does not wait for its resume.
TEST_F(Suspension, TheSuspenderDeletesATaskWhereverItWaits) {
    struct Place {
        const char* name;
        bool before_suspension; // gets there while the scheduler still runs
        std::function<void()> call;
    };
    const Place places[] = {
        {"blocked in a wait", true, [] { ulTaskNotifyTake(pdTRUE, portMAX_DELAY); }},
        {"at a kernel call", false, [] { (void)uxTaskPriorityGet(nullptr); }},
        {"entering a critical section", false,
         [] {
             taskENTER_CRITICAL();
             taskEXIT_CRITICAL();
         }},
        {"suspending the scheduler", false,
         [] {
             vTaskSuspendAll();
             xTaskResumeAll();
         }},
    };
    for(const Place& place : places) {
        SCOPED_TRACE(place.name);
        std::atomic<bool> go{false};
        std::atomic<bool> past{false};
        TestTask victim("victim", 5, [&] {
            spin_until(go);
            place.call();
            past = true;
        });
        if(place.before_suspension) {
            go = true;
            EXPECT_TRUE(wait_until([&] { return host_kernel_task_is_waiting(victim.handle()); }));
        }
        vTaskSuspendAll();
        go = true;
        EXPECT_TRUE(wait_until([&] { return host_kernel_task_is_waiting(victim.handle()); }));
        vTaskDelete(victim.handle());
        EXPECT_EQ(eTaskGetState(victim.handle()), eDeleted);
        xTaskResumeAll();
        EXPECT_FALSE(past.load());
    }
}

// What the command line's "top" does, all within one suspension: the
// snapshot and then each listed task's stack figure, name and details,
// while other threads create and delete tasks as fast as they can.
TEST_F(Suspension, AWalkOfTheTasksStandsWhileOthersCreateAndDeleteTasks) {
    // Under a sanitizer a task starts many times slower: fewer walks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kWalks = 25;
#else
    constexpr int kWalks = 200;
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto churn = [&] {
        for(int i = 0; !stop.load(); i++) {
            // Tasks that end by themselves and tasks that are deleted.
            const bool ends_itself = i % 2 == 0;
            std::function<void()> body = [] {};
            if(ends_itself)
                body = [] { vTaskDelete(nullptr); };
            TestTask passing("passing", 5, body);
            while(ends_itself && passing.state() != eDeleted)
                std::this_thread::yield();
            rounds++;
        }
    };
    std::vector<std::thread> foreign;
    for(int i = 0; i < 2; i++)
        foreign.emplace_back(churn);
    auto task = std::make_unique<TestTask>("churn", 5, churn);

    for(int walk = 0; walk < kWalks; walk++) {
        const int seen = rounds.load();
        ASSERT_TRUE(wait_until([&] { return rounds.load() > seen; }));
        vTaskSuspendAll();
        const UBaseType_t count = uxTaskGetNumberOfTasks();
        std::vector<TaskStatus_t> status(count + 8);
        const UBaseType_t listed = uxTaskGetSystemState(status.data(), status.size(), nullptr);
        EXPECT_EQ(listed, count);
        for(UBaseType_t i = 0; i < listed; i++) {
            const TaskStatus_t& s = status[i];
            const auto depth = static_cast<UBaseType_t>(s.pxEndOfStack - s.pxStackBase + 1);
            EXPECT_LE(uxTaskGetStackHighWaterMark(s.xHandle), depth);
            EXPECT_STREQ(pcTaskGetName(s.xHandle), s.pcTaskName);
            TaskStatus_t again{};
            vTaskGetInfo(s.xHandle, &again, pdTRUE, eInvalid);
            EXPECT_EQ(again.xTaskNumber, s.xTaskNumber) << "a new task in the place of " << i;
            EXPECT_NE(eTaskGetState(s.xHandle), eDeleted);
        }
        EXPECT_EQ(uxTaskGetNumberOfTasks(), count);
        xTaskResumeAll();
    }

    stop = true;
    for(std::thread& t : foreign)
        t.join();
    EXPECT_TRUE(wait_until([&] { return task->done(); }));
}

} // namespace
