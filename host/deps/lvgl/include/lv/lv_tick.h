/* ------------------------------------------------------------------------
 * Tick, delay, log
 * ---------------------------------------------------------------------- */
#ifndef LV_TICK_H
#define LV_TICK_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the tick count and delay with their replaceable callbacks, and the log functions whose
   macros add the place of the call. */
typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
/* At one tick per millisecond a 32-bit count wraps after about 49.7 days, so ticks are compared by
   unsigned difference, not by size: from 0xFFFFFFF0 to 0x10 is 32. */
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_ms(uint32_t ms);

typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO 1
#define LV_LOG_LEVEL_WARN 2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER 4
#define LV_LOG_LEVEL_NONE 5
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
/* Every line handed to the print callback ends with "\n". */
void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) __attribute__((format(printf, 5, 6)));
void lv_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The first argument must be the format string, since __VA_ARGS__ fills both the format parameter
   and the values after it; the file, line and function are those of the place where the macro is
   used. */
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __FILE__, __LINE__, __func__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* LV_TICK_H */
