/* ------------------------------------------------------------------------
 * OS layer (implemented by the port) and the global lock
 * ---------------------------------------------------------------------- */
#ifndef LV_OS_H
#define LV_OS_H

#include "lv/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_THREAD_PRIO_LOWEST,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

/* Storage the port fills in: `impl` holds the port's own object. */
typedef struct {
    void* impl;
    void (*callback)(void*);
    void* user_data;
} lv_thread_t;

typedef struct {
    void* impl;
} lv_mutex_t;

typedef struct {
    void* waiter;
    bool pending;
    void* impl;
} lv_thread_sync_t;

lv_result_t lv_thread_init(lv_thread_t* thread, const char* const name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex);
/* Host extension: wait at most timeout_ms; LV_RESULT_INVALID on time-out. */
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/* LVGL's global lock: one normal (non-recursive) OS-layer mutex. */
void lv_lock(void);
void lv_unlock(void);
/* Host extension: take the global lock, waiting at most timeout_ms. */
lv_result_t lv_lock_timeout(uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* LV_OS_H */
