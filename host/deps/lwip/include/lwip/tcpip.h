/* The IP stack's worker thread and its core lock. */
#pragma once

#include "lwip/err.h"
#include "lwip/sys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tcpip_init_done_fn)(void* arg);
typedef void (*tcpip_callback_fn)(void* ctx);

/** Starts the worker; initfunc runs on it once it is ready. */
void tcpip_init(tcpip_init_done_fn initfunc, void* arg);

/** Queues function to run on the worker under the core lock. ERR_VAL
 *  before tcpip_init, ERR_MEM when the worker's queue is full. */
err_t tcpip_callback(tcpip_callback_fn function, void* ctx);

/** The core lock: raw-API calls from other threads take it around them. */
extern sys_mutex_t lock_tcpip_core;
#define LOCK_TCPIP_CORE() sys_mutex_lock(&lock_tcpip_core)
#define UNLOCK_TCPIP_CORE() sys_mutex_unlock(&lock_tcpip_core)

/* Host only: how often the worker has come back from waiting in poll since
 * it started (an idle worker only comes back for its timers and work). */
uint32_t host_lwip_worker_passes(void);

/** Per-thread semaphore for blocking calls into the stack. */
void netconn_thread_init(void);
void netconn_thread_cleanup(void);

#ifdef __cplusplus
}
#endif
