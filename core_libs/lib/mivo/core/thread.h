/**
 * @file thread.h
 * MivoThread: a named thread on a statically created kernel task, with its
 * own stack, priority, application id, entry, state and signal callbacks,
 * and redirectable standard input and output. Also the thread flags.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoThread MivoThread;

/** Kernel task handle; for threads of this module the thread object. */
typedef void* MivoThreadId;

typedef enum {
    MivoThreadStateStopped = 0,
    MivoThreadStateStopping = 1,
    MivoThreadStateStarting = 2,
    MivoThreadStateRunning = 3,
} MivoThreadState;

typedef enum {
    MivoThreadPriorityIdle = 0,
    MivoThreadPriorityInit = 4,
    MivoThreadPriorityLowest = 14,
    MivoThreadPriorityLow = 15,
    MivoThreadPriorityNormal = 16,
    MivoThreadPriorityHigh = 17,
    MivoThreadPriorityHighest = 18,
    MivoThreadPriorityIsr = 31,
} MivoThreadPriority;

/** Signals understood by applications. */
typedef enum {
    MivoSignalExit = 0,
    MivoSignalAboutToExit = 1,
    MivoSignalCustom = 100,
} MivoSignal;

typedef int32_t (*MivoThreadCallback)(void* context);
typedef void (*MivoThreadStateCallback)(MivoThread* thread, MivoThreadState state, void* context);
typedef bool (*MivoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*MivoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*MivoThreadStdinReadCallback)(char* buffer, size_t size, MivoWait timeout,
                                              void* context);

/** Largest stack a thread may have (bytes). */
#define MIVO_THREAD_STACK_SIZE_MAX 0x3FFFCU

/* Allocation and set-up. The setters require a Stopped thread. */

MivoThread* mivo_thread_alloc(void);
MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback,
                                 void* context);
/** Object and stack from the permanent pool; never freed, never joined,
 *  must not return. */
MivoThread* mivo_thread_alloc_service(const char* name, uint32_t stack_size,
                                      MivoThreadCallback callback, void* context);
void mivo_thread_free(MivoThread* thread);

void mivo_thread_set_name(MivoThread* thread, const char* name);
void mivo_thread_set_appid(MivoThread* thread, const char* appid);
void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size);
void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback);
void mivo_thread_set_context(MivoThread* thread, void* context);
void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority);
void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback);
void mivo_thread_set_state_context(MivoThread* thread, void* context);
/** Allowed while Stopped, or from the thread itself. */
void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback,
                                     void* context);
void mivo_thread_enable_heap_trace(MivoThread* thread);
void mivo_thread_disable_heap_trace(MivoThread* thread);

/* Running and querying. */

void mivo_thread_start(MivoThread* thread);
/** Waits until the thread is Stopped and its Stopped state callback has
 *  returned; then it may be freed or started again. */
bool mivo_thread_join(MivoThread* thread);
MivoThreadState mivo_thread_get_state(MivoThread* thread);
/** Only while Stopped. */
int32_t mivo_thread_get_return_code(MivoThread* thread);
MivoThreadId mivo_thread_get_id(MivoThread* thread);
MivoThreadId mivo_thread_get_current_id(void);
/** NULL in a task that is not a MivoThread. */
MivoThread* mivo_thread_get_current(void);
const char* mivo_thread_get_name(MivoThreadId thread_id);
const char* mivo_thread_get_appid(MivoThreadId thread_id);
uint32_t mivo_thread_get_stack_space(MivoThreadId thread_id);
MivoThreadSignalCallback mivo_thread_get_signal_callback(MivoThread* thread);
/** Calls the signal callback in the caller's thread; false without one. */
bool mivo_thread_signal(MivoThread* thread, uint32_t signal, void* arg);
void mivo_thread_set_current_priority(MivoThreadPriority priority);
void mivo_thread_yield(void);

/** Bytes the thread still held when its callback returned (heap trace on). */
size_t mivo_thread_get_heap_size(MivoThread* thread);
uint32_t mivo_thread_get_stack_size(MivoThread* thread);

/* Thread flags: bits 0..30 of notification index 1. */

uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags);
uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* Thread-local pointer slot 0 (slot 1 holds the MivoThread). */

void* mivo_thread_local_storage_pointer_get(MivoThreadId thread_id, uint32_t index);
void mivo_thread_local_storage_pointer_set(MivoThreadId thread_id, uint32_t index, void* value);

/* Standard input and output of the calling thread (a MivoThread). */

void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context);
void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context);
MivoThreadStdoutWriteCallback mivo_thread_get_stdout_callback(void);
size_t mivo_thread_stdout_write(const char* data, size_t size);
void mivo_thread_stdout_flush(void);
size_t mivo_thread_stdin_read(char* buffer, size_t size, MivoWait timeout);

/** Creates the scrub queue; called by mivo_init. */
void mivo_thread_init(void);
/** Scrubber: deletes the kernel tasks of finished threads, forever. */
__attribute__((noreturn)) void mivo_thread_scrub(void);

#ifdef __cplusplus
}
#endif
