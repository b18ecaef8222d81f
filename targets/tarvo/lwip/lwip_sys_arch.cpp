// The IP stack's operating-system layer: core mutexes, semaphores, message
// queues and threads behind lwIP's sys_* names.
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip_glue.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include <cstdlib>
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#define TAG "LwipGlue"

namespace {

// Thread-local slot of the per-thread semaphore; get, alloc and free below must agree on it.
constexpr uint32_t kNetconnSemSlot = 0;

MivoMutex* lwip_protect_mutex = nullptr;
// Null until sys_mark_tcpip_thread runs; until then sys_check_core_locking does not ask for the
// core lock.
std::atomic<MivoThreadId> lwip_tcpip_thread{nullptr};

std::mutex stats_mutex;
LwipGlueStats stats{};

// Takes stats_mutex itself, so callers must not hold it. max keeps the peak: two allocations, one
// free and one more allocation leave used at 2 and max at 2.
void stat_inc(LwipGlueStat& stat) {
    std::lock_guard<std::mutex> lock(stats_mutex);
    ++stat.used;
    if(stat.used > stat.max)
        stat.max = stat.used;
}

void stat_dec(LwipGlueStat& stat) {
    std::lock_guard<std::mutex> lock(stats_mutex);
    // Stops at zero, as an unsigned count would otherwise wrap to 4294967295.
    if(stat.used > 0)
        --stat.used;
}

void stat_err(LwipGlueStat& stat) {
    std::lock_guard<std::mutex> lock(stats_mutex);
    ++stat.err;
}

// lwIP's 0 means "no limit"; a limited wait is in ticks.
uint32_t wait_of(uint32_t timeout) {
    return timeout == 0 ? MivoWaitForever : timeout;
}

} // namespace

// Lives from sys_thread_new until the thread stops, when thread_state frees it; a handle kept
// longer is stale.
struct sys_thread_wrapper {
    MivoThread* thread;
    lwip_thread_fn function;
    void* arg;
};

namespace {

int32_t thread_entry(void* context) {
    auto* wrapper = static_cast<sys_thread_wrapper*>(context);
    wrapper->function(wrapper->arg);
    return 0;
}

// Frees both the thread object and its wrapper once the thread has stopped, so nobody has to join
// it. Other state changes pass through untouched.
void thread_state(MivoThread* thread, MivoThreadState state, void* context) {
    if(state != MivoThreadStateStopped)
        return;
    mivo_thread_free(thread);
    std::free(context);
}

} // namespace

extern "C" {

LwipGlueStats lwip_glue_get_stats(void) {
    std::lock_guard<std::mutex> lock(stats_mutex);
    return stats;
}

void sys_init(void) {
    mivo_check(lwip_protect_mutex == nullptr);
    // Recursive, because protected sections may nest on one thread.
    lwip_protect_mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
}

uint32_t sys_now(void) {
    return mivo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    mivo_check(lwip_protect_mutex != nullptr);
    mivo_check(mivo_mutex_acquire(lwip_protect_mutex, MivoWaitForever) == MivoStatusOk);
    // The value carries nothing: the recursive mutex counts the nesting, and sys_arch_unprotect
    // ignores its argument. Each protect still needs its own unprotect on the same thread.
    return 1;
}

void sys_arch_unprotect(sys_prot_t) {
    mivo_check(mivo_mutex_release(lwip_protect_mutex) == MivoStatusOk);
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    // A non-null field means a mutex that is still live, so the caller must clear the structure
    // first; sys_mutex_free leaves it null and ready for reuse.
    mivo_check(mutex != nullptr && mutex->mut == nullptr);
    mutex->mut = mivo_mutex_alloc(MivoMutexTypeNormal);
    stat_inc(stats.mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    mivo_check(mivo_mutex_acquire(mutex->mut, MivoWaitForever) == MivoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    mivo_check(mivo_mutex_release(mutex->mut) == MivoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    mivo_mutex_free(mutex->mut);
    mutex->mut = nullptr;
    stat_dec(stats.mutex);
}

err_t sys_sem_new(sys_sem_t* sem, uint8_t count) {
    mivo_check(sem != nullptr && count <= 1);
    // Binary semaphore: the maximum is 1, and count says whether the first wait passes at once.
    sem->sem = mivo_semaphore_alloc(1, count);
    stat_inc(stats.sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    // The result is not checked, so signalling when the count is already 1 is no error: several
    // signals before a wait merge into one.
    mivo_semaphore_release(sem->sem);
}

uint32_t sys_arch_sem_wait(sys_sem_t* sem, uint32_t timeout) {
    const MivoStatus status = mivo_semaphore_acquire(sem->sem, wait_of(timeout));
    // An endless wait can only end by getting the semaphore, so any other status halts. The 1
    // returned on success is a fixed value, not the time waited.
    if(timeout == 0) {
        mivo_check(status == MivoStatusOk);
        return 1;
    }
    return status == MivoStatusOk ? 1 : SYS_ARCH_TIMEOUT;
}

void sys_sem_free(sys_sem_t* sem) {
    mivo_semaphore_free(sem->sem);
    sem->sem = nullptr;
    stat_dec(stats.sem);
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    mivo_check(mbox != nullptr && size > 0);
    mbox->mbx = mivo_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    stat_inc(stats.mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    // The queue stores the pointer itself, hence &msg. This blocks while the queue is full, so its
    // only reader must not post here or it could wait for itself.
    mivo_check(mivo_message_queue_put(mbox->mbx, &msg, MivoWaitForever) == MivoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    if(mivo_message_queue_put(mbox->mbx, &msg, 0) == MivoStatusOk)
        return ERR_OK;
    // A full queue is counted as a mailbox error, and the message stays with the caller.
    stat_err(stats.mbox);
    return ERR_MEM;
}

uint32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, uint32_t timeout) {
    void* scratch = nullptr;
    // With a null msg the message is still taken from the queue, then dropped through scratch.
    void** slot = msg != nullptr ? msg : &scratch;
    const MivoStatus status = mivo_message_queue_get(mbox->mbx, slot, wait_of(timeout));
    if(status == MivoStatusOk)
        return 1;
    // Only a limited wait may fail, and only by timing out; anything else halts.
    mivo_check(timeout != 0 && status == MivoStatusErrorTimeout);
    *slot = nullptr;
    return SYS_ARCH_TIMEOUT;
}

// Does not wait. Success is 0 here, whereas sys_arch_mbox_fetch returns 1.
uint32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* scratch = nullptr;
    void** slot = msg != nullptr ? msg : &scratch;
    if(mivo_message_queue_get(mbox->mbx, slot, 0) == MivoStatusOk)
        return 0;
    *slot = nullptr;
    return SYS_MBOX_EMPTY;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    mivo_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
    stat_dec(stats.mbox);
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize,
                            int) {
    auto* wrapper = static_cast<sys_thread_wrapper*>(std::malloc(sizeof(sys_thread_wrapper)));
    wrapper->function = thread;
    wrapper->arg = arg;
    // The requested priority is not used: lwIP's threads run at the default.
    wrapper->thread =
        mivo_thread_alloc_ex(name, static_cast<uint32_t>(stacksize), thread_entry, wrapper);
    // The callback and its context are set before the start: a short thread could otherwise stop
    // first, and its memory would never be freed.
    mivo_thread_set_state_callback(wrapper->thread, thread_state);
    mivo_thread_set_state_context(wrapper->thread, wrapper);
    mivo_thread_start(wrapper->thread);
    return wrapper;
}

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(
        mivo_thread_local_storage_pointer_get(mivo_thread_get_current_id(), kNetconnSemSlot));
}

// Does nothing when the thread already has its semaphore, so repeated calls are harmless. The
// count starts at 0, so a first wait blocks until someone signals.
void sys_arch_netconn_sem_alloc(void) {
    if(sys_arch_netconn_sem_get() != nullptr)
        return;
    auto* sem = static_cast<sys_sem_t*>(std::malloc(sizeof(sys_sem_t)));
    mivo_check(sem != nullptr);
    sem->sem = nullptr;
    mivo_check(sys_sem_new(sem, 0) == ERR_OK);
    mivo_thread_local_storage_pointer_set(mivo_thread_get_current_id(), kNetconnSemSlot, sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = sys_arch_netconn_sem_get();
    if(sem == nullptr)
        return;
    sys_sem_free(sem);
    std::free(sem);
    // Clearing the slot keeps the getter from returning freed memory and lets a later alloc create
    // a new semaphore.
    mivo_thread_local_storage_pointer_set(mivo_thread_get_current_id(), kNetconnSemSlot, nullptr);
}

void sys_mark_tcpip_thread(void) {
    lwip_tcpip_thread = mivo_thread_get_current_id();
}

void sys_check_core_locking(void) {
    if(mivo_kernel_is_irq_or_masked())
        mivo_crash("Function called from an ISR");
    // Once the stack's thread is marked, the caller must own the core mutex. One not yet created
    // counts as not held, and the null test also keeps it from being queried.
    if(lwip_tcpip_thread.load() != nullptr &&
       (lock_tcpip_core.mut == nullptr ||
        mivo_mutex_get_owner(lock_tcpip_core.mut) != mivo_thread_get_current_id()))
        mivo_crash("Function called without core lock");
}

void lwip_glue_log(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if(n < 0)
        return;
    // Measured from the buffer because n is the untruncated length: for 300 characters n is 300,
    // but only 255 are stored.
    size_t end = std::strlen(text);
    size_t start = 0;
    while(start < end && (text[start] == '\r' || text[start] == '\n'))
        ++start;
    // Trims line breaks at both ends: "\r\nlink up\n" has start 2 and end 9, which logs "link up".
    // Text made only of line breaks leaves end equal to start and is skipped.
    while(end > start && (text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    if(end == start)
        return;
    text[end] = '\0';
    MIVO_LOG_D(TAG, "%s", text + start);
}

void lwip_glue_assert(const char* message) {
    mivo_crash(message);
}

} // extern "C"
