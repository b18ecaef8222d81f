// Tasks: creation on host threads, deletion, delays, suspension, priorities,
// notifications, thread-local pointers, the scheduler start and the
// system-state snapshot.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "kernel_internal.h"
#include "timers.h"

namespace hk {
namespace {

// Fill byte for new host stacks. host_stack_unused counts how much of it is still intact.
constexpr uint8_t kStackPaint = 0xA5;
// glibc keeps a thread's static TLS at the top of a stack it is given, and
// the sanitizers add much more of it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kMinHostStack = 4 * 1024 * 1024;
#else
// Lower bound for a host stack, whatever small size the task asked for.
constexpr size_t kMinHostStack = 256 * 1024;
#endif
// Host frames need more room than the device's. A request of 32 KiB becomes 512 KiB; one of 1 KiB
// becomes 16 KiB and is then lifted to the minimum.
constexpr size_t kHostStackScale = 16;

// Kernel state outlives static destruction: tasks may still run while the
// process exits.
std::condition_variable& exit_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
// Last number handed out. It is incremented under the kernel lock before use, so the first task
// gets 1 and numbers of deleted tasks are not reissued.
UBaseType_t g_task_number = 0;
// Null until the scheduler has started.
Tcb* g_idle = nullptr;

// A task that deleted itself leaves its thread to be joined by someone else.
struct Zombie {
    HostThread* host;
    // The two memory pointers are null when the task was created with the caller's own buffers,
    // which must not be freed here.
    void* dynamic_tcb;
    void* dynamic_stack;
};
// Guarded by g_kernel_mutex.
std::vector<Zombie>& zombies() {
    static auto* list = new std::vector<Zombie>;
    return *list;
}

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool alloc_host_stack(HostThread* h, size_t requested_bytes) {
    const size_t size = host_kernel_host_stack_size(requested_bytes);
    const size_t guard = page_size();
    // The mapping has one extra page at its low end, because the stack grows downwards and
    // overflows there.
    void* map = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if(map == MAP_FAILED)
        return false;
    // Overflowing the host stack faults instead of corrupting a neighbour.
    mprotect(map, guard, PROT_NONE);
    h->stack = map;
    // The mapped size includes the guard page, as munmap needs it; stack_size does not, as it
    // describes the part the thread may use.
    h->stack_map_size = size + guard;
    h->stack_low = static_cast<uint8_t*>(map) + guard;
    h->stack_size = size;
    // The paint must be in place before the thread starts, since it would overwrite live frames
    // later.
    memset(h->stack_low, kStackPaint, size);
    return true;
}

// The thread must have been joined, or never created: this unmaps the stack it runs on.
void free_host(HostThread* h) {
    if(h->stack != nullptr)
        munmap(h->stack, h->stack_map_size);
    delete h;
}

// Entry point of every task thread. It runs the task function and stays the landing place for
// deletion: a longjmp to exit_jmp abandons the task's frames and continues after the if block,
// where the thread reports that it has exited.
void* trampoline(void* arg) {
    HostThread* h = static_cast<HostThread*>(arg);
    Tcb* t = h->tcb;
    ctx().tcb = t;
    // Host thread names hold 15 characters.
    char short_name[16] = {};
    // Copies at most 15 characters; the zeroed last byte ends the string. Longer names would be
    // refused by pthread_setname_np.
    memcpy(short_name, t->name, sizeof(short_name) - 1);
    pthread_setname_np(pthread_self(), short_name);
    // The direct call returns 0 and runs the task. vTaskDelete jumps back with 1, which skips it.
    if(setjmp(h->exit_jmp) == 0) {
        TaskFunction_t code;
        void* parameters;
        {
            // The creating thread holds this lock across start_thread_locked, so the task code
            // cannot begin before thread_created is set.
            KernelLock lk;
            code = t->code;
            parameters = t->parameters;
        }
        code(parameters);
        // A task function must never return.
        HK_ASSERT(false);
    }
    // Deleted: from here on the control block belongs to its owner again.
    ctx() = ThreadContext{};
    {
        std::lock_guard<std::mutex> l(g_kernel_mutex);
        // Set under the mutex so that vTaskDelete, which tests it under the same mutex before
        // sleeping, cannot miss the notification. The thread is still on its stack at this point,
        // so whoever sees the flag must join before unmapping.
        h->exited = true;
    }
    exit_cv().notify_all();
    return nullptr;
}

// Needs the kernel lock, a host stack already allocated and h->tcb already set, as the new thread
// reads it straight away.
void start_thread_locked(Tcb* t) {
    HostThread* h = t->host;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // With a stack supplied by the caller, pthreads adds no guard of its own, which is why
    // alloc_host_stack makes one. The address passed is the lowest usable byte, above that guard.
    pthread_attr_setstack(&attr, h->stack_low, h->stack_size);
    // Marked before the thread exists, so it never runs unmarked; vTaskDelete clears the mark.
    set_busy_locked(t, true);
    const int rc = pthread_create(&h->thread, &attr, trampoline, h);
    pthread_attr_destroy(&attr);
    HK_ASSERT(rc == 0);
    h->thread_created = true;
}

// Compares addresses without reading through t, so it may be asked about memory that holds no task
// yet.
bool is_live_task(const Tcb* t) {
    for(const Tcb* i = g_all_head; i != nullptr; i = i->all_next)
        if(i == t)
            return true;
    return false;
}

void init_tcb(Tcb* t, const char* name, UBaseType_t priority, StackType_t* stack, uint32_t depth) {
    // The block may be reused or uninitialised memory, so everything is cleared first. This also
    // leaves host null, the flags false and the notification states and values at zero.
    memset(t, 0, sizeof(*t));
    t->magic = kTaskMagic;
    if(name != nullptr) {
        // Longer names are cut to fit, with the last byte kept for the terminator.
        strncpy(t->name, name, sizeof(t->name) - 1);
        t->name[sizeof(t->name) - 1] = '\0';
    }
    t->base_priority = t->priority = priority;
    t->stack_base = stack;
    t->stack_depth = depth;
    t->wake_at = kForever;
    // Index 0 is a real notification slot, so -1 stands for none.
    t->notify_waiting_index = -1;
    t->irq_work_index = -1;
}

// Runs while the scheduler is suspended (the thread snapshot), over host
// stacks of megabytes under the sanitizers: whole words while they are all
// paint (the stack starts on a page), then bytes.
__attribute__((no_sanitize("thread"))) size_t host_stack_unused(const HostThread* h) {
    // The multiplication repeats the paint byte in all eight bytes of the word, giving
    // 0xA5A5A5A5A5A5A5A5.
    constexpr uint64_t kPaintWord = 0x0101010101010101ULL * kStackPaint;
    const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(h->stack_low);
    size_t unused = 0;
    // Counting starts at the low end, which a downward-growing stack reaches last. The size test
    // comes first so that no word beyond the stack is read.
    while(unused + sizeof(uint64_t) <= h->stack_size &&
          words[unused / sizeof(uint64_t)] == kPaintWord)
        unused += sizeof(uint64_t);
    const volatile uint8_t* p = h->stack_low;
    // Finishes inside the first word that was not all paint. With 100 untouched bytes the word
    // loop stops at 96 and this one adds 4.
    while(unused < h->stack_size && p[unused] == kStackPaint)
        unused++;
    return unused;
}

// Never-used stack in words of the requested stack: the host stack is larger
// than the device's, so its unused share is scaled to the requested size.
uint32_t stack_free_words_locked(const Tcb* t) {
    const uint64_t requested = static_cast<uint64_t>(t->stack_depth) * sizeof(StackType_t);
    // Without a host stack to measure, the idle task reports its whole depth, since nothing runs
    // on it, and other tasks report 0.
    if(t->host == nullptr || t->host->foreign || t->host->stack_size == 0)
        return t->idle ? t->stack_depth : 0;
    const uint64_t unused = host_stack_unused(t->host);
    // Multiplies before dividing, in 64 bits, to keep precision. For a request of 4096 bytes on a
    // host stack of 262144 with 196608 unused, 3072 bytes are reported, converted to words.
    return static_cast<uint32_t>(unused * requested / t->host->stack_size / sizeof(StackType_t));
}

uint64_t thread_cpu_ns(const Tcb* t) {
    // The CPU clock belongs to a running thread, so a task without one, or whose thread has
    // exited, counts as 0. Callers hold the kernel lock, which keeps the exited flag steady.
    if(t->host == nullptr || !t->host->thread_created || t->host->exited)
        return 0;
    clockid_t id;
    if(pthread_getcpuclockid(t->host->thread, &id) != 0)
        return 0;
    timespec ts;
    if(clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ns_to_cycles(uint64_t ns) {
    // The clock rate is reduced to whole MHz first. At 64 MHz, 1500 ns gives 1500 * 64 / 1000 = 96
    // cycles.
    return ns * (configCPU_CLOCK_HZ / 1000000UL) / 1000U;
}

uint64_t total_cycles() {
    return host_kernel_get_run_time_counter();
}

// The idle task has no thread to measure, so its counter is worked out by the caller and passed
// in; for other tasks that argument is ignored.
void fill_status_locked(Tcb* t, TaskStatus_t* s, bool free_stack, uint32_t idle_counter) {
    Tcb* self = current_if_known();
    s->xHandle = reinterpret_cast<TaskHandle_t>(t);
    s->pcTaskName = t->name;
    s->xTaskNumber = t->number;
    // The order matters: a task suspended while blocked has both flags set and must show as
    // suspended.
    s->eCurrentState = t == self      ? eRunning
                       : t->suspended ? eSuspended
                       : t->waiting   ? eBlocked
                                      : eReady;
    s->uxCurrentPriority = t->priority;
    s->uxBasePriority = t->base_priority;
    s->ulRunTimeCounter =
        t->idle ? idle_counter : static_cast<uint32_t>(ns_to_cycles(thread_cpu_ns(t)));
    s->pxStackBase = t->stack_base;
    s->pxTopOfStack = t->stack_base;
    // Address of the last word of the stack, or the base itself when the depth is 0.
    s->pxEndOfStack = t->stack_depth > 0 ? t->stack_base + t->stack_depth - 1 : t->stack_base;
    // Scanning the stack can be slow, so it is done on request only; otherwise the field is 0.
    s->usStackHighWaterMark = free_stack ? stack_free_words_locked(t) : 0;
}

uint32_t idle_counter_locked() {
    uint64_t used = 0;
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(!t->foreign && !t->idle)
            used += ns_to_cycles(thread_cpu_ns(t));
    // Counters are 32 bits wide; the idle task takes what the others left.
    const uint32_t total = static_cast<uint32_t>(total_cycles());
    // Unsigned subtraction stays right after the 32-bit total wraps: a total of 5 less 4294967294
    // used gives 7.
    return total - static_cast<uint32_t>(used);
}

// At exit, threads of tasks that deleted themselves are joined so that none
// is left unjoined; their memory goes with the process. A zombie has left
// its task code already and only takes the kernel lock once more, to mark
// itself exited, so it is joined without the lock held. Other threads may
// still run: the lock is waited for, and each join, within a limit, so a
// lock held for good (a halted system) cannot stop the exit.
void join_zombies_at_exit() {
    std::vector<Zombie> all;
    {
        std::unique_lock<std::mutex> l(g_kernel_mutex, std::defer_lock);
        // Tries 2000 times with a millisecond's sleep between, so it gives up after roughly two
        // seconds.
        for(int tries = 0; !l.try_lock(); tries++) {
            if(tries == 2000)
                return;
            usleep(1000);
        }
        // Taking the whole list under the lock keeps reap_zombies from joining the same threads a
        // second time.
        all.swap(zombies());
    }
    timespec deadline{};
    // pthread_timedjoin_np expects an absolute CLOCK_REALTIME time. One deadline covers all the
    // joins, so many stuck threads cost no more than one.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    for(const Zombie& z : all)
        pthread_timedjoin_np(z.host->thread, nullptr, &deadline);
    // Kept reachable, so the leak check does not take them for lost.
    static auto* kept = new std::vector<Zombie>;
    kept->swap(all);
}

void zombie_add_locked(const Zombie& z) {
    // A local static is initialised once, so the exit handler is registered with the first zombie
    // and not again.
    static const bool joined_at_exit = atexit(join_zombies_at_exit) == 0;
    (void)joined_at_exit;
    zombies().push_back(z);
}

} // namespace

// Joins and frees the self-deleted tasks whose threads have finished; the rest stay listed for a
// later call. It locks g_kernel_mutex itself, so it must be called before the caller takes the
// kernel lock, as create_task and vTaskDelete do.
void reap_zombies() {
    std::vector<Zombie> done;
    {
        std::lock_guard<std::mutex> l(g_kernel_mutex);
        // Entries still running are moved to the front and stay; the iterator marks the start of
        // the finished ones, which are moved out.
        auto it = std::stable_partition(zombies().begin(), zombies().end(),
                                        [](const Zombie& z) { return !z.host->exited; });
        done.assign(it, zombies().end());
        zombies().erase(it, zombies().end());
    }
    for(const Zombie& z : done) {
        // Done without the lock. The join comes first because the thread may still be returning on
        // the stack that free_host unmaps.
        pthread_join(z.host->thread, nullptr);
        free_host(z.host);
        if(z.dynamic_stack != nullptr)
            vPortFree(z.dynamic_stack);
        if(z.dynamic_tcb != nullptr)
            vPortFree(z.dynamic_tcb);
    }
}

} // namespace hk

using namespace hk;

extern "C" size_t host_kernel_host_stack_size(size_t requested_bytes) {
    size_t size = std::max(kMinHostStack, requested_bytes * kHostStackScale);
    const size_t page = page_size();
    // Rounds up to whole pages, which the mapping and the guard page rely on. With 4096-byte
    // pages, a request of 18750 bytes scales to 300000 and becomes 74 pages, 303104 bytes.
    return (size + page - 1) / page * page;
}

namespace {
// Common path of both create calls. Before the scheduler starts the task is only set up and
// linked, and host_kernel_start_scheduler creates its thread later; afterwards the thread starts
// here.
TaskHandle_t create_task(TaskFunction_t code, const char* name, uint32_t stack_depth,
                         void* parameters, UBaseType_t priority, StackType_t* stack_buffer,
                         StaticTask_t* task_buffer, bool dynamic) {
    HK_ASSERT(code != nullptr && stack_buffer != nullptr && task_buffer != nullptr);
    HK_ASSERT(priority < configMAX_PRIORITIES);
    HK_ASSERT(!in_isr());
    // Must precede the KernelLock below, as it takes the same mutex.
    reap_zombies();
    HostThread* h = new HostThread();
    HK_ASSERT(alloc_host_stack(h, static_cast<size_t>(stack_depth) * sizeof(StackType_t)));
    Tcb* t = reinterpret_cast<Tcb*>(task_buffer);
    KernelLock lk;
    // Checked before init_tcb, which would wipe the control block of a task still in use.
    HK_ASSERT(!is_live_task(t));
    init_tcb(t, name, priority, stack_buffer, stack_depth);
    t->code = code;
    t->parameters = parameters;
    t->host = h;
    t->dynamic = dynamic;
    t->number = ++g_task_number;
    h->tcb = t;
    // Linked before the thread starts, so a running task can be found in the list.
    all_link(t);
    if(g_scheduler_started)
        start_thread_locked(t);
    return reinterpret_cast<TaskHandle_t>(t);
}
} // namespace

extern "C" TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name,
                                          uint32_t stack_depth, void* parameters,
                                          UBaseType_t priority, StackType_t* stack_buffer,
                                          StaticTask_t* task_buffer) {
    return create_task(code, name, stack_depth, parameters, priority, stack_buffer, task_buffer,
                       false);
}

extern "C" BaseType_t xTaskCreate(TaskFunction_t code, const char* name,
                                  configSTACK_DEPTH_TYPE stack_depth, void* parameters,
                                  UBaseType_t priority, TaskHandle_t* created_task) {
    void* tcb = pvPortMalloc(sizeof(StaticTask_t));
    void* stack = pvPortMalloc(static_cast<size_t>(stack_depth) * sizeof(StackType_t));
    // Creation needs both blocks; if either is refused, neither is kept.
    if(tcb == nullptr || stack == nullptr) {
        vPortFree(stack);
        vPortFree(tcb);
        return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    }
    TaskHandle_t handle =
        create_task(code, name, stack_depth, parameters, priority, static_cast<StackType_t*>(stack),
                    static_cast<StaticTask_t*>(tcb), true);
    if(created_task != nullptr)
        *created_task = handle;
    return pdPASS;
}

// A task deleting itself cannot join its own thread, so it leaves a zombie for reap_zombies and
// jumps out to trampoline. For another task the caller waits until its thread has exited, then
// unlinks it, joins it and frees its memory before returning.
extern "C" void vTaskDelete(TaskHandle_t task) {
    HK_ASSERT(!in_isr());
    reap_zombies();
    KernelLock lk;
    Tcb* self = current_locked();
    Tcb* t = task_from_handle(task);
    HK_ASSERT(!t->foreign && !t->idle);
    HostThread* h = t->host;
    // Noted now, while the control block is still intact; null means the memory belongs to the
    // caller.
    void* dyn_tcb = t->dynamic ? static_cast<void*>(t) : nullptr;
    void* dyn_stack = t->dynamic ? static_cast<void*>(t->stack_base) : nullptr;
    if(t == self) {
        // The jump below abandons the task's frames, so nothing would release a lock still held by
        // them.
        HK_ASSERT(ctx().irq_lock_holds == 0);
        all_unlink(t);
        t->magic = kTaskDeletedMagic;
        set_busy_locked(t, false);
        t->host = nullptr;
        // The exited flag is still false here, so reap_zombies leaves the entry alone until
        // trampoline has set it.
        zombie_add_locked({h, dyn_tcb, dyn_stack});
        // Unlocked by hand because the longjmp does not run the destructor.
        lk.unlock();
        ctx().tcb = nullptr;
        longjmp(h->exit_jmp, 1);
    }
    // A task created before the scheduler started may have no thread; then there is nothing to
    // wait for.
    if(h->thread_created) {
        // A blocked task is woken with Wake::Deleted. One that is not blocked gets no wake, only
        // this flag.
        t->delete_pending = true;
        if(t->waiting)
            wake_locked(t, Wake::Deleted);
        release_for_delete_locked(t);
        // Returns only once the thread can no longer touch the control
        // block or its stack.
        exit_cv().wait(lk.native(), [h] { return h->exited; });
        // The task leaves the lists only once another thread's suspension
        // of the scheduler that began meanwhile has ended.
        hold_while_suspended_locked(lk);
    }
    // From here the thread has exited or never existed, so the control block can be taken apart
    // without it.
    wait_list_remove(t);
    all_unlink(t);
    t->magic = kTaskDeletedMagic;
    t->waiting = false;
    t->delete_pending = false;
    set_busy_locked(t, false);
    t->host = nullptr;
    lk.unlock();
    // Exited is set shortly before the thread really ends, so the stack may be unmapped only after
    // this join.
    if(h->thread_created)
        pthread_join(h->thread, nullptr);
    free_host(h);
    if(dyn_stack != nullptr)
        vPortFree(dyn_stack);
    if(dyn_tcb != nullptr)
        vPortFree(dyn_tcb);
}

extern "C" void vTaskDelay(TickType_t ticks) {
    HK_ASSERT(ctx().suspend_depth == 0);
    // Zero ticks gives others a chance to run but does not block.
    if(ticks == 0) {
        vPortYield();
        return;
    }
    KernelLock lk;
    Tcb* self = current_locked();
    // The wake reason is not looked at, so whatever ends the block ends the delay.
    block_locked(lk, self, nullptr, deadline_after(ticks));
}

extern "C" BaseType_t xTaskDelayUntil(TickType_t* previous_wake_time, TickType_t increment) {
    HK_ASSERT(previous_wake_time != nullptr && increment > 0);
    HK_ASSERT(ctx().suspend_depth == 0);
    KernelLock lk;
    Tcb* self = current_locked();
    // One clock reading serves both the decision and the deadline, so time passing in between
    // cannot shift the wake-up.
    const uint64_t now_elapsed = elapsed_locked();
    const TickType_t now = tick_from_elapsed(now_elapsed);
    const TickType_t prev = *previous_wake_time;
    const TickType_t wake = prev + increment;
    bool should_delay;
    // The tick count has wrapped since the previous wake, so the target is ahead only if it
    // wrapped too and lies past now. With prev 0xFFFFFFF0, increment 0x20 and now 5, the target is
    // 0x10 and the task waits 11 ticks.
    if(now < prev)
        should_delay = wake < prev && wake > now;
    else
        should_delay = wake < prev || wake > now;
    *previous_wake_time = wake;
    // A late caller returns at once, but its wake time has still moved on by one increment. With
    // prev 100, increment 50 and now 160, it becomes 150 and the next call aims at 200.
    if(!should_delay)
        return pdFALSE;
    block_locked(lk, self, nullptr, now_elapsed + static_cast<TickType_t>(wake - now));
    return pdTRUE;
}

extern "C" UBaseType_t uxTaskPriorityGet(TaskHandle_t task) {
    KernelLock lk;
    return task_from_handle(task)->priority;
}

extern "C" UBaseType_t uxTaskBasePriorityGet(TaskHandle_t task) {
    KernelLock lk;
    return task_from_handle(task)->base_priority;
}

extern "C" void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority) {
    HK_ASSERT(priority < configMAX_PRIORITIES);
    KernelLock lk;
    Tcb* t = task_from_handle(task);
    // A raise inherited through a mutex stays until the mutex is given back.
    const bool inherited = t->priority != t->base_priority;
    t->base_priority = priority;
    // With base 2 raised to 5, setting 3 changes the base alone and leaves 5 in force, while
    // setting 6 raises both. The inherited test is made before the base changes, as it compares
    // the two.
    if(!inherited || priority > t->priority)
        t->priority = priority;
    // A task queued on an object must take the place its new priority gives it.
    wait_list_reposition(t);
}

extern "C" void vTaskSuspend(TaskHandle_t task) {
    KernelLock lk;
    Tcb* self = current_locked();
    Tcb* t = task_from_handle(task);
    HK_ASSERT(!t->idle);
    if(t == self) {
        HK_ASSERT(!in_isr());
        t->suspended = true;
        // Blocks on no object and with no deadline, so time alone does not end it.
        block_locked(lk, t, nullptr, kForever);
        return;
    }
    if(t->suspended)
        return;
    // The task keeps its waiting flag beside the suspended one, which is how vTaskResume knows
    // that it needs waking.
    if(t->waiting) {
        // A blocked task leaves its object; when resumed its call looks again.
        wait_list_remove(t);
        t->suspended = true;
    } else {
        // A thread that is running cannot be stopped from here, so the request is left for it to
        // act on.
        t->suspend_pending = true;
    }
}

extern "C" void vTaskResume(TaskHandle_t task) {
    HK_ASSERT(task != nullptr);
    KernelLock lk;
    Tcb* t = task_from_handle(task);
    // Cancels a suspension that has not taken effect yet.
    t->suspend_pending = false;
    if(!t->suspended)
        return;
    t->suspended = false;
    // The reason differs from Event and Timeout, so loops such as the one in xStreamBufferReceive
    // test their condition again and may block until the same deadline.
    if(t->waiting)
        wake_locked(t, Wake::Resumed);
}

extern "C" eTaskState eTaskGetState(TaskHandle_t task) {
    HK_ASSERT(task != nullptr);
    KernelLock lk;
    const Tcb* t = reinterpret_cast<const Tcb*>(task);
    // The magic is read directly so that a deleted handle can be reported instead of asserted on.
    // This needs the control block's memory to still exist, as with a statically created task.
    if(t->magic == kTaskDeletedMagic)
        return eDeleted;
    if(t->magic != kTaskMagic)
        return eInvalid;
    if(t == current_if_known())
        return eRunning;
    if(t->suspended)
        return eSuspended;
    if(t->waiting)
        return eBlocked;
    return eReady;
}

// ---- scheduler ------------------------------------------------------------

extern "C" void host_kernel_start_scheduler(void) {
    {
        // Makes a second call harmless. The lock is dropped again before the application hook and
        // timers_create_task, so neither runs under it.
        KernelLock lk;
        if(g_scheduler_started)
            return;
    }
    StaticTask_t* idle_tcb = nullptr;
    StackType_t* idle_stack = nullptr;
    uint32_t idle_depth = 0;
    vApplicationGetIdleTaskMemory(&idle_tcb, &idle_stack, &idle_depth);
    HK_ASSERT(idle_tcb != nullptr && idle_stack != nullptr);
    timers_create_task();
    KernelLock lk;
    // The idle task exists for the lists and the run-time figures; on the
    // host nothing needs to run in it.
    Tcb* idle = reinterpret_cast<Tcb*>(idle_tcb);
    init_tcb(idle, configIDLE_TASK_NAME, tskIDLE_PRIORITY, idle_stack, idle_depth);
    // Its host pointer stays null, and the code that starts threads or measures them tests for
    // that.
    idle->idle = true;
    idle->number = ++g_task_number;
    all_link(idle);
    g_idle = idle;
    // Set under the same lock as the loop below: a task linked earlier is started by the loop, one
    // created later by create_task, and none by both.
    g_scheduler_started = true;
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(!t->foreign && !t->idle && t->host != nullptr && !t->host->thread_created)
            start_thread_locked(t);
}

extern "C" void vTaskStartScheduler(void) {
    host_kernel_start_scheduler();
    // As on the device, the caller never continues.
    for(;;)
        pause();
}

// ---- queries --------------------------------------------------------------

extern "C" TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    KernelLock lk;
    return reinterpret_cast<TaskHandle_t>(current_locked());
}

extern "C" TaskHandle_t xTaskGetIdleTaskHandle(void) {
    KernelLock lk;
    // Valid only once the scheduler has started.
    HK_ASSERT(g_idle != nullptr);
    return reinterpret_cast<TaskHandle_t>(g_idle);
}

extern "C" TaskHandle_t xTaskGetHandle(const char* name) {
    HK_ASSERT(name != nullptr);
    KernelLock lk;
    // Compares no more characters than a stored name can hold, so a long name still finds the task
    // whose name was cut. If several match, the first in the list is returned.
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next)
        if(!t->foreign && strncmp(t->name, name, sizeof(t->name) - 1) == 0)
            return reinterpret_cast<TaskHandle_t>(t);
    return nullptr;
}

extern "C" char* pcTaskGetName(TaskHandle_t task) {
    KernelLock lk;
    Tcb* t = task == nullptr ? current_locked() : reinterpret_cast<Tcb*>(task);
    // A deleted task's name can still be read while its block exists. The result points into the
    // control block and is not a copy.
    HK_ASSERT(t->magic == kTaskMagic || t->magic == kTaskDeletedMagic);
    return t->name;
}

extern "C" UBaseType_t uxTaskGetNumberOfTasks(void) {
    KernelLock lk;
    return g_task_count;
}

extern "C" UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task) {
    KernelLock lk;
    return stack_free_words_locked(task_from_handle(task));
}

extern "C" UBaseType_t uxTaskGetSystemState(TaskStatus_t* status_array, UBaseType_t array_size,
                                            configRUN_TIME_COUNTER_TYPE* total_run_time) {
    KernelLock lk;
    // An array that is too small gets nothing at all, not a partial list.
    if(status_array == nullptr || array_size < g_task_count)
        return 0;
    // One reading of every clock: the idle task's counter is the total less
    // the very counters listed, so the shares add up to the whole however
    // long this thread is kept from running in between.
    const uint32_t total = static_cast<uint32_t>(total_cycles());
    uint32_t used = 0;
    TaskStatus_t* idle = nullptr;
    UBaseType_t n = 0;
    for(Tcb* t = g_all_head; t != nullptr; t = t->all_next) {
        if(t->foreign)
            continue;
        TaskStatus_t* s = &status_array[n++];
        // The idle entry gets a placeholder 0 here, since its counter depends on tasks that may
        // come later in the list.
        fill_status_locked(t, s, true, 0);
        if(t->idle)
            idle = s;
        else
            used += s->ulRunTimeCounter;
    }
    // With a total of 1000 and other counters of 300 and 200, idle gets 500.
    if(idle != nullptr)
        idle->ulRunTimeCounter = total - used;
    if(total_run_time != nullptr)
        *total_run_time = total;
    return n;
}

extern "C" void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status,
                             BaseType_t get_free_stack_space, eTaskState state) {
    HK_ASSERT(status != nullptr);
    KernelLock lk;
    Tcb* t = task_from_handle(task);
    // The idle figure needs a walk over all tasks, so it is computed only when that task is asked
    // about.
    fill_status_locked(t, status, get_free_stack_space != pdFALSE,
                       t->idle ? idle_counter_locked() : 0);
    // Passing eInvalid asks for the real state; any other value is reported as given.
    if(state != eInvalid)
        status->eCurrentState = state;
}

// ---- time-out helpers -----------------------------------------------------

extern "C" void vTaskInternalSetTimeOutState(TimeOut_t* timeout) {
    HK_ASSERT(timeout != nullptr);
    const uint64_t full = full_tick(elapsed_locked());
    // Splits the 64-bit tick count into its upper and lower halves: 0x100000005 is stored as
    // overflow count 1 and time 5.
    timeout->xOverflowCount = static_cast<BaseType_t>(full >> 32);
    timeout->xTimeOnEntering = static_cast<TickType_t>(full);
}

extern "C" void vTaskSetTimeOutState(TimeOut_t* timeout) {
    vTaskInternalSetTimeOutState(timeout);
}

extern "C" BaseType_t xTaskCheckForTimeOut(TimeOut_t* timeout, TickType_t* ticks_to_wait) {
    HK_ASSERT(timeout != nullptr && ticks_to_wait != nullptr);
    // An endless wait never times out and is left unchanged.
    if(*ticks_to_wait == portMAX_DELAY)
        return pdFALSE;
    const uint64_t entered =
        (static_cast<uint64_t>(timeout->xOverflowCount) << 32) | timeout->xTimeOnEntering;
    const uint64_t now = full_tick(elapsed_locked());
    const uint64_t passed = now >= entered ? now - entered : 0;
    // The remaining time is reduced and the start moved to now, so the next call subtracts only
    // new time. Entered at 1000 with 100 to wait, a call at 1030 leaves 70 and a start of 1030.
    if(passed < *ticks_to_wait) {
        *ticks_to_wait -= static_cast<TickType_t>(passed);
        vTaskInternalSetTimeOutState(timeout);
        return pdFALSE;
    }
    *ticks_to_wait = 0;
    return pdTRUE;
}

// ---- thread-local pointers ------------------------------------------------

namespace {
// Null means the calling task. The lock is released on return, and both callers take it again for
// the access itself.
Tcb* tls_task(TaskHandle_t task) {
    KernelLock lk;
    Tcb* t = task == nullptr ? current_locked() : reinterpret_cast<Tcb*>(task);
    // A deleted task's pointers stay readable until its block is reused.
    HK_ASSERT(t->magic == kTaskMagic || t->magic == kTaskDeletedMagic);
    return t;
}
} // namespace

extern "C" void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index,
                                                  void* value) {
    // The index is signed, so both ends are checked; a bad index is ignored.
    if(index < 0 || index >= configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        return;
    Tcb* t = tls_task(task);
    KernelLock lk;
    t->tls[index] = value;
}

extern "C" void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index) {
    // An index out of range gives null, the same as a slot that was never set.
    if(index < 0 || index >= configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        return nullptr;
    Tcb* t = tls_task(task);
    KernelLock lk;
    return t->tls[index];
}

// ---- notifications --------------------------------------------------------

namespace {

// Shared by the task and ISR calls; the kernel lock must be held. It updates the slot's value,
// marks it received, then wakes the task if it is blocked on this very slot.
BaseType_t notify_locked(Tcb* t, UBaseType_t index, uint32_t value, eNotifyAction action,
                         uint32_t* previous, bool* woken) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if(previous != nullptr)
        *previous = t->notify_value[index];
    // Kept because the state is overwritten below, while both the no-overwrite case and the wake
    // test need the earlier one.
    const uint8_t old_state = t->notify_state[index];
    BaseType_t result = pdPASS;
    switch(action) {
        case eSetBits:
            t->notify_value[index] |= value;
            break;
        case eIncrement:
            t->notify_value[index]++;
            break;
        case eSetValueWithOverwrite:
            t->notify_value[index] = value;
            break;
        case eSetValueWithoutOverwrite:
            if(old_state != NotifyReceived)
                t->notify_value[index] = value;
            else
                result = pdFAIL;
            break;
        // The value stays as it is, but the slot is still marked received and a waiter still
        // woken.
        case eNoAction:
            break;
        default:
            HK_ASSERT(false);
    }
    // Also reached when the value was refused; the slot was already marked received then, so
    // nothing changes.
    t->notify_state[index] = NotifyReceived;
    if(in_isr())
        irq_work_begin_locked(t, static_cast<int8_t>(index), nullptr);
    // The index test keeps a notification for slot 0 from ending a wait on slot 1. The wake test
    // skips a task that was already woken but has not run yet.
    if(old_state == NotifyWaiting && t->waiting &&
       t->notify_waiting_index == static_cast<int8_t>(index) && t->wake == Wake::None) {
        wake_locked(t, Wake::Event);
        if(woken != nullptr)
            *woken = true;
    }
    return result;
}

} // namespace

extern "C" BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                         eNotifyAction action, uint32_t* previous_value) {
    HK_ASSERT(task != nullptr);
    KernelLock lk;
    return notify_locked(task_from_handle(task), index, value, action, previous_value, nullptr);
}

extern "C" BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index,
                                                uint32_t value, eNotifyAction action,
                                                uint32_t* previous_value,
                                                BaseType_t* higher_priority_task_woken) {
    HK_ASSERT(task != nullptr);
    KernelLock lk(true);
    bool woken = false;
    const BaseType_t r =
        notify_locked(task_from_handle(task), index, value, action, previous_value, &woken);
    // Raised only, never cleared, so the caller initialises it.
    if(woken && higher_priority_task_woken != nullptr)
        *higher_priority_task_woken = pdTRUE;
    return r;
}

extern "C" void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                              BaseType_t* higher_priority_task_woken) {
    // The result can be dropped because an increment is never refused.
    xTaskGenericNotifyFromISR(task, index, 0, eIncrement, nullptr, higher_priority_task_woken);
}

extern "C" BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry,
                                             uint32_t clear_on_exit, uint32_t* value,
                                             TickType_t ticks_to_wait) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    Tcb* self = current_locked();
    // A notification already pending is taken at once, and the entry bits are then not cleared.
    if(self->notify_state[index] != NotifyReceived) {
        self->notify_value[index] &= ~clear_on_entry;
        // Set under the lock before blocking, because notify_locked wakes only a task whose slot
        // is in this state.
        self->notify_state[index] = NotifyWaiting;
        if(ticks_to_wait > 0) {
            self->notify_waiting_index = static_cast<int8_t>(index);
            block_locked(lk, self, nullptr, deadline_after(ticks_to_wait));
            // Reset so that a later block on something else is not taken for a wait on this slot.
            self->notify_waiting_index = -1;
        }
    }
    // Copied before the exit bits are cleared, so the caller sees them. With value 5 and
    // clear_on_exit 1, it receives 5 and 4 stays stored.
    if(value != nullptr)
        *value = self->notify_value[index];
    BaseType_t result = pdFALSE;
    // Success is judged by the slot's state, not by why the block ended. Without a notification
    // the exit bits are left alone.
    if(self->notify_state[index] == NotifyReceived) {
        self->notify_value[index] &= ~clear_on_exit;
        result = pdTRUE;
    }
    self->notify_state[index] = NotifyNotWaiting;
    return result;
}

extern "C" uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit,
                                            TickType_t ticks_to_wait) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    Tcb* self = current_locked();
    // Uses the value as a count and tests it, not the state, so counts left from earlier gives are
    // taken without blocking.
    if(self->notify_value[index] == 0) {
        self->notify_state[index] = NotifyWaiting;
        if(ticks_to_wait > 0) {
            self->notify_waiting_index = static_cast<int8_t>(index);
            block_locked(lk, self, nullptr, deadline_after(ticks_to_wait));
            self->notify_waiting_index = -1;
        }
    }
    // There is a single wait and no loop, so a timeout, or a notification that leaves the value at
    // 0, returns 0.
    const uint32_t value = self->notify_value[index];
    // The returned value is the count before the change: from 3 the slot goes to 0 with
    // clear_on_exit or to 2 without, and 3 is returned either way.
    if(value != 0)
        self->notify_value[index] = clear_on_exit != pdFALSE ? 0 : value - 1;
    self->notify_state[index] = NotifyNotWaiting;
    return value;
}

extern "C" BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    KernelLock lk;
    Tcb* t = task_from_handle(task);
    // A slot being waited on is left as it is, so its waiter can still be woken. The value is not
    // touched in either case.
    if(t->notify_state[index] != NotifyReceived)
        return pdFAIL;
    t->notify_state[index] = NotifyNotWaiting;
    return pdPASS;
}

extern "C" uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index,
                                                  uint32_t bits_to_clear) {
    HK_ASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    KernelLock lk;
    Tcb* t = task_from_handle(task);
    // Returns the value from before the clearing, so passing 0 for the bits simply reads it. The
    // slot's state does not change.
    const uint32_t old = t->notify_value[index];
    t->notify_value[index] &= ~bits_to_clear;
    return old;
}
