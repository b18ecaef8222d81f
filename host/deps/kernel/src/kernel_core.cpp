// Kernel lock, per-thread context, clock, interrupt lock, waiting and waking.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_internal.h"

namespace hk {

std::mutex g_kernel_mutex;
thread_local bool t_holds_kernel = false;

// Written under the kernel lock; the scheduler-state query reads it without.
std::atomic<bool> g_scheduler_started{false};
Tcb* g_all_head = nullptr;
Tcb* g_all_tail = nullptr;
UBaseType_t g_task_count = 0;

namespace {

// Tasks that are running (not blocked, suspended or gone); the settle wait
// watches it.
int g_busy_count = 0;
// Kernel state outlives static destruction: tasks may still run while the
// process exits.
std::condition_variable& settle_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
// Notified whenever a task has done the work an interrupt handed it.
std::condition_variable& irq_work_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// Clock.
// The clock starts at the kernel's first use (possibly during static start-up).
std::chrono::steady_clock::time_point epoch() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_elapsed{0};
std::atomic<uint32_t> g_tick_offset{0};
// The host's clock stops at this elapsed count until it is released
// (kForever: it runs); the time it stood still is left out from then on.
std::atomic<uint64_t> g_hold_at{kForever};
std::atomic<uint64_t> g_stood_ms{0};

// Global interrupt lock: critical sections, interrupt masks, scheduler
// suspension and interrupt handlers all exclude each other through it.
std::mutex g_irq_mutex;
std::condition_variable& irq_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
bool g_irq_locked = false;

// The thread that has the scheduler suspended (it also holds the interrupt
// lock), null while none has. Other threads are held at their kernel calls
// meanwhile, as on the device no other task runs.
std::atomic<const ThreadContext*> g_suspender{nullptr};
// Threads held that way; the resume only wakes them when there are any.
std::atomic<int> g_held_count{0};
std::condition_variable& resume_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

std::atomic<bool> g_halted{false};
thread_local bool t_is_halter = false;

std::atomic<HostKernelWakeHook> g_wake_hook{nullptr};
std::atomic<void*> g_wake_hook_context{nullptr};
// The current kernel call woke another task.
thread_local bool t_woke_other = false;

void run_wake_hook() {
    if(!t_woke_other)
        return;
    t_woke_other = false;
    const HostKernelWakeHook hook = g_wake_hook.load();
    if(hook != nullptr)
        hook(g_wake_hook_context.load());
}

uint64_t host_ms() {
    auto d = std::chrono::steady_clock::now() - epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t real_elapsed() {
    const uint64_t now = host_ms() - g_stood_ms.load();
    return std::min(now, g_hold_at.load());
}

struct ContextHolder {
    ThreadContext c;
    ~ContextHolder() {
        // A foreign thread that ends keeps its control block (its handle
        // stays unique) but no longer counts as running.
        Tcb* t = c.tcb;
        if(t != nullptr && t->foreign) {
            std::lock_guard<std::mutex> l(g_kernel_mutex);
            set_busy_locked(t, false);
            t->magic = kTaskDeletedMagic;
            if(t->host != nullptr)
                t->host->exited = true;
        }
    }
};
thread_local ContextHolder t_context;

[[noreturn]] void park_forever() {
    for(;;)
        pause();
}

// A task deleted while it waits for the interrupt lock ends there, as at any
// kernel call: a suspender that deletes it would otherwise wait for it for
// good. The wake-up it may have taken is passed on.
bool deleted_while_waiting(const ThreadContext& c, const Tcb* self) {
    return self != nullptr && !self->foreign && self->host != nullptr && c.irq_lock_holds == 1 &&
           c.isr_depth == 0 && !t_holds_kernel && self->host->delete_requested.load();
}

[[noreturn]] void exit_from_irq_wait(std::unique_lock<std::mutex>& l, Tcb* self) {
    ThreadContext& c = ctx();
    self->irq_waiting = false;
    c.irq_lock_holds = 0;
    l.unlock();
    irq_cv().notify_one();
    HostThread* h = self->host;
    c.tcb = nullptr;
    longjmp(h->exit_jmp, 1);
}

void irq_acquire() {
    ThreadContext& c = ctx();
    if(c.irq_lock_holds++ > 0)
        return;
    if(g_halted.load()) {
        if(t_is_halter)
            return;
        park_forever();
    }
    std::unique_lock<std::mutex> l(g_irq_mutex);
    Tcb* self = c.tcb;
    while(g_irq_locked) {
        if(deleted_while_waiting(c, self))
            exit_from_irq_wait(l, self);
        if(self != nullptr)
            self->irq_waiting = true;
        irq_cv().wait(l);
        if(self != nullptr)
            self->irq_waiting = false;
        if(g_halted.load()) {
            if(t_is_halter)
                return;
            l.unlock();
            park_forever();
        }
    }
    g_irq_locked = true;
    c.irq_lock_real = true;
}

void irq_release() {
    ThreadContext& c = ctx();
    HK_ASSERT(c.irq_lock_holds > 0);
    if(--c.irq_lock_holds > 0)
        return;
    if(c.irq_lock_real) {
        c.irq_lock_real = false;
        {
            std::lock_guard<std::mutex> l(g_irq_mutex);
            g_irq_locked = false;
        }
        irq_cv().notify_one();
    }
}

} // namespace

ThreadContext& ctx() {
    return t_context.c;
}

bool in_isr() {
    return ctx().isr_depth > 0;
}

bool masked() {
    const ThreadContext& c = ctx();
    return c.crit_depth > 0 || c.mask_depth > 0;
}

[[noreturn]] void assert_failed(const char* file, int line) {
    // The crash path calls back into the kernel; never leave it locked.
    if(t_holds_kernel) {
        t_holds_kernel = false;
        g_kernel_mutex.unlock();
    }
    vAssertCalled(file, line);
    std::abort();
}

// ---- kernel lock ----------------------------------------------------------

namespace {

void exit_now(KernelLock& lk, Tcb* self) {
    HostThread* h = self->host;
    lk.unlock();
    ctx().tcb = nullptr;
    longjmp(h->exit_jmp, 1);
}

void after_lock(KernelLock& lk, bool from_isr) {
    if(g_halted.load() && !t_is_halter) {
        lk.unlock();
        park_forever();
    }
    if(from_isr)
        return;
    ThreadContext& c = ctx();
    if(c.isr_depth > 0)
        return;
    hold_while_suspended_locked(lk);
    Tcb* self = c.tcb;
    // Requests from other tasks take effect at the next kernel call outside
    // critical sections (on the device the task would not run at all).
    if(self == nullptr || self->foreign || c.irq_lock_holds > 0)
        return;
    if(self->delete_pending)
        exit_now(lk, self);
    if(self->suspend_pending) {
        self->suspend_pending = false;
        self->suspended = true;
        block_locked(lk, self, nullptr, kForever);
    }
}

} // namespace

KernelLock::KernelLock() : lock_(g_kernel_mutex) {
    t_holds_kernel = true;
    after_lock(*this, false);
}

KernelLock::KernelLock(bool from_isr) : lock_(g_kernel_mutex) {
    t_holds_kernel = true;
    after_lock(*this, from_isr);
}

KernelLock::~KernelLock() {
    if(lock_.owns_lock()) {
        t_holds_kernel = false;
        lock_.unlock();
    }
    run_wake_hook();
}

void KernelLock::unlock() {
    t_holds_kernel = false;
    lock_.unlock();
}

void KernelLock::lock() {
    lock_.lock();
    t_holds_kernel = true;
    if(g_halted.load() && !t_is_halter) {
        unlock();
        park_forever();
    }
    hold_while_suspended_locked(*this);
}

// ---- scheduler suspension -------------------------------------------------

namespace {

bool held_back(const ThreadContext& c) {
    const ThreadContext* suspender = g_suspender.load();
    return suspender != nullptr && suspender != &c && c.isr_depth == 0 && !t_is_halter;
}

} // namespace

void hold_while_suspended_locked(KernelLock& lk) {
    ThreadContext& c = ctx();
    if(!held_back(c))
        return;
    Tcb* self = c.tcb;
    auto deleted = [self] { return self != nullptr && self->delete_pending; };
    if(deleted())
        return;
    g_held_count.fetch_add(1);
    if(self != nullptr)
        self->held = true;
    while(held_back(c) && !deleted()) {
        resume_cv().wait(lk.native());
        if(g_halted.load() && !t_is_halter) {
            lk.unlock();
            park_forever();
        }
    }
    if(self != nullptr)
        self->held = false;
    g_held_count.fetch_sub(1);
}

void release_for_delete_locked(Tcb* t) {
    t->host->delete_requested.store(true);
    if(t->held)
        resume_cv().notify_all();
    bool irq_waiting;
    {
        std::lock_guard<std::mutex> l(g_irq_mutex);
        irq_waiting = t->irq_waiting;
    }
    if(irq_waiting)
        irq_cv().notify_all();
}

// ---- tasks ----------------------------------------------------------------

Tcb* current_if_known() {
    return ctx().tcb;
}

Tcb* current_locked() {
    ThreadContext& c = ctx();
    if(c.tcb != nullptr)
        return c.tcb;
    // A thread the kernel did not create: adopt it as a foreign task.
    // Kernel bookkeeping stays on the C++ runtime's heap, whatever the
    // firmware does with malloc; foreign blocks are kept for good so that
    // their handles stay unique.
    Tcb* t = static_cast<Tcb*>(::operator new(sizeof(Tcb)));
    memset(t, 0, sizeof(*t));
    HostThread* h = new HostThread();
    h->tcb = t;
    h->foreign = true;
    h->thread = pthread_self();
    t->magic = kTaskMagic;
    t->base_priority = t->priority = configMAX_PRIORITIES / 2;
    t->host = h;
    t->foreign = true;
    t->wake_at = kForever;
    t->notify_waiting_index = -1;
    all_link(t);
    c.tcb = t;
    return t;
}

bool valid_task(const Tcb* t) {
    return t != nullptr && t->magic == kTaskMagic;
}

Tcb* task_from_handle(TaskHandle_t h) {
    Tcb* t = h == nullptr ? current_locked() : reinterpret_cast<Tcb*>(h);
    HK_ASSERT(valid_task(t));
    return t;
}

void all_link(Tcb* t) {
    t->all_next = nullptr;
    t->all_prev = g_all_tail;
    if(g_all_tail != nullptr)
        g_all_tail->all_next = t;
    else
        g_all_head = t;
    g_all_tail = t;
    if(!t->foreign)
        g_task_count++;
}

void all_unlink(Tcb* t) {
    if(t->all_prev != nullptr)
        t->all_prev->all_next = t->all_next;
    else
        g_all_head = t->all_next;
    if(t->all_next != nullptr)
        t->all_next->all_prev = t->all_prev;
    else
        g_all_tail = t->all_prev;
    t->all_next = t->all_prev = nullptr;
    if(!t->foreign)
        g_task_count--;
    irq_work_end_locked(t);
}

void set_busy_locked(Tcb* t, bool busy) {
    // Foreign threads are the world outside the kernel (the test runner,
    // library threads): settling never waits for them.
    if(t->foreign || t->busy == busy)
        return;
    t->busy = busy;
    g_busy_count += busy ? 1 : -1;
    if(!busy)
        settle_cv().notify_all();
}

void irq_work_begin_locked(Tcb* t, int8_t index, WaitList* list) {
    // Foreign threads are the world outside the kernel: nobody waits for them.
    if(t->foreign)
        return;
    const int32_t number = host_kernel_get_irq_number();
    t->irq_work_number = t->irq_work && t->irq_work_number != number ? kIrqWorkSeveral : number;
    t->irq_work = true;
    t->irq_work_index = index;
    t->irq_work_list = list;
}

void irq_work_end_locked(Tcb* t) {
    if(!t->irq_work)
        return;
    t->irq_work = false;
    t->irq_work_index = -1;
    t->irq_work_list = nullptr;
    irq_work_cv().notify_all();
}

// ---- clock ----------------------------------------------------------------

bool manual_clock() {
    return g_manual.load();
}

uint64_t elapsed_locked() {
    return g_manual.load() ? g_manual_elapsed.load() : real_elapsed();
}

TickType_t tick_from_elapsed(uint64_t elapsed) {
    return static_cast<TickType_t>(g_tick_offset.load() + elapsed);
}

uint64_t full_tick(uint64_t elapsed) {
    return g_tick_offset.load() + elapsed;
}

uint64_t deadline_after(TickType_t ticks) {
    if(ticks == portMAX_DELAY)
        return kForever;
    return elapsed_locked() + ticks;
}

// ---- waiting --------------------------------------------------------------

void wait_list_insert(WaitList* list, Tcb* t) {
    Tcb** link = &list->head;
    while(*link != nullptr && (*link)->priority >= t->priority)
        link = &(*link)->wait_next;
    t->wait_next = *link;
    *link = t;
    t->wait_list = list;
}

void wait_list_remove(Tcb* t) {
    WaitList* list = t->wait_list;
    if(list == nullptr)
        return;
    for(Tcb** link = &list->head; *link != nullptr; link = &(*link)->wait_next) {
        if(*link == t) {
            *link = t->wait_next;
            break;
        }
    }
    t->wait_next = nullptr;
    t->wait_list = nullptr;
}

void wait_list_reposition(Tcb* t) {
    WaitList* list = t->wait_list;
    if(list == nullptr)
        return;
    wait_list_remove(t);
    wait_list_insert(list, t);
}

void check_may_block() {
    const ThreadContext& c = ctx();
    HK_ASSERT(c.isr_depth == 0);
    HK_ASSERT(c.crit_depth == 0 && c.mask_depth == 0);
    HK_ASSERT(c.suspend_depth == 0);
}

void wake_locked(Tcb* t, Wake why) {
    if(why == Wake::Event && t != ctx().tcb)
        t_woke_other = true;
    if(why == Wake::Event && in_isr() && t->wait_list != nullptr)
        irq_work_begin_locked(t, -1, t->wait_list);
    wait_list_remove(t);
    t->wake = why;
    set_busy_locked(t, true);
    if(t->host != nullptr)
        t->host->cv.notify_one();
}

namespace {

// The task is about to block on `list` (null: a notification wait, or a
// suspension) where an interrupt's work was handed to it.
bool back_at_irq_work_wait(const Tcb* t, const WaitList* list) {
    if(!t->irq_work)
        return false;
    if(list != nullptr)
        return list == t->irq_work_list;
    return t->irq_work_index >= 0 && t->notify_waiting_index == t->irq_work_index;
}

} // namespace

Wake block_locked(KernelLock& lk, Tcb* self, WaitList* list, uint64_t deadline) {
    check_may_block();
    HK_ASSERT(self->host != nullptr);
    if(list != nullptr)
        wait_list_insert(list, self);
    // Back at the wait an interrupt woke it from (or notified it on): what
    // the handler handed over is done.
    if(back_at_irq_work_wait(self, list))
        irq_work_end_locked(self);
    self->wake_at = deadline;
    self->wake = Wake::None;
    self->waiting = true;
    set_busy_locked(self, false);
    HostThread* h = self->host;
    if(deadline != kForever && elapsed_locked() >= deadline) {
        // A retry whose time is already up.
        wait_list_remove(self);
        self->wake = Wake::Timeout;
    }
    while(self->wake == Wake::None) {
        const uint64_t wake_at = self->suspended ? kForever : self->wake_at;
        // A deadline past a hold comes only after the release, which wakes it.
        if(wake_at == kForever || manual_clock() || wake_at > g_hold_at.load()) {
            h->cv.wait(lk.native());
        } else {
            h->cv.wait_until(lk.native(),
                             epoch() + std::chrono::milliseconds(wake_at + g_stood_ms.load()));
        }
        if(g_halted.load() && !t_is_halter) {
            lk.unlock();
            park_forever();
        }
        if(self->wake == Wake::None && !self->suspended && self->wake_at != kForever &&
           elapsed_locked() >= self->wake_at) {
            wait_list_remove(self);
            self->wake = Wake::Timeout;
        }
    }
    self->waiting = false;
    self->wake_at = kForever;
    set_busy_locked(self, true);
    const Wake why = self->wake;
    if(why == Wake::Deleted)
        exit_now(lk, self);
    // Made ready while another thread has the scheduler suspended: it goes
    // on once the scheduler is resumed.
    hold_while_suspended_locked(lk);
    if(self->delete_pending)
        exit_now(lk, self);
    return why;
}

} // namespace hk

using namespace hk;

// ---- port layer -----------------------------------------------------------

extern "C" void vPortEnterCritical(void) {
    HK_ASSERT(!in_isr());
    irq_acquire();
    ctx().crit_depth++;
}

extern "C" void vPortExitCritical(void) {
    ThreadContext& c = ctx();
    HK_ASSERT(c.crit_depth > 0);
    c.crit_depth--;
    irq_release();
}

extern "C" uint32_t ulSetInterruptMask(void) {
    const uint32_t old = masked() ? configMAX_SYSCALL_INTERRUPT_PRIORITY : 0;
    irq_acquire();
    ctx().mask_depth++;
    return old;
}

extern "C" void vClearInterruptMask(uint32_t mask) {
    ThreadContext& c = ctx();
    // Clearing to 0 unmasks whatever was raised; restoring a raised value
    // ends one level of nesting.
    if(mask == 0) {
        while(c.mask_depth > 0) {
            c.mask_depth--;
            irq_release();
        }
    } else if(c.mask_depth > 0) {
        c.mask_depth--;
        irq_release();
    }
}

extern "C" BaseType_t xPortIsInsideInterrupt(void) {
    return in_isr() ? pdTRUE : pdFALSE;
}

extern "C" void vPortYield(void) {
    if(g_halted.load() && !t_is_halter)
        park_forever();
    if(!in_isr() && current_if_known() != nullptr) {
        KernelLock lk; // a pending delete or suspend takes effect here
    }
    sched_yield();
}

extern "C" void vPortYieldFromISR(BaseType_t switch_required) {
    (void)switch_required;
}

extern "C" void vTaskSuspendAll(void) {
    irq_acquire();
    ThreadContext& c = ctx();
    if(c.suspend_depth++ == 0)
        g_suspender.store(&c);
}

extern "C" BaseType_t xTaskResumeAll(void) {
    ThreadContext& c = ctx();
    HK_ASSERT(c.suspend_depth > 0);
    if(--c.suspend_depth == 0) {
        g_suspender.store(nullptr);
        // A held thread checks under the kernel lock before it waits, so
        // taking the lock once here means none misses the wake-up. After a
        // halt the lock may be held for good; the held ones park anyway.
        if(g_held_count.load() > 0 && !g_halted.load()) {
            if(!t_holds_kernel) {
                std::lock_guard<std::mutex> l(g_kernel_mutex);
            }
            resume_cv().notify_all();
        }
    }
    irq_release();
    return pdFALSE;
}

extern "C" BaseType_t xTaskGetSchedulerState(void) {
    if(!g_scheduler_started)
        return taskSCHEDULER_NOT_STARTED;
    if(ctx().suspend_depth > 0)
        return taskSCHEDULER_SUSPENDED;
    return taskSCHEDULER_RUNNING;
}

extern "C" TickType_t xTaskGetTickCount(void) {
    return tick_from_elapsed(elapsed_locked());
}

extern "C" TickType_t xTaskGetTickCountFromISR(void) {
    return xTaskGetTickCount();
}

// ---- host controls --------------------------------------------------------

extern "C" void host_kernel_clock_use_manual(TickType_t start_tick) {
    KernelLock lk;
    const uint64_t now = elapsed_locked();
    g_manual_elapsed.store(now);
    g_manual.store(true);
    g_tick_offset.store(static_cast<uint32_t>(start_tick - static_cast<uint32_t>(now)));
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(t->waiting && t->host != nullptr)
            t->host->cv.notify_one();
}

extern "C" void host_kernel_clock_use_real(void) {
    KernelLock lk;
    if(!g_manual.load())
        return;
    const uint64_t manual_now = g_manual_elapsed.load();
    const uint64_t real_now = real_elapsed();
    const TickType_t tick = tick_from_elapsed(manual_now);
    // Pending deadlines keep their distance from now.
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next) {
        if(t->waiting && t->wake_at != kForever) {
            const uint64_t left = t->wake_at > manual_now ? t->wake_at - manual_now : 0;
            t->wake_at = real_now + left;
        }
    }
    g_tick_offset.store(static_cast<uint32_t>(tick - static_cast<uint32_t>(real_now)));
    g_manual.store(false);
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(t->waiting && t->host != nullptr)
            t->host->cv.notify_one();
}

extern "C" void host_kernel_clock_hold(TickType_t after) {
    // No lock: a task that already waits for a later deadline wakes at its
    // host time, finds the clock short of it and waits for the release.
    const uint64_t at = real_elapsed() + after;
    g_hold_at.store(std::min(at, g_hold_at.load()));
}

extern "C" void host_kernel_clock_release(void) {
    KernelLock lk;
    const uint64_t at = g_hold_at.load();
    if(at == kForever)
        return;
    const uint64_t now = host_ms() - g_stood_ms.load();
    if(now > at)
        g_stood_ms.fetch_add(now - at);
    g_hold_at.store(kForever);
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(t->waiting && t->host != nullptr)
            t->host->cv.notify_one();
}

extern "C" bool host_kernel_clock_is_held(void) {
    const uint64_t at = g_hold_at.load();
    return at != kForever && host_ms() - g_stood_ms.load() >= at;
}

extern "C" bool host_kernel_clock_is_manual(void) {
    return g_manual.load();
}

// Under the kernel lock: the controllable clock is set to now and every
// task whose deadline has come is woken with a time-out.
static void manual_clock_set_locked(uint64_t now) {
    g_manual_elapsed.store(now);
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next) {
        if(t->waiting && t->wake == Wake::None && !t->suspended && t->wake_at <= now)
            wake_locked(t, Wake::Timeout);
    }
}

extern "C" void host_kernel_clock_advance(TickType_t ticks) {
    HK_ASSERT(g_manual.load());
    for(TickType_t i = 0; i < ticks; i++) {
        // A task that still runs may have read the time and be about to
        // wait for a span counted from it; the wait's deadline is taken from
        // the clock when it blocks, so a tick in between would make it late.
        host_kernel_settle();
        {
            KernelLock lk;
            manual_clock_set_locked(g_manual_elapsed.load() + 1);
        }
    }
    host_kernel_settle();
}

extern "C" void host_kernel_wait_outside_begin(void) {
    KernelLock lk;
    if(Tcb* self = current_if_known(); self != nullptr)
        set_busy_locked(self, false);
}

extern "C" void host_kernel_wait_outside_end(void) {
    KernelLock lk;
    if(Tcb* self = current_if_known(); self != nullptr)
        set_busy_locked(self, true);
}

extern "C" void host_kernel_clock_skip(uint64_t ticks) {
    HK_ASSERT(g_manual.load());
    const uint64_t end = g_manual_elapsed.load() + ticks;
    for(;;) {
        host_kernel_settle();
        KernelLock lk;
        const uint64_t now = g_manual_elapsed.load();
        if(now >= end)
            break;
        // Nothing can happen before the earliest deadline: straight there.
        uint64_t next = end;
        for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
            if(t->waiting && t->wake == Wake::None && !t->suspended && t->wake_at > now &&
               t->wake_at < next)
                next = t->wake_at;
        manual_clock_set_locked(next);
    }
}

extern "C" void host_kernel_settle(void) {
    KernelLock lk;
    Tcb* self = current_if_known();
    auto quiet = [self] { return g_busy_count - (self != nullptr && self->busy ? 1 : 0) <= 0; };
    // No time of its own: on a loaded machine a task may take long to reach
    // its wait, and a clock moved on before it does would make it late. A
    // task that never waits is a fault the case's limit reports; the tasks
    // still busy are named once, to tell which.
    if(settle_cv().wait_for(lk.native(), std::chrono::seconds(30), quiet))
        return;
    std::string busy;
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(t->busy && t != self && !t->foreign)
            busy += std::string(busy.empty() ? "" : ", ") + t->name;
    std::fprintf(stderr, "host kernel: settling still waits after 30 s for: %s\n", busy.c_str());
    settle_cv().wait(lk.native(), quiet);
}

extern "C" void host_kernel_wait_irq_work(int32_t irq_number) {
    HK_ASSERT(!in_isr());
    KernelLock lk;
    auto owing = [irq_number](const Tcb* t) {
        return t->irq_work &&
               (t->irq_work_number == irq_number || t->irq_work_number == kIrqWorkSeveral);
    };
    auto done = [&] {
        for(const Tcb* t = g_all_head; t != nullptr; t = t->all_next)
            if(owing(t))
                return false;
        return true;
    };
    // No time of its own, as settling: a loaded host only makes it slower. A
    // task that never comes back to its wait is named once.
    if(irq_work_cv().wait_for(lk.native(), std::chrono::seconds(30), done))
        return;
    std::string busy;
    for(const Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(owing(t))
            busy += std::string(busy.empty() ? "" : ", ") + t->name;
    std::fprintf(stderr, "host kernel: interrupt %d still waits after 30 s for: %s\n",
                 static_cast<int>(irq_number), busy.c_str());
    irq_work_cv().wait(lk.native(), done);
}

extern "C" void host_kernel_isr_enter(int32_t irq_number) {
    if(g_halted.load() && !t_is_halter)
        park_forever();
    irq_acquire();
    ThreadContext& c = ctx();
    HK_ASSERT(c.isr_depth < static_cast<int>(sizeof(c.irq_numbers) / sizeof(c.irq_numbers[0])));
    c.irq_numbers[c.isr_depth++] = irq_number;
}

extern "C" void host_kernel_isr_exit(void) {
    ThreadContext& c = ctx();
    HK_ASSERT(c.isr_depth > 0);
    c.isr_depth--;
    irq_release();
}

extern "C" int32_t host_kernel_get_irq_number(void) {
    const ThreadContext& c = ctx();
    return c.isr_depth > 0 ? c.irq_numbers[c.isr_depth - 1] : -1;
}

extern "C" bool host_kernel_is_irq_masked(void) {
    return masked();
}

extern "C" void host_kernel_halt_others(void) {
    bool expected = false;
    if(!g_halted.compare_exchange_strong(expected, true)) {
        // A second halt (from another thread) waits for good.
        if(!t_is_halter)
            park_forever();
        return;
    }
    t_is_halter = true;
    { std::lock_guard<std::mutex> l(g_irq_mutex); }
    irq_cv().notify_all();
    // Wake blocked tasks so they park instead of taking part again.
    std::unique_lock<std::mutex> l(g_kernel_mutex, std::try_to_lock);
    if(l.owns_lock()) {
        for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
            if(t->waiting && t->host != nullptr)
                t->host->cv.notify_one();
    }
}

extern "C" void host_kernel_set_wake_hook(HostKernelWakeHook hook, void* context) {
    // A caller racing with the change sees the old hook or the new one with
    // its own context, or a null context.
    g_wake_hook.store(nullptr);
    g_wake_hook_context.store(context);
    g_wake_hook.store(hook);
}

extern "C" bool host_kernel_task_is_waiting(void* task) {
    Tcb* t = static_cast<Tcb*>(task);
    {
        std::lock_guard<std::mutex> l(g_irq_mutex);
        if(t->irq_waiting)
            return true;
    }
    // A woken task counts as running although its thread has not left the
    // wait yet, unless it is held because the scheduler is suspended.
    std::lock_guard<std::mutex> l(g_kernel_mutex);
    return t->held || (t->waiting && t->wake == Wake::None);
}

extern "C" uint32_t host_kernel_get_run_time_counter(void) {
    const auto d = std::chrono::steady_clock::now() - epoch();
    const uint64_t ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return static_cast<uint32_t>(ns * (configCPU_CLOCK_HZ / 1000000UL) / 1000U);
}
