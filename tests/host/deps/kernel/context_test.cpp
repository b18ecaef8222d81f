// Interrupt context, critical sections, interrupt masks, scheduler
// suspension, the rules of the interrupt-safe calls, halts on blocking where
// the kernel forbids it, and freezing the other threads for a crash report.
#include <unistd.h>

#include <functional>
#include <thread>

#include "event_groups.h"
#include "kernel_test_support.h"
#include "queue.h"
#include "semphr.h"

namespace {

// Adds nothing to ManualClock; the tick stands at kStart unless a case advances it.
class Context : public ManualClock {};

// The innermost scope sets the interrupt number and its end restores the outer one, here 7, 9, 7;
// outside, the number is -1. Being in an interrupt does not mask by itself. The 0 saved by the
// critical section stands for "not masked before", and handing it back lifts the mask.
TEST_F(Context, InterruptScopeMarksTheThreadAndNests) {
    EXPECT_EQ(xPortIsInsideInterrupt(), pdFALSE);
    EXPECT_EQ(host_kernel_get_irq_number(), -1);
    {
        HostKernelIsrScope outer(7);
        EXPECT_EQ(xPortIsInsideInterrupt(), pdTRUE);
        EXPECT_EQ(host_kernel_get_irq_number(), 7);
        EXPECT_FALSE(host_kernel_is_irq_masked());
        {
            HostKernelIsrScope inner(9);
            EXPECT_EQ(host_kernel_get_irq_number(), 9);
        }
        EXPECT_EQ(host_kernel_get_irq_number(), 7);
        const uint32_t saved = taskENTER_CRITICAL_FROM_ISR();
        EXPECT_EQ(saved, 0u);
        EXPECT_TRUE(host_kernel_is_irq_masked());
        taskEXIT_CRITICAL_FROM_ISR(saved);
        EXPECT_FALSE(host_kernel_is_irq_masked());
    }
    EXPECT_EQ(xPortIsInsideInterrupt(), pdFALSE);
}

// Critical sections are counted: after two enters and one exit the mask still stands.
// ulSetInterruptMask returns the earlier state, and vClearInterruptMask puts that state back, so
// the inner pair must not unmask the section around it.
TEST_F(Context, MaskQueryFollowsNesting) {
    EXPECT_FALSE(host_kernel_is_irq_masked());
    taskENTER_CRITICAL();
    taskENTER_CRITICAL();
    EXPECT_TRUE(host_kernel_is_irq_masked());
    taskEXIT_CRITICAL();
    EXPECT_TRUE(host_kernel_is_irq_masked());
    const uint32_t inner = ulSetInterruptMask();
    EXPECT_NE(inner, 0u); // already masked
    vClearInterruptMask(inner);
    EXPECT_TRUE(host_kernel_is_irq_masked());
    taskEXIT_CRITICAL();
    EXPECT_FALSE(host_kernel_is_irq_masked());

    const uint32_t outer = ulSetInterruptMask();
    EXPECT_EQ(outer, 0u);
    vClearInterruptMask(outer);
    EXPECT_FALSE(host_kernel_is_irq_masked());
    taskDISABLE_INTERRUPTS();
    EXPECT_TRUE(host_kernel_is_irq_masked());
    taskENABLE_INTERRUPTS();
    EXPECT_FALSE(host_kernel_is_irq_masked());
    // Scheduler suspension is not an interrupt mask.
    vTaskSuspendAll();
    EXPECT_FALSE(host_kernel_is_irq_masked());
    xTaskResumeAll();
}

// Masked code and interrupt handlers exclude each other.
TEST_F(Context, InterruptWaitsWhileAnotherThreadHoldsTheMask) {
    // The first entry spells out the tuple type, from which the list's element type is deduced;
    // the other braces convert to it. Scheduler suspension is in the table although the mask query
    // does not report it: it holds handlers off all the same.
    for(const auto& [what, enter, leave] :
        {std::tuple<const char*, std::function<void()>, std::function<void()>>{
             "critical", [] { taskENTER_CRITICAL(); }, [] { taskEXIT_CRITICAL(); }},
         {"disabled", [] { taskDISABLE_INTERRUPTS(); }, [] { taskENABLE_INTERRUPTS(); }},
         {"suspended", [] { vTaskSuspendAll(); }, [] { xTaskResumeAll(); }}}) {
        SCOPED_TRACE(what);
        enter();
        std::atomic<bool> handled{false};
        // The scope's constructor is what waits, so handled stays false until the mask is lifted.
        std::thread irq([&] {
            HostKernelIsrScope isr(3);
            handled = true;
        });
        // Gives a handler that wrongly gets through 20 ms to show itself.
        usleep(20000);
        EXPECT_FALSE(handled.load());
        // Must come before the join, as the thread cannot finish while the mask is held.
        leave();
        irq.join();
        EXPECT_TRUE(handled.load());
    }
}

// With a wait of 0 a full queue is an ordinary answer, errQUEUE_FULL, and not a halt. The queue
// has one slot, so the second send meets that case.
TEST_F(Context, NonBlockingCallsAreFineInsideACriticalSection) {
    StaticQueue_t b;
    uint8_t st[4];
    QueueHandle_t q = xQueueCreateStatic(1, 4, st, &b);
    uint32_t v = 1;
    taskENTER_CRITICAL();
    EXPECT_EQ(xQueueSend(q, &v, 0), pdPASS);
    EXPECT_EQ(xQueueSend(q, &v, 0), errQUEUE_FULL);
    EXPECT_EQ(uxQueueMessagesWaiting(q), 1u);
    taskEXIT_CRITICAL();
    vQueueDelete(q);
}

// The queue has one slot, yet two sends pass: the first item goes to the waiting receiver and the
// second fills the slot. A third is refused at once, and so is a second receive after the slot has
// been emptied.
TEST_F(Context, InterruptVariantsNeverWaitAndReportWokenTasks) {
    StaticQueue_t b;
    uint8_t st[4];
    QueueHandle_t q = xQueueCreateStatic(1, 4, st, &b);
    std::atomic<uint32_t> got{0};
    TestTask rx("rx", 5, [&] {
        uint32_t v = 0;
        xQueueReceive(q, &v, portMAX_DELAY);
        got = v;
    });
    // The receiver has to be blocked on the queue before the handler sends, or no task would be
    // woken.
    settle();
    {
        HostKernelIsrScope isr(21);
        BaseType_t woken = pdFALSE;
        uint32_t v = 5;
        EXPECT_EQ(xQueueSendFromISR(q, &v, &woken), pdPASS);
        EXPECT_EQ(woken, pdTRUE);
        // The interrupt calls set this flag but do not clear it, so it is reset before the next
        // check.
        woken = pdFALSE;
        EXPECT_EQ(xQueueSendFromISR(q, &v, &woken), pdPASS);
        EXPECT_EQ(woken, pdFALSE);
        EXPECT_EQ(xQueueSendFromISR(q, &v, &woken), errQUEUE_FULL);
        EXPECT_EQ(xQueueIsQueueFullFromISR(q), pdTRUE);
        uint32_t out = 0;
        EXPECT_EQ(xQueueReceiveFromISR(q, &out, &woken), pdPASS);
        EXPECT_EQ(xQueueReceiveFromISR(q, &out, &woken), pdFAIL);
        EXPECT_EQ(uxQueueMessagesWaitingFromISR(q), 0u);
        portYIELD_FROM_ISR(woken);
    }
    settle();
    // Both sends carry 5, so this shows that an item arrived, not which of the two.
    EXPECT_EQ(got.load(), 5u);

    StaticSemaphore_t sb;
    SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sb);
    TestTask waiter("sem", 5, [&] { xSemaphoreTake(sem, portMAX_DELAY); });
    settle();
    {
        HostKernelIsrScope isr(22);
        BaseType_t woken = pdFALSE;
        EXPECT_EQ(xSemaphoreGiveFromISR(sem, &woken), pdTRUE);
        EXPECT_EQ(woken, pdTRUE);
        EXPECT_EQ(xSemaphoreTakeFromISR(sem, &woken), pdFALSE); // handed to the waiter
        // The task was waiting for the semaphore, not for this notification; the call must be
        // accepted even so.
        vTaskNotifyGiveIndexedFromISR(waiter.handle(), 1, &woken);
        EXPECT_EQ(xTaskGetTickCountFromISR(), kStart);
    }
    // Lets the waiter finish before the semaphore it used is deleted.
    settle();
    EXPECT_TRUE(waiter.done());
    vSemaphoreDelete(sem);
    vQueueDelete(q);
}

// A call that would block where the kernel cannot block halts.
struct BlockCase {
    const char* name;
    std::function<void()> enter;
    std::function<void()> call;
};

// Pairs four contexts with five blocking calls, 20 combinations, and expects an assertion in each.
// The waits are nonzero, since a wait of 0 does not block. The objects are static so that lambdas
// can reach them without capturing.
TEST(ContextDeath, BlockingCallsHaltWhereTheKernelCannotBlock) {
    static StaticQueue_t qb;
    static uint8_t st[4];
    static QueueHandle_t q = nullptr;
    static StaticSemaphore_t sb;
    static StaticEventGroup_t gb;
    auto queue = [] {
        // Created on first use, which happens in the child process of a death check; the parent's
        // q stays null.
        if(q == nullptr)
            q = xQueueCreateStatic(1, 4, st, &qb);
        return q;
    };
    const std::function<void()> contexts[][2] = {
        {[] { taskENTER_CRITICAL(); }, [] {}},
        {[] { taskDISABLE_INTERRUPTS(); }, [] {}},
        {[] { host_kernel_isr_enter(17); }, [] {}},
        {[] { vTaskSuspendAll(); }, [] {}},
    };
    const std::function<void()> calls[] = {
        [queue] {
            uint32_t v;
            xQueueReceive(queue(), &v, 5);
        },
        [] { xSemaphoreTake(xSemaphoreCreateBinaryStatic(&sb), portMAX_DELAY); },
        [] { vTaskDelay(3); },
        [] { xTaskNotifyWaitIndexed(1, 0, 0, nullptr, 10); },
        [] { xEventGroupWaitBits(xEventGroupCreateStatic(&gb), 1, pdTRUE, pdTRUE, 10); },
    };
    for(size_t ci = 0; ci < std::size(contexts); ci++) {
        for(size_t k = 0; k < std::size(calls); k++) {
            SCOPED_TRACE(testing::Message() << "context " << ci << " call " << k);
            // The statement runs in a child process, so a halt or a context left open does not
            // carry over to the next combination. The scheduler is started in there for the same
            // reason.
            EXPECT_DEATH(
                {
                    host_kernel_start_scheduler();
                    contexts[ci][0]();
                    calls[k]();
                },
                "FreeRTOS Assert");
        }
    }
}

// Interrupt code has to use taskENTER_CRITICAL_FROM_ISR, as the nesting case does; the task form
// asserts.
TEST(ContextDeath, TaskCriticalSectionFromAnInterruptHalts) {
    EXPECT_DEATH(
        {
            HostKernelIsrScope isr(4);
            taskENTER_CRITICAL();
        },
        "FreeRTOS Assert");
}

// Runs in a child process whose exit code is the verdict: 2 if the ticker went on running, 3 if an
// interrupt got in after the halt, 0 if neither happened. It leaves through _exit, because the
// holder thread never ends and could not be joined.
TEST(ContextHalt, HaltFreezesOtherThreadsAndNeverWaitsForThem) {
    EXPECT_EXIT(
        {
            host_kernel_start_scheduler();
            static std::atomic<int> ticks{0};
            static std::atomic<bool> irq_ran{false};
            TestTask ticker("ticker", 5, [] {
                for(;;) {
                    ticks++;
                    vTaskDelay(1);
                }
            });
            // Another thread sits in a critical section without calling the kernel.
            std::atomic<bool> holding{false};
            std::thread holder([&] {
                // Never left again, so a halt that waited for this section to end would hang.
                taskENTER_CRITICAL();
                holding = true;
                for(;;)
                    pause();
            });
            while(ticks.load() < 3 || !holding.load())
                usleep(1000);
            host_kernel_halt_others();
            // A ticker kept from running may still finish the round it is in.
            const int frozen = ticks.load();
            usleep(20000);
            if(ticks.load() > frozen + 1)
                _exit(2);
            // The halting thread still gets its critical section and kernel calls.
            taskENTER_CRITICAL();
            (void)pcTaskGetName(nullptr);
            (void)uxTaskGetStackHighWaterMark(ticker.handle());
            taskEXIT_CRITICAL();
            std::thread irq([] {
                // After the halt this scope must not be entered. The thread is detached because a
                // join would wait for it forever.
                HostKernelIsrScope isr(1);
                irq_ran = true;
            });
            irq.detach();
            usleep(20000);
            _exit(irq_ran.load() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ContextRealClock, TickFollowsTheHostClock) {
    host_kernel_start_scheduler();
    ASSERT_FALSE(host_kernel_clock_is_manual());
    const TickType_t before = xTaskGetTickCount();
    vTaskDelay(20);
    // A lower bound alone, since a busy host may wake the task late. The cast keeps the difference
    // right if the tick count wraps.
    EXPECT_GE(static_cast<TickType_t>(xTaskGetTickCount() - before), 20u);
}

} // namespace
