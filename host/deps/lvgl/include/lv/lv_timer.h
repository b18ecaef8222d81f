/* ------------------------------------------------------------------------
 * Timers
 * ---------------------------------------------------------------------- */
#ifndef LV_TIMER_H
#define LV_TIMER_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the record and calls for callbacks that run periodically from lv_timer_handler. */
typedef struct _lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t*);

struct _lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    /* The display refresh timer keeps its lv_display_t here and casts it back when it runs, so the
       pointed-to object must outlive the timer. */
    void* user_data;
    /* Signed, so that a negative count can be stored; LVGL uses -1 for no limit. */
    int32_t repeat_count;
    volatile int paused;
    /* One bit wide: it holds 0 or 1, which is why the setter takes a bool. */
    uint32_t auto_delete : 1;
};

uint32_t lv_timer_handler(void);
void lv_timer_periodic_handler(void);
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void* lv_timer_get_user_data(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
lv_timer_t* lv_timer_get_next(lv_timer_t* timer);

#ifdef __cplusplus
}
#endif

#endif /* LV_TIMER_H */
