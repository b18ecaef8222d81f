/* The operating-system layer the IP stack is built on; the system's glue
 * provides it over core threads, mutexes, semaphores and queues. */
#pragma once

#include <stdint.h>

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoMutex MivoMutex;
typedef struct MivoSemaphore MivoSemaphore;
typedef struct MivoMessageQueue MivoMessageQueue;

/* The wrappers hold just a pointer to an opaque system object, so code including this header needs
   none of the system's own definitions. */
typedef struct {
    MivoMutex* mut;
} sys_mutex_t;
typedef struct {
    MivoSemaphore* sem;
} sys_sem_t;
typedef struct {
    MivoMessageQueue* mbx;
} sys_mbox_t;
typedef struct sys_thread_wrapper* sys_thread_t;
typedef int sys_prot_t;

typedef void (*lwip_thread_fn)(void* arg);

/* Returned by the waiting calls in place of a time when the timeout runs out. It is the largest
   32-bit value. */
#define SYS_ARCH_TIMEOUT 0xffffffffUL
#define SYS_MBOX_EMPTY SYS_ARCH_TIMEOUT

void sys_init(void);
uint32_t sys_now(void);

/* The returned value belongs to the matching sys_arch_unprotect, which lets protected sections
   nest. */
sys_prot_t sys_arch_protect(void);
void sys_arch_unprotect(sys_prot_t pval);

err_t sys_mutex_new(sys_mutex_t* mutex);
void sys_mutex_lock(sys_mutex_t* mutex);
void sys_mutex_unlock(sys_mutex_t* mutex);
void sys_mutex_free(sys_mutex_t* mutex);

err_t sys_sem_new(sys_sem_t* sem, uint8_t count);
void sys_sem_signal(sys_sem_t* sem);
uint32_t sys_arch_sem_wait(sys_sem_t* sem, uint32_t timeout);
void sys_sem_free(sys_sem_t* sem);
/* A timeout of 0 means wait without limit in lwIP, not return at once. */
#define sys_sem_wait(sem) sys_arch_sem_wait(sem, 0)
/* Evaluates its argument twice, so pass an expression without side effects. */
#define sys_sem_valid(sem) (((sem) != NULL) && ((sem)->sem != NULL))

err_t sys_mbox_new(sys_mbox_t* mbox, int size);
void sys_mbox_post(sys_mbox_t* mbox, void* msg);
/* Reports a full mailbox as an error, where sys_mbox_post waits for room. */
err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg);
uint32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, uint32_t timeout);
/* Does not wait; an empty mailbox yields SYS_MBOX_EMPTY, the same value as a timeout. */
uint32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg);
void sys_mbox_free(sys_mbox_t* mbox);

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize,
                            int prio);

sys_sem_t* sys_arch_netconn_sem_get(void);
void sys_arch_netconn_sem_alloc(void);
void sys_arch_netconn_sem_free(void);

void sys_mark_tcpip_thread(void);
void sys_check_core_locking(void);
/* Placed at the top of calls that need the core lock, as in dhcp_start. */
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()

/** Diagnostics of the stack, routed into the system log. */
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
/** An assertion of the stack failed: halts through the crash path. */
__attribute__((noreturn)) void lwip_glue_assert(const char* message);
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert(x)
#ifdef __cplusplus
}
#endif
