// Software timers and pending function calls, run by the "TimersSrv" task.
// Every request is a command in one ordered queue, so the task sees them in
// the order they were made (a stop queued after a start wins).
#include "timers.h"

#include <algorithm>
#include <mutex>

#include "kernel_internal.h"
#include "queue.h"

namespace hk {
namespace {

// Requests from tasks and interrupts become Command records copied into a fixed-size queue;
// timer_task takes them out and applies them to Timer objects, which live in a caller's
// StaticTimer_t or in heap memory. Armed timers form a linked list sorted by expiry, so the task
// need only look at the head to decide whether to fire, how long to sleep, or to wait for a
// command alone. The list is changed only on that task, under KernelLock, while callbacks and
// pended functions run with that lock released. A command call that returns success has therefore
// only queued its request.
struct Timer {
    // Holds kTimerMagic while the timer is usable and kDeadMagic once a delete has been processed.
    uint32_t magic;
    bool dynamic;
    bool auto_reload;
    // Can be true while listed is false: expire unlinks an auto-reload timer while it makes the
    // catch-up calls.
    bool active;
    bool listed;
    const char* name;
    TickType_t period;
    void* id;
    TimerCallbackFunction_t callback;
    uint64_t expiry; // elapsed ticks
    Timer* next;
};
// A Timer is built inside the caller's StaticTimer_t, so a larger Timer would write past the end
// of that buffer.
static_assert(sizeof(Timer) <= sizeof(StaticTimer_t), "StaticTimer_t too small");

struct Command {
    BaseType_t id;
    // The meaning depends on id: the tick of issue for start and reset, the new period for a
    // period change, unused for pended functions.
    TickType_t value;
    Timer* timer;
    PendedFunction_t function;
    void* parameter1;
    uint32_t parameter2;
};

StaticQueue_t g_queue_buffer;
uint8_t g_queue_storage[configTIMER_QUEUE_LENGTH * sizeof(Command)];
QueueHandle_t g_queue = nullptr;
std::once_flag g_queue_once;
TaskHandle_t g_timer_task = nullptr;

// Active timers by expiry; equal expiries keep the order they were armed in.
Timer* g_active = nullptr;

QueueHandle_t command_queue() {
    // Several threads may arrive here first; call_once lets one create the queue while the others
    // wait until the handle is set.
    std::call_once(g_queue_once, [] {
        g_queue = xQueueCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(Command), g_queue_storage,
                                     &g_queue_buffer);
    });
    return g_queue;
}

// Callers hold the kernel lock, so a delete cannot change the magic during the check.
Timer* to_timer(TimerHandle_t h) {
    Timer* t = reinterpret_cast<Timer*>(h);
    HK_ASSERT(t != nullptr && t->magic == kTimerMagic);
    return t;
}

void list_insert(Timer* t) {
    Timer** link = &g_active;
    // Walking past equal entries puts a new 20 behind both existing ones in 10, 20, 20.
    while(*link != nullptr && (*link)->expiry <= t->expiry)
        link = &(*link)->next;
    t->next = *link;
    *link = t;
    t->listed = true;
}

void list_remove(Timer* t) {
    // process calls this whether or not the timer is armed, so an unlisted timer is a normal case.
    if(!t->listed)
        return;
    for(Timer** link = &g_active; *link != nullptr; link = &(*link)->next) {
        if(*link == t) {
            *link = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->listed = false;
}

// Enter with lk held; it is held again on return. The callback runs unlocked so that it can call
// timer functions, which take the lock themselves, and the timer's state may have changed by the
// time it returns.
void call_back(KernelLock& lk, Timer* t) {
    TimerCallbackFunction_t cb = t->callback;
    lk.unlock();
    cb(reinterpret_cast<TimerHandle_t>(t));
    lk.lock();
}

// The timer's expiry has come: an auto-reload timer is called once for every
// period that passed and re-armed, a one-shot timer stops.
void expire(KernelLock& lk, Timer* t, uint64_t now) {
    list_remove(t);
    if(t->auto_reload) {
        // With expiry 100, period 10 and now 125, the loop calls back for 100 and 110, then the
        // timer is re-armed for 130 and the last line makes the call for 120.
        uint64_t next = t->expiry + t->period;
        while(next <= now) {
            t->expiry = next;
            next += t->period;
            call_back(lk, t);
            // The lock was dropped during the callback, so the magic is checked again before the
            // timer is used or re-armed.
            if(t->magic != kTimerMagic)
                return;
        }
        t->expiry = next;
        // Re-armed before the final call, so nothing in the timer has to be touched after that
        // callback returns.
        list_insert(t);
    } else {
        // Cleared before the callback, so a one-shot timer already reads as inactive inside it.
        t->active = false;
    }
    call_back(lk, t);
}

void process(const Command& c) {
    // Negative ids are pended functions. They carry a null timer, so they must be handled before
    // c.timer is read, and they run without the lock.
    if(c.id < 0) {
        c.function(c.parameter1, c.parameter2);
        return;
    }
    bool free_it = false;
    {
        KernelLock lk;
        Timer* t = c.timer;
        if(t->magic != kTimerMagic)
            return;
        // Unlinked before expiry changes, because the list is sorted by it, and because inserting
        // a timer that is still linked would corrupt the chain.
        list_remove(t);
        const uint64_t now = elapsed_locked();
        switch(c.id) {
            case tmrCOMMAND_START:
            case tmrCOMMAND_START_DONT_TRACE:
            case tmrCOMMAND_RESET:
            case tmrCOMMAND_START_FROM_ISR:
            case tmrCOMMAND_RESET_FROM_ISR: {
                // Counted from when the command was issued.
                const TickType_t age = static_cast<TickType_t>(tick_from_elapsed(now) - c.value);
                // The unsigned tick difference stays right when the tick counter wraps. With now
                // 1000 and a command 5 ticks old, issued is 995: period 20 expires at 1015, while
                // period 3 gives 998 and fires at once. The clamp to 0 prevents underflow.
                const uint64_t issued = now >= age ? now - age : 0;
                t->active = true;
                t->expiry = issued + t->period;
                if(t->expiry <= now)
                    expire(lk, t, now);
                else
                    list_insert(t);
                break;
            }
            case tmrCOMMAND_STOP:
            case tmrCOMMAND_STOP_FROM_ISR:
                t->active = false;
                break;
            case tmrCOMMAND_CHANGE_PERIOD:
            case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
                HK_ASSERT(c.value > 0);
                t->active = true;
                t->period = c.value;
                // Counted from processing, not from issue, since value carries the period here.
                // This also starts a dormant timer.
                t->expiry = now + t->period;
                list_insert(t);
                break;
            case tmrCOMMAND_DELETE:
                t->active = false;
                t->magic = kDeadMagic;
                // Noted under the lock; the memory is released only after the lock's scope has
                // ended.
                free_it = t->dynamic;
                break;
            default:
                break;
        }
    }
    if(free_it)
        vPortFree(c.timer);
}

void timer_task(void*) {
    QueueHandle_t q = command_queue();
    for(;;) {
        TickType_t wait = portMAX_DELAY;
        {
            KernelLock lk;
            const uint64_t now = elapsed_locked();
            if(g_active != nullptr && g_active->expiry <= now) {
                expire(lk, g_active, now);
                // Polls the queue without sleeping, so a waiting stop or reset is applied before
                // the next overdue timer fires.
                wait = 0;
            } else if(g_active != nullptr) {
                // Kept below portMAX_DELAY, which would mean waiting without a limit. After a
                // shortened sleep the loop simply works out the remainder again.
                wait = static_cast<TickType_t>(
                    std::min<uint64_t>(g_active->expiry - now, portMAX_DELAY - 1));
            }
        }
        Command c;
        if(xQueueReceive(q, &c, wait) == pdPASS) {
            process(c);
            // Empties the backlog before the list is examined again, so the next expiry decision
            // reflects the commands already queued.
            while(xQueueReceive(q, &c, 0) == pdPASS)
                process(c);
        }
    }
}

Timer* init_timer(StaticTimer_t* buffer, const char* name, TickType_t period,
                  BaseType_t auto_reload, void* id, TimerCallbackFunction_t callback) {
    HK_ASSERT(buffer != nullptr && callback != nullptr);
    // A zero period would keep the catch-up loop in expire from ever ending, as next would not
    // advance.
    HK_ASSERT(period > 0);
    Timer* t = reinterpret_cast<Timer*>(buffer);
    // Leaves the timer dormant, unlisted and marked as not heap-allocated.
    memset(t, 0, sizeof(*t));
    t->magic = kTimerMagic;
    t->name = name;
    t->period = period;
    t->auto_reload = auto_reload != pdFALSE;
    t->id = id;
    t->callback = callback;
    return t;
}

} // namespace

void timers_create_task() {
    command_queue();
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    // The application hook supplies the task's memory; the null and zero starting values make a
    // hook that fills in nothing trip this assertion.
    HK_ASSERT(tcb != nullptr && stack != nullptr && depth > 0);
    g_timer_task = xTaskCreateStatic(timer_task, configTIMER_SERVICE_TASK_NAME, depth, nullptr,
                                     configTIMER_TASK_PRIORITY, stack, tcb);
}

} // namespace hk

using namespace hk;

extern "C" TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period,
                                            BaseType_t auto_reload, void* timer_id,
                                            TimerCallbackFunction_t callback,
                                            StaticTimer_t* timer_buffer) {
    command_queue();
    KernelLock lk;
    return reinterpret_cast<TimerHandle_t>(
        init_timer(timer_buffer, name, period, auto_reload, timer_id, callback));
}

extern "C" TimerHandle_t xTimerCreate(const char* name, TickType_t period, BaseType_t auto_reload,
                                      void* timer_id, TimerCallbackFunction_t callback) {
    command_queue();
    void* mem = pvPortMalloc(sizeof(StaticTimer_t));
    if(mem == nullptr)
        return nullptr;
    KernelLock lk;
    Timer* t =
        init_timer(static_cast<StaticTimer_t*>(mem), name, period, auto_reload, timer_id, callback);
    // Set after init_timer, whose memset would clear it. It makes a later delete return the block
    // to the heap.
    t->dynamic = true;
    return reinterpret_cast<TimerHandle_t>(t);
}

extern "C" BaseType_t xTimerGenericCommandFromTask(TimerHandle_t timer, BaseType_t command,
                                                   TickType_t optional_value,
                                                   BaseType_t* higher_priority_task_woken,
                                                   TickType_t ticks_to_wait) {
    (void)higher_priority_task_woken;
    {
        KernelLock lk;
        // Called for its assertion alone; the returned pointer is not needed.
        to_timer(timer);
    }
    if(command == tmrCOMMAND_CHANGE_PERIOD)
        HK_ASSERT(optional_value > 0);
    Command c{command, optional_value, reinterpret_cast<Timer*>(timer), nullptr, nullptr, 0};
    // Before the scheduler runs nobody could make room: never wait then.
    const TickType_t wait = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? ticks_to_wait : 0;
    // Success means queued, not carried out. A full queue makes the call fail once the wait runs
    // out.
    return xQueueSendToBack(command_queue(), &c, wait);
}

extern "C" BaseType_t xTimerGenericCommandFromISR(TimerHandle_t timer, BaseType_t command,
                                                  TickType_t optional_value,
                                                  BaseType_t* higher_priority_task_woken,
                                                  TickType_t ticks_to_wait) {
    (void)ticks_to_wait;
    {
        KernelLock lk(true);
        to_timer(timer);
    }
    if(command == tmrCOMMAND_CHANGE_PERIOD_FROM_ISR)
        HK_ASSERT(optional_value > 0);
    Command c{command, optional_value, reinterpret_cast<Timer*>(timer), nullptr, nullptr, 0};
    return xQueueSendToBackFromISR(command_queue(), &c, higher_priority_task_woken);
}

extern "C" BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command,
                                           TickType_t optional_value,
                                           BaseType_t* higher_priority_task_woken,
                                           TickType_t ticks_to_wait) {
    // Command ids are ordered so that one comparison separates task from interrupt variants. Only
    // the task path uses ticks_to_wait, and only the interrupt path uses
    // higher_priority_task_woken.
    if(command < tmrFIRST_FROM_ISR_COMMAND)
        return xTimerGenericCommandFromTask(timer, command, optional_value,
                                            higher_priority_task_woken, ticks_to_wait);
    return xTimerGenericCommandFromISR(timer, command, optional_value, higher_priority_task_woken,
                                       ticks_to_wait);
}

extern "C" BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1,
                                             uint32_t parameter2, TickType_t ticks_to_wait) {
    HK_ASSERT(function != nullptr);
    // Shares the timers' queue, so the function runs after the commands queued before it.
    Command c{tmrCOMMAND_EXECUTE_CALLBACK, 0, nullptr, function, parameter1, parameter2};
    const TickType_t wait = xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? ticks_to_wait : 0;
    return xQueueSendToBack(command_queue(), &c, wait);
}

extern "C" BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* parameter1,
                                                    uint32_t parameter2,
                                                    BaseType_t* higher_priority_task_woken) {
    HK_ASSERT(function != nullptr);
    Command c{tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR, 0, nullptr, function, parameter1, parameter2};
    return xQueueSendToBackFromISR(command_queue(), &c, higher_priority_task_woken);
}

extern "C" void* pvTimerGetTimerID(TimerHandle_t timer) {
    KernelLock lk(true);
    return to_timer(timer)->id;
}

extern "C" BaseType_t xTimerIsTimerActive(TimerHandle_t timer) {
    KernelLock lk(true);
    // Reports what the timer task has processed so far; a start still in the queue reads as
    // inactive.
    return to_timer(timer)->active ? pdTRUE : pdFALSE;
}

extern "C" TickType_t xTimerGetPeriod(TimerHandle_t timer) {
    KernelLock lk(true);
    // Likewise, a queued period change does not show until the task has applied it.
    return to_timer(timer)->period;
}

extern "C" TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    KernelLock lk(true);
    // Valid only after timers_create_task has stored the handle.
    HK_ASSERT(g_timer_task != nullptr);
    return g_timer_task;
}
