/*
 * Runs threads as FreeRTOS tasks whose control block lies inside a reusable thread object. A
 * thread is configured while Stopped; starting it creates a task that runs the callback, flushes
 * its output and queues itself for the scrubber. The scrubber, a loop in another thread, deletes
 * the task and reports Stopped, after which the object can be joined, started again or freed. Each
 * task finds its object through a thread-local slot, and output, input and application id are
 * reached that way. mivo_thread_init must make the queue before the first thread ends.
 */
#include "core/thread.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>
#include <timers.h>

#include <cstring>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "mivo_hal_memory.h"

#define TAG "MivoThread"

namespace {

// Thread-local pointer slot of the kernel task that holds its MivoThread.
constexpr BaseType_t thread_tls_slot = 1;
// Notification index carrying thread flags.
constexpr UBaseType_t thread_flags_index = 1;
// When this many ended threads are waiting, the next one blocks in its put until the scrubber
// takes one.
constexpr uint32_t scrub_queue_length = 8;

// Growable byte buffer from the core heap: the unfinished output line and
// the unread input bytes.
struct ByteBuffer {
    char* data;
    size_t size;
    size_t capacity;
};

void byte_buffer_push(ByteBuffer* buffer, char byte) {
    if(buffer->size == buffer->capacity) {
        // The capacity goes 32, 64, 128 and so on, so long lines cost few copies.
        size_t capacity = buffer->capacity ? buffer->capacity * 2 : 32;
        char* data = static_cast<char*>(mivo_core_alloc(capacity));
        // On the first growth there is no old block yet, hence nothing to copy.
        if(buffer->size)
            std::memcpy(data, buffer->data, buffer->size);
        mivo_core_free(buffer->data);
        buffer->data = data;
        buffer->capacity = capacity;
    }
    buffer->data[buffer->size++] = byte;
}

// Leaves an empty buffer with no storage, which a later push can grow again.
void byte_buffer_release(ByteBuffer* buffer) {
    mivo_core_free(buffer->data);
    *buffer = ByteBuffer{};
}

// Carries pointers to threads that have ended, from their own last steps to the scrubber.
MivoMessageQueue* scrub_queue = nullptr;
// The thread whose Stopped callback the scrubber is running: a joiner must
// not take the object back before that callback has returned.
MivoThread* scrubbing_thread = nullptr;

} // namespace

typedef struct {
    MivoThreadStdoutWriteCallback write_callback;
    ByteBuffer buffer;
    void* context;
} MivoThreadStdout;

typedef struct {
    MivoThreadStdinReadCallback read_callback;
    ByteBuffer unread_buffer;
    void* context;
} MivoThreadStdin;

struct MivoThread {
    // First member: the thread object is the task control block, so the
    // kernel handle of every thread created here equals the object.
    StaticTask_t container;
    StackType_t* stack_buffer;
    // Written by the starter, the thread itself and the scrubber and read by anyone, so it is
    // accessed only through the atomic helpers.
    volatile uint8_t state;
    int32_t ret;

    MivoThreadCallback callback;
    void* context;
    MivoThreadStateCallback state_callback;
    void* state_context;
    MivoThreadSignalCallback signal_callback;
    void* signal_context;

    char* name;
    char* appid;
    uint8_t priority;
    uint32_t stack_size;
    // Bytes the last traced run left allocated; runs without heap tracing do not write it.
    size_t heap_size;

    MivoThreadStdout output;
    MivoThreadStdin input;

    // Object and stack come from the permanent pool. Such a thread must not return and cannot be
    // joined or freed.
    bool is_service;
    bool heap_trace_enabled;
    // Cleared while mivo_thread_start still touches the new task: a thread
    // that ends at once is not scrubbed (and perhaps freed) before.
    bool start_done;

    // Held around a signal call and around a change of the signal callback,
    // so an owner that removes its callback never has it called afterwards.
    StaticSemaphore_t signal_lock_storage;
    SemaphoreHandle_t signal_lock;
};

namespace {

char* copy_text(const char* text) {
    if(text == nullptr)
        return nullptr;
    size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(mivo_core_alloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

MivoThreadState load_state(const MivoThread* thread) {
    return static_cast<MivoThreadState>(__atomic_load_n(&thread->state, __ATOMIC_SEQ_CST));
}

// The new state is visible before the callback runs. The callback runs in whichever thread makes
// the change: the starter for Starting, the thread itself for Running and Stopping, the scrubber
// for Stopped.
void set_state(MivoThread* thread, MivoThreadState state) {
    mivo_assert(thread != nullptr);
    __atomic_store_n(&thread->state, static_cast<uint8_t>(state), __ATOMIC_SEQ_CST);
    if(thread->state_callback)
        thread->state_callback(thread, state, thread->state_context);
}

// Guards the settings: they are read by the running thread without a lock, so they may change only
// while no task exists for the object.
void check_stopped(const MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(load_state(thread) == MivoThreadStateStopped);
}

// Halts for a caller without a thread object, such as the kernel's idle task. The output and input
// functions go through here and touch only their caller's own buffers, which is why those need no
// lock.
MivoThread* current_thread_checked() {
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread != nullptr);
    return thread;
}

void init_defaults(MivoThread* thread) {
    thread->output.buffer = ByteBuffer{};
    thread->input.unread_buffer = ByteBuffer{};

    // The creating thread hands down its application id, as a copy, so it may be freed before its
    // child. Threads made before the kernel runs have no parent and count as drivers.
    MivoThread* parent = mivo_kernel_is_running() ? mivo_thread_get_current() : nullptr;
    if(!mivo_kernel_is_running()) {
        thread->appid = copy_text("driver");
    } else if(parent == nullptr || parent->appid == nullptr) {
        thread->appid = copy_text("unknown");
    } else {
        thread->appid = copy_text(parent->appid);
    }

    thread->priority = MivoThreadPriorityNormal;

    switch(mivo_hal_memory_get_heap_track_mode()) {
        case MivoHalMemoryHeapTrackModeAll:
            thread->heap_trace_enabled = true;
            break;
        case MivoHalMemoryHeapTrackModeTree:
            // Tracing is inherited: a traced thread's children are traced, and so are theirs.
            thread->heap_trace_enabled = parent != nullptr && parent->heap_trace_enabled;
            break;
        default:
            thread->heap_trace_enabled = false;
            break;
    }

    // Recursive, because a signal callback runs with the lock held and may signal its own thread
    // again or replace the callback.
    thread->signal_lock = xSemaphoreCreateRecursiveMutexStatic(&thread->signal_lock_storage);
    mivo_check(thread->signal_lock != nullptr);
}

void flush_output(MivoThread* thread) {
    ByteBuffer& buffer = thread->output.buffer;
    if(buffer.size == 0)
        return;
    if(thread->output.write_callback) {
        thread->output.write_callback(buffer.data, buffer.size, thread->output.context);
    } else {
        mivo_log_tx(reinterpret_cast<const uint8_t*>(buffer.data), buffer.size);
    }
    // Only the length is reset. The storage is kept for the next line and goes when the thread is
    // freed.
    buffer.size = 0;
}

void send_to_sink(MivoThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        mivo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// The task's entry point. It takes the thread from Starting to Stopping; the last step to Stopped
// belongs to the scrubber, because a task cannot release the stack it is running on.
void mivo_thread_body(void* parameter) {
    MivoThread* thread = static_cast<MivoThread*>(parameter);
    mivo_check(thread != nullptr);
    // mivo_thread_start links the task to its thread too, unless the task
    // ran first.
    if(pvTaskGetThreadLocalStoragePointer(nullptr, thread_tls_slot) == nullptr)
        vTaskSetThreadLocalStoragePointer(nullptr, thread_tls_slot, thread);
    mivo_check(pvTaskGetThreadLocalStoragePointer(nullptr, thread_tls_slot) == thread);

    // Only mivo_thread_start sets Starting, and it does so before it creates the task.
    mivo_check(load_state(thread) == MivoThreadStateStarting);
    set_state(thread, MivoThreadStateRunning);

    const MivoThreadId id = mivo_thread_get_current_id();
    if(thread->heap_trace_enabled)
        memmgr_heap_enable_thread_trace(id);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service)
        mivo_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        // Let frees that other threads do on our behalf land first.
        mivo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(id);
        const char* name = thread->name ? thread->name : "Thread";
        // Anything still allocated is logged as an error, a balance of 0 only as information.
        mivo_log_print_format(thread->heap_size ? MivoLogLevelError : MivoLogLevelInfo, TAG,
                              "%s allocation balance: %zu", name, thread->heap_size);
        memmgr_heap_disable_thread_trace(id);
    }

    mivo_check(load_state(thread) == MivoThreadStateRunning);
    // An unfinished last line goes out while the thread is still Running, because its write
    // callback runs in this thread.
    mivo_thread_stdout_flush();

    // Must come before the put: once queued, the task can be deleted at any moment, so nothing
    // that matters may follow.
    set_state(thread, MivoThreadStateStopping);
    MivoThread* item = thread;
    mivo_check(mivo_message_queue_put(scrub_queue, &item, MivoWaitForever) == MivoStatusOk);
    // Parks the task until the scrubber deletes it. It is not meant to be resumed, and running on
    // halts.
    vTaskSuspend(nullptr);
    mivo_crash("You are doing it wrong");
}

} // namespace

extern "C" {

void mivo_thread_init(void) {
    mivo_check(scrub_queue == nullptr);
    scrub_queue = mivo_message_queue_alloc(scrub_queue_length, sizeof(MivoThread*));
}

MivoThread* mivo_thread_alloc(void) {
    MivoThread* thread = static_cast<MivoThread*>(mivo_core_alloc(sizeof(MivoThread)));
    init_defaults(thread);
    return thread;
}

MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback,
                                 void* context) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_name(thread, name);
    mivo_thread_set_stack_size(thread, stack_size);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

MivoThread* mivo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      MivoThreadCallback callback, void* context) {
    MivoThread* thread = static_cast<MivoThread*>(memmgr_alloc_from_pool(sizeof(MivoThread)));
    // Pool memory is cleared by hand. The setters below check for Stopped although nothing has set
    // a state yet, so they depend on Stopped being the zero state.
    std::memset(static_cast<void*>(thread), 0, sizeof(MivoThread));
    init_defaults(thread);
    // The stack is assigned directly because mivo_thread_set_stack_size refuses service threads,
    // whose stack cannot be given back to the heap.
    thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    thread->is_service = true;
    mivo_thread_set_name(thread, name);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

// Needs a thread that was never started or has stopped. If it ran, join it first: the state alone
// can read Stopped while the scrubber is still in the Stopped callback. That callback itself may
// also free the thread.
void mivo_thread_free(MivoThread* thread) {
    check_stopped(thread);
    mivo_check(!thread->is_service);
    vSemaphoreDelete(thread->signal_lock);
    mivo_core_free(thread->name);
    mivo_core_free(thread->appid);
    mivo_core_free(thread->stack_buffer);
    byte_buffer_release(&thread->output.buffer);
    byte_buffer_release(&thread->input.unread_buffer);
    mivo_core_free(thread);
}

void mivo_thread_set_name(MivoThread* thread, const char* name) {
    check_stopped(thread);
    mivo_core_free(thread->name);
    // The text is copied, so the caller's string need not outlive the call. Null leaves the thread
    // without a name.
    thread->name = copy_text(name);
}

void mivo_thread_set_appid(MivoThread* thread, const char* appid) {
    check_stopped(thread);
    mivo_core_free(thread->appid);
    thread->appid = copy_text(appid);
}

void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size) {
    check_stopped(thread);
    mivo_check(!thread->is_service);
    mivo_check(stack_size != 0);
    // The size is in bytes but the kernel counts 4-byte words, so 2048 is accepted and 2050 halts.
    mivo_check(stack_size % 4 == 0);
    mivo_check(stack_size <= MIVO_THREAD_STACK_SIZE_MAX);
    mivo_core_free(thread->stack_buffer);
    thread->stack_buffer = static_cast<StackType_t*>(mivo_core_alloc(stack_size));
    thread->stack_size = static_cast<uint32_t>(stack_size);
}

void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void mivo_thread_set_context(MivoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority) {
    check_stopped(thread);
    mivo_check(static_cast<uint32_t>(priority) < configMAX_PRIORITIES);
    thread->priority = static_cast<uint8_t>(priority);
}

void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void mivo_thread_set_state_context(MivoThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback,
                                     void* context) {
    mivo_check(thread != nullptr);
    // A running thread may change only its own callback; anyone else has to wait until it has
    // stopped.
    mivo_check(load_state(thread) == MivoThreadStateStopped || thread == mivo_thread_get_current());
    mivo_check(xSemaphoreTakeRecursive(thread->signal_lock, portMAX_DELAY) == pdTRUE);
    thread->signal_callback = callback;
    thread->signal_context = context;
    mivo_check(xSemaphoreGiveRecursive(thread->signal_lock) == pdTRUE);
}

MivoThreadSignalCallback mivo_thread_get_signal_callback(MivoThread* thread) {
    mivo_check(thread != nullptr);
    // Other threads ask while the thread itself may be installing it.
    mivo_check(xSemaphoreTakeRecursive(thread->signal_lock, portMAX_DELAY) == pdTRUE);
    MivoThreadSignalCallback callback = thread->signal_callback;
    mivo_check(xSemaphoreGiveRecursive(thread->signal_lock) == pdTRUE);
    return callback;
}

// Runs the callback in the caller's thread, not in the one signalled, and under the signal lock.
// The result is false without a callback, otherwise the callback's own answer.
bool mivo_thread_signal(MivoThread* thread, uint32_t signal, void* arg) {
    mivo_check(thread != nullptr);
    mivo_check(!in_isr());
    // Waits as long as another signal to the same thread is being handled, which is why interrupts
    // are refused above.
    mivo_check(xSemaphoreTakeRecursive(thread->signal_lock, portMAX_DELAY) == pdTRUE);
    bool accepted = false;
    if(thread->signal_callback) {
        accepted = thread->signal_callback(signal, arg, thread->signal_context);
    }
    mivo_check(xSemaphoreGiveRecursive(thread->signal_lock) == pdTRUE);
    return accepted;
}

void mivo_thread_enable_heap_trace(MivoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void mivo_thread_disable_heap_trace(MivoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void mivo_thread_start(MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(thread->callback != nullptr);
    mivo_check(load_state(thread) == MivoThreadStateStopped);
    mivo_check(thread->stack_size != 0);

    set_state(thread, MivoThreadStateStarting);
    // Cleared before the task exists. A value left true by an earlier run would let the scrubber
    // delete a quickly ending task while this function still uses it.
    __atomic_store_n(&thread->start_done, false, __ATOMIC_SEQ_CST);

    // The kernel wants the stack in words: 2048 bytes are passed as 512. The task may run, and
    // even end, before this call returns.
    TaskHandle_t task =
        xTaskCreateStatic(mivo_thread_body, thread->name, thread->stack_size / 4, thread,
                          thread->priority, thread->stack_buffer, &thread->container);
    mivo_check(reinterpret_cast<void*>(task) == static_cast<void*>(thread));
    // A task that has not run yet is already the thread's: its application
    // id and name show in a snapshot taken before its first step.
    vTaskSetThreadLocalStoragePointer(task, thread_tls_slot, thread);
    // The last access to the thread here. Once the flag is set, the scrubber may finish it and its
    // owner may free it.
    __atomic_store_n(&thread->start_done, true, __ATOMIC_RELEASE);
}

// Polls until the thread is Stopped and its Stopped callback has returned; a thread never started
// returns at once. Must not be called from a Stopped callback: that runs in the scrubber, which
// would wait for itself.
bool mivo_thread_join(MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(!thread->is_service);
    mivo_check(thread != mivo_thread_get_current());
    // The state is read before the marker. The scrubber sets the marker before Stopped, so whoever
    // sees Stopped also sees the marker until the callback is done.
    while(load_state(thread) != MivoThreadStateStopped ||
          __atomic_load_n(&scrubbing_thread, __ATOMIC_SEQ_CST) == thread) {
        mivo_delay_tick(2);
    }
    return true;
}

MivoThreadState mivo_thread_get_state(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return load_state(thread);
}

int32_t mivo_thread_get_return_code(MivoThread* thread) {
    // The value is final only once stopped; a running thread would still hold the previous run's.
    check_stopped(thread);
    return thread->ret;
}

MivoThreadId mivo_thread_get_id(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread;
}

MivoThreadId mivo_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

MivoThread* mivo_thread_get_current(void) {
    // Before the scheduler has a task there is no storage to ask, and a null handle below would
    // mean the current task.
    if(xTaskGetCurrentTaskHandle() == nullptr)
        return nullptr;
    return static_cast<MivoThread*>(pvTaskGetThreadLocalStoragePointer(nullptr, thread_tls_slot));
}

const char* mivo_thread_get_name(MivoThreadId thread_id) {
    if(in_isr() || thread_id == nullptr)
        return nullptr;
    return pcTaskGetName(static_cast<TaskHandle_t>(thread_id));
}

const char* mivo_thread_get_appid(MivoThreadId thread_id) {
    if(in_isr() || thread_id == nullptr)
        return "system";
    // Looked up through the task's slot rather than by casting the id, because kernel tasks such
    // as idle have no thread object behind their handle.
    MivoThread* thread = static_cast<MivoThread*>(
        pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), thread_tls_slot));
    if(thread == nullptr)
        return "system";
    return thread->appid ? thread->appid : "unknown";
}

uint32_t mivo_thread_get_stack_space(MivoThreadId thread_id) {
    if(in_isr() || thread_id == nullptr)
        return 0;
    // The least free stack the task has ever had, not the present amount, turned from words into
    // bytes: 50 words of 4 bytes give 200.
    return static_cast<uint32_t>(uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(thread_id)) *
                                 sizeof(StackType_t));
}

void mivo_thread_set_current_priority(MivoThreadPriority priority) {
    mivo_check(static_cast<uint32_t>(priority) < configMAX_PRIORITIES);
    // Affects only the running task. The priority stored in the object stays, so the next start
    // uses that one again.
    vTaskPrioritySet(nullptr, priority);
}

void mivo_thread_yield(void) {
    mivo_check(!in_isr());
    taskYIELD();
}

size_t mivo_thread_get_heap_size(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread->heap_size;
}

uint32_t mivo_thread_get_stack_size(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread->stack_size;
}

// Adds bits to the target's notification word and never clears any. The error bit is refused
// because results with it set are read as error codes. With 1 already set, setting 4 returns 5.
uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags) {
    if(thread_id == nullptr || (flags & MivoFlagError) != 0)
        return MivoFlagErrorParameter;
    TaskHandle_t task = static_cast<TaskHandle_t>(thread_id);
    uint32_t previous = 0;
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(task, thread_flags_index, flags, eSetBits, &previous, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, thread_flags_index, flags, eSetBits, &previous);
    }
    // The value right after the update.
    return previous | flags;
}

// Waits on the calling thread's own notification word, for any of the flags or, with WaitAll, for
// all of them together. Time-out 0 polls and fails with ErrorResource, while a wait that runs out
// gives ErrorTimeout.
uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(in_isr())
        return MivoFlagErrorISR;
    if((flags & MivoFlagError) != 0)
        return MivoFlagErrorParameter;

    const bool wait_all = (options & MivoFlagWaitAll) != 0;
    // Bits outside the wanted flags are never cleared and stay for a later wait.
    const uint32_t clear = (options & MivoFlagNoClear) ? 0 : flags;
    const TickType_t start = xTaskGetTickCount();
    TickType_t remaining = timeout;

    // The bits stay in the notification word until the wait is satisfied and
    // are cleared only then, so a wait that fails takes nothing away and a
    // NoClear wait sees bits that are already set.
    for(;;) {
        // Clearing no bits makes this a plain read of the word.
        const uint32_t value = ulTaskGenericNotifyValueClear(nullptr, thread_flags_index, 0);
        const uint32_t got = value & flags;
        if(wait_all ? got == flags : got != 0) {
            // Returns the whole word as it was before the clearing, unwanted bits included.
            // Waiting for 1 with the word at 5 returns 5 and leaves 4.
            return ulTaskGenericNotifyValueClear(nullptr, thread_flags_index, clear);
        }
        if(timeout == 0)
            return MivoFlagErrorResource;
        if(remaining == 0)
            return MivoFlagErrorTimeout;

        uint32_t notified = 0;
        // Returns for any notification, also for one still pending from bits seen earlier or for
        // bits nobody asked for. The loop therefore tests the word again each time.
        if(xTaskGenericNotifyWait(thread_flags_index, 0, 0, &notified, remaining) != pdTRUE) {
            // Timed out; a last look catches bits set at the very end.
            const uint32_t last =
                ulTaskGenericNotifyValueClear(nullptr, thread_flags_index, 0) & flags;
            if(wait_all ? last == flags : last != 0)
                continue;
            return MivoFlagErrorTimeout;
        }
        if(timeout != MivoWaitForever) {
            const TickType_t elapsed = xTaskGetTickCount() - start;
            // Counts from the first tick, so unrelated notifications do not extend the wait: with
            // a time-out of 100 and 30 ticks gone, 70 remain. The unsigned difference stays right
            // when the tick counter wraps.
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

void* mivo_thread_local_storage_pointer_get(MivoThreadId thread_id, uint32_t index) {
    // Only slot 0 is open to callers. Slot 1 holds the thread object, and overwriting it would
    // break mivo_thread_get_current.
    mivo_check(index == 0);
    return pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id),
                                              static_cast<BaseType_t>(index));
}

void mivo_thread_local_storage_pointer_set(MivoThreadId thread_id, uint32_t index, void* value) {
    mivo_check(index == 0);
    vTaskSetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id),
                                      static_cast<BaseType_t>(index), value);
}

void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context) {
    MivoThread* thread = current_thread_checked();
    // Text written so far still goes to the old sink.
    flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context) {
    MivoThread* thread = current_thread_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

MivoThreadStdoutWriteCallback mivo_thread_get_stdout_callback(void) {
    return current_thread_checked()->output.write_callback;
}

size_t mivo_thread_stdout_write(const char* data, size_t size) {
    MivoThread* thread = current_thread_checked();
    // An empty write serves as a flush.
    if(size == 0 || data == nullptr) {
        flush_output(thread);
        return 0;
    }
    // Data that ends a line skips the buffer. The pending text goes first to keep the order, so
    // after "cd" a write of "ef\n" reaches the sink as two calls.
    if(data[size - 1] == '\n') {
        flush_output(thread);
        send_to_sink(thread, data, size);
        return size;
    }
    // Otherwise complete lines go out and the rest waits: "ab\ncd" sends "ab\n" and keeps "cd".
    for(size_t i = 0; i < size; i++) {
        byte_buffer_push(&thread->output.buffer, data[i]);
        if(data[i] == '\n')
            flush_output(thread);
    }
    return size;
}

void mivo_thread_stdout_flush(void) {
    flush_output(current_thread_checked());
}

// Serves unread bytes first and lets the callback fill the rest. With 3 bytes unread and a size of
// 10, the callback gets room for 7 behind them. Without a callback only the unread bytes are
// returned.
size_t mivo_thread_stdin_read(char* buffer, size_t size, MivoWait timeout) {
    MivoThread* thread = current_thread_checked();
    ByteBuffer& unread = thread->input.unread_buffer;
    const size_t from_unread = unread.size < size ? unread.size : size;

    size_t delivered = 0;
    if(thread->input.read_callback) {
        delivered = thread->input.read_callback(buffer + from_unread, size - from_unread, timeout,
                                                thread->input.context);
    }
    if(from_unread) {
        std::memcpy(buffer, unread.data, from_unread);
        // Moves what did not fit to the front for the next read; the regions can overlap, hence
        // memmove.
        std::memmove(unread.data, unread.data + from_unread, unread.size - from_unread);
        unread.size -= from_unread;
    }
    return from_unread + delivered;
}

// Never returns; the thread that calls it becomes the scrubber. Threads are finished one at a
// time, so a slow Stopped callback delays every other thread's end.
void mivo_thread_scrub(void) {
    mivo_check(scrub_queue != nullptr);
    for(;;) {
        MivoThread* thread = nullptr;
        mivo_check(mivo_message_queue_get(scrub_queue, &thread, MivoWaitForever) == MivoStatusOk);
        mivo_check(thread != nullptr);
        TaskHandle_t task = reinterpret_cast<TaskHandle_t>(thread);
        // Its starter may not have returned yet (the new task ran first).
        // Yielding lets a starter of the same priority finish; one of a
        // lower priority only gets to run while this waits a tick.
        for(uint32_t spins = 0; !__atomic_load_n(&thread->start_done, __ATOMIC_ACQUIRE); spins++) {
            if(spins < 1000)
                mivo_thread_yield();
            else
                mivo_delay_tick(1);
        }
        // Deleting from another task finishes with the control block before returning, whereas a
        // task that deletes itself leaves that to the idle task. The memory is still the thread's,
        // so its slot can be read afterwards.
        vTaskDelete(task);
        mivo_check(pvTaskGetThreadLocalStoragePointer(task, thread_tls_slot) == thread);
        vTaskSetThreadLocalStoragePointer(task, thread_tls_slot, nullptr);
        // The Stopped callback may free the thread: the marker lives outside it.
        __atomic_store_n(&scrubbing_thread, thread, __ATOMIC_SEQ_CST);
        // The thread may be freed or started again from here on, so only its address was kept and
        // nothing in it is read after this.
        set_state(thread, MivoThreadStateStopped);
        __atomic_store_n(&scrubbing_thread, static_cast<MivoThread*>(nullptr), __ATOMIC_SEQ_CST);
    }
}

// The kernel's own tasks take their memory from the permanent pool.
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_depth) {
    // In bytes; the kernel is given the depth in words, 128 when a word has 4 bytes.
    constexpr size_t stack_bytes = 512;
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_bytes));
    *stack_depth = stack_bytes / sizeof(StackType_t);
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                    uint32_t* stack_depth) {
    constexpr size_t stack_bytes = 1024;
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_bytes));
    *stack_depth = stack_bytes / sizeof(StackType_t);
}

} // extern "C"
