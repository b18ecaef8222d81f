// Shared state of the host kernel: one kernel lock over every object, a wait
// slot per task, the clock, and the global interrupt lock.
#pragma once

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "FreeRTOS.h"
#include "host_kernel.h"
#include "task.h"

namespace hk {

[[noreturn]] void assert_failed(const char* file, int line);

#define HK_ASSERT(x)                                                                               \
    do {                                                                                           \
        if(!(x))                                                                                   \
            ::hk::assert_failed(__FILE__, __LINE__);                                               \
    } while(0)

constexpr uint32_t kTaskMagic = 0x54534B31; // "TSK1"
constexpr uint32_t kTaskDeletedMagic = 0x54534B30;
constexpr uint32_t kQueueMagic = 0x51554531;
constexpr uint32_t kEventGroupMagic = 0x45564731;
constexpr uint32_t kStreamMagic = 0x53544D31;
constexpr uint32_t kTimerMagic = 0x544D5231;
constexpr uint32_t kDeadMagic = 0xDEADDEAD;

constexpr uint64_t kForever = UINT64_MAX;
// A task that handlers of two interrupts handed work to: any waiter waits.
constexpr int32_t kIrqWorkSeveral = INT32_MIN;

// Why a blocked task woke. Resumed: it was suspended while blocked and its
// call re-checks what it waited for.
enum class Wake : uint8_t { None, Event, Timeout, Deleted, Resumed };

struct Tcb;

// Tasks waiting on one object: highest priority first, FIFO among equals.
struct WaitList {
    Tcb* head;
};

// Host side of a task, on the C library heap: its thread, host stack and
// wait slot. Freed only once the thread has been joined.
struct HostThread {
    Tcb* tcb = nullptr;
    pthread_t thread{};
    bool thread_created = false;
    bool exited = false;
    bool foreign = false;
    void* stack = nullptr; // mmap'ed region including the guard page
    size_t stack_map_size = 0;
    uint8_t* stack_low = nullptr; // usable host stack, lowest address
    size_t stack_size = 0;
    std::condition_variable cv;
    jmp_buf exit_jmp;
    // Set with delete_pending; read without the kernel lock by a wait for
    // the interrupt lock, so such a wait also ends in the delete.
    std::atomic<bool> delete_requested{false};
};

struct Tcb {
    uint32_t magic;
    char name[configMAX_TASK_NAME_LEN];
    UBaseType_t base_priority;
    UBaseType_t priority;
    UBaseType_t number;
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    StackType_t* stack_base;
    uint32_t stack_depth;
    TaskFunction_t code;
    void* parameters;
    HostThread* host;
    // Wait slot.
    WaitList* wait_list;
    Tcb* wait_next;
    uint64_t wake_at; // elapsed ticks; kForever when untimed
    Wake wake;
    bool waiting;
    int8_t notify_waiting_index;
    bool suspended;
    bool suspend_pending;
    bool delete_pending;
    bool busy;
    bool idle;
    bool dynamic;
    bool foreign;
    bool irq_waiting; // waits for the interrupt lock (guarded by its mutex)
    bool held;        // held at a kernel call while another thread has the scheduler suspended
    UBaseType_t mutexes_held;
    void* wait_data; // what a blocked queue call asked for
    // Work an interrupt handler handed over: set when a handler notifies the
    // task or wakes it from a wait list, cleared once the task blocks on that
    // same wait again (or is gone), which is when it has done the work.
    bool irq_work;
    int8_t irq_work_index;   // the notification it waits on again, or -1
    WaitList* irq_work_list; // or the wait list
    int32_t irq_work_number; // the handler's interrupt, kIrqWorkSeveral
    // Event group wait.
    uint32_t event_bits;
    uint32_t event_control;
    // All-tasks list.
    Tcb* all_next;
    Tcb* all_prev;
};
static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");

enum : uint8_t { NotifyNotWaiting = 0, NotifyWaiting = 1, NotifyReceived = 2 };

// ---- kernel lock ----------------------------------------------------------
extern std::mutex g_kernel_mutex;
extern thread_local bool t_holds_kernel;

// Takes the kernel lock. Parks the thread for good when the system halted;
// acts on a pending delete or suspend of the calling task.
class KernelLock {
  public:
    KernelLock();
    explicit KernelLock(bool from_isr);
    ~KernelLock();
    void unlock();
    void lock();
    std::unique_lock<std::mutex>& native() {
        return lock_;
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

// ---- per-thread context ---------------------------------------------------
struct ThreadContext {
    Tcb* tcb = nullptr;
    int isr_depth = 0;
    int32_t irq_numbers[16];
    int crit_depth = 0;
    int mask_depth = 0;
    int suspend_depth = 0;
    int irq_lock_holds = 0;
    bool irq_lock_real = false; // holds the global lock (not bypassed)
};
ThreadContext& ctx();

bool in_isr();
bool masked();

// Calling task, adopting a foreign thread on first use. Needs the kernel lock.
Tcb* current_locked();
// Calling task without adopting (null for a thread the kernel does not know).
Tcb* current_if_known();

// ---- clock ----------------------------------------------------------------
uint64_t elapsed_locked(); // ticks since the kernel's first use
TickType_t tick_from_elapsed(uint64_t elapsed);
uint64_t full_tick(uint64_t elapsed);      // tick count with its wraps above bit 31
uint64_t deadline_after(TickType_t ticks); // absolute elapsed, kForever for portMAX_DELAY
bool manual_clock();

// ---- scheduler ------------------------------------------------------------
extern std::atomic<bool> g_scheduler_started;
extern Tcb* g_all_head;
extern Tcb* g_all_tail;
extern UBaseType_t g_task_count;
void all_link(Tcb* t);
void all_unlink(Tcb* t);

// ---- waiting --------------------------------------------------------------
// Blocks the calling task (kernel lock held) on list (may be null) until woken
// or until the absolute deadline. Returns why it woke.
Wake block_locked(KernelLock& lk, Tcb* self, WaitList* list, uint64_t deadline);
// Checks that the caller may block now; halts otherwise.
void check_may_block();
// Wakes a waiting task with the reason (kernel lock held).
void wake_locked(Tcb* t, Wake why);
void wait_list_insert(WaitList* list, Tcb* t);
void wait_list_remove(Tcb* t);
void wait_list_reposition(Tcb* t);
void set_busy_locked(Tcb* t, bool busy);

bool valid_task(const Tcb* t);
Tcb* task_from_handle(TaskHandle_t h); // null handle -> current (kernel lock held)

// Kernel lock held. While another thread has the scheduler suspended, the
// caller (task or foreign thread, outside interrupts) waits here until it is
// resumed or the caller is deleted; the suspender itself passes.
void hold_while_suspended_locked(KernelLock& lk);
// Kernel lock held: the task, marked for deletion, leaves a hold or a wait
// for the interrupt lock to end.
void release_for_delete_locked(Tcb* t);

// Kernel lock held, in interrupt context: the task (notified on `index`, or
// woken from `list`) owes the current handler its work.
void irq_work_begin_locked(Tcb* t, int8_t index, WaitList* list);
// Kernel lock held: the task no longer owes any handler.
void irq_work_end_locked(Tcb* t);

// Timer task hooks used by the scheduler start.
void timers_create_task();

// Reaps threads of tasks that deleted themselves.
void reap_zombies();

} // namespace hk
