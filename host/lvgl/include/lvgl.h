/*
 * Host graphics layer: the part of LVGL 9's public interface that the
 * firmware's GUI code uses, with LVGL's names, types and enumeration values,
 * rendered in software on the host.
 *
 * Memory: objects, label texts, timers, animations, draw buffers and decoded
 * image pixels are allocated through lv_malloc/lv_free, which end in
 * lv_malloc_core/lv_realloc_core/lv_free_core. The port supplies those (on
 * the device LVGL allocates from the system heap, so the port routes them to
 * the memory manager); host_lvgl_port_std routes them to the C library heap.
 * The layer's own bookkeeping (child lists, style tables, event lists) lives
 * in C++ containers on the C++ heap.
 *
 * Threads: rendering runs inline in the display refresh timer; the layer
 * starts no draw thread of its own. The OS interface (lv_thread_*, lv_mutex_*,
 * lv_thread_sync_*) is declared here and implemented by the port.
 */
#ifndef LVGL_H
#define LVGL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Code that selects an API by these macros sees 9.2.0, so declarations here have to keep the 9.2
   signatures. */
#define LVGL_VERSION_MAJOR 9
#define LVGL_VERSION_MINOR 2
#define LVGL_VERSION_PATCH 0

/* ------------------------------------------------------------------------
 * Basic types
 * ---------------------------------------------------------------------- */

typedef enum {
    /* Zero means failure, so a result can be tested directly as a truth value. lv_fs_res_t works
       the other way round: there zero is success. */
    LV_RESULT_INVALID = 0,
    LV_RESULT_OK,
} lv_result_t;

typedef uint8_t lv_opa_t;

enum {
    /* The percentages are 255 * p / 100 with the fraction dropped: 50 % is 127.5 and becomes 127,
       90 % is 229.5 and becomes 229. */
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};

/* Opacities this close to the ends are handled as fully transparent or fully opaque, which saves
   blending that nobody could see. */
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

/* Blue comes first in memory, so a positional initialiser reads backwards: {0x00, 0x80, 0xFF} is
   the colour 0xFF8000. lv_color_make takes red first and avoids the mistake. The three bytes have
   no padding, which lets an RGB888 row be treated as an array of this type. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

/* Same channel order with alpha last. Read as one little-endian word it is 0xAARRGGBB. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

/* Both corners belong to the area, so a width is x2 - x1 + 1. An area from 0 to 9 is ten pixels
   wide, and x2 = x1 - 1 describes an empty one. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

/* These macros evaluate the chosen argument twice, so an argument with a side effect such as i++
   runs it twice. */
#define LV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b) ((a) > (b) ? (a) : (b))
/* The smallest int32_t has no positive counterpart, so it must not be passed here. */
#define LV_ABS(x) ((x) > 0 ? (x) : (-(x)))
#define LV_UNUSED(x) ((void)x)

/* Coordinates carry a type in bits 29..30: plain pixels or a special value
 * (percentage or content size). */
#define LV_COORD_TYPE_SHIFT (29U)
/* The mask is 0x60000000. Bit 31 stays outside it because it is the sign of a pixel value. */
#define LV_COORD_TYPE_MASK (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_PX (0 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
/* Small negative numbers have bits 29 and 30 set in two's complement, so they carry this pattern
   without being marked: -5 is 0xFFFFFFFB, and masking it gives 0x60000000. That is why two
   patterns count as pixels. */
#define LV_COORD_TYPE_PX_NEG (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE(x) ((x)&LV_COORD_TYPE_MASK)
/* Meant for special values. On a negative pixel value it clears two of the sign-extension bits and
   gives an unrelated number. */
#define LV_COORD_PLAIN(x) ((x) & ~LV_COORD_TYPE_MASK)
/* True from -2^29 to 2^29 - 1. A pixel value beyond that range would be taken for another type, so
   arithmetic on coordinates has to stay inside it. */
#define LV_COORD_IS_PX(x)                                                                          \
    (LV_COORD_TYPE(x) == LV_COORD_TYPE_PX || LV_COORD_TYPE(x) == LV_COORD_TYPE_PX_NEG)
/* Special means bit 29 set and bit 30 clear; this is what separates it from a negative pixel
   value, which has both set. */
#define LV_COORD_IS_SPEC(x) (LV_COORD_TYPE(x) == LV_COORD_TYPE_SPEC)
/* The payload must lie between 0 and LV_COORD_MAX. A larger or negative one would disturb the type
   bits. */
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
/* 536870911, the largest number that leaves both type bits clear. */
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
/* The special value with the largest payload, 0x3FFFFFFF. Percentages stop one below that payload,
   so the two cannot be confused. */
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(LV_COORD_MAX)
#define LV_PCT_STORED_MAX (LV_COORD_MAX - 1)
/* Half of the payload range, 268435455. Payloads up to here are positive percentages and those
   above it are negative ones. */
#define LV_PCT_POS_MAX (LV_PCT_STORED_MAX / 2)
/* Positive percentages are stored as they are, negative ones as LV_PCT_POS_MAX - x. LV_PCT(50) has
   the payload 50 and LV_PCT(-20) has 268435475. Out-of-range input is clamped, and the most
   negative value lands exactly on LV_PCT_STORED_MAX. The argument is evaluated more than once. */
#define LV_PCT(x)                                                                                  \
    (LV_COORD_SET_SPEC(((x) < 0 ? (LV_PCT_POS_MAX - LV_MAX((x), -LV_PCT_POS_MAX))                  \
                                : LV_MIN((x), LV_PCT_POS_MAX))))
/* The upper bound is what excludes LV_SIZE_CONTENT, which is also a special value. */
#define LV_COORD_IS_PCT(x) ((LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= LV_PCT_STORED_MAX))
/* Reverses LV_PCT: payload 50 gives 50, and payload 268435475 gives 268435455 - 268435475 = -20.
   The result has no meaning unless LV_COORD_IS_PCT holds for x. */
#define LV_COORD_GET_PCT(x)                                                                        \
    (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))

#define LV_DPI_DEF 130
/* Larger than half the side of ordinary objects. The radius is limited to half the shorter side
   when drawing, so a square becomes a circle and a longer box gets round ends. */
#define LV_RADIUS_CIRCLE 0x7FFF
/* In milliseconds, so at most about 62 refreshes a second. */
#define LV_DEF_REFR_PERIOD 16
/* A marker that no timer is waiting, not a delay. A loop that sleeps for the time lv_timer_handler
   returns has to treat it separately, as it would otherwise sleep for about 49 days. */
#define LV_NO_TIMER_READY 0xFFFFFFFF
/* For the unsigned repeat count of animations. Timers have a signed count and use -1 for the same
   purpose. */
#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFF
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFF
/* Bezier values are fixed point with ten fraction bits, so 1024 stands for 1.0. */
#define LV_BEZIER_VAL_SHIFT 10
#define LV_BEZIER_VAL_MAX (1L << LV_BEZIER_VAL_SHIFT)
/* The cast drops the fraction: 0.42 * 1024 = 430.08 becomes 430. */
#define LV_BEZIER_VAL_FLOAT(f) ((int32_t)((f)*LV_BEZIER_VAL_MAX))
#define LV_LABEL_WAIT_CHAR_COUNT 3
#define LV_LABEL_DOT_NUM 3
#define LV_LABEL_SCROLL_DELAY 300
#define LV_LABEL_TEXT_SELECTION_OFF 0xFFFF

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON,
} lv_anim_enable_t;

typedef enum {
    /* Resolved by base direction: top left for left-to-right and top right for right-to-left
       objects. */
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    /* The values from here on place an object outside its reference, so they belong with
       lv_obj_align_to. The ones above place it inside the parent. */
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

typedef enum {
    /* One bit per direction, so directions can be combined. LV_DIR_HOR is 3, LV_DIR_VER is 12 and
       LV_DIR_ALL is 15. */
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = (1 << 0),
    LV_DIR_RIGHT = (1 << 1),
    LV_DIR_TOP = (1 << 2),
    LV_DIR_BOTTOM = (1 << 3),
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

typedef enum {
    LV_BLEND_MODE_NORMAL,
    LV_BLEND_MODE_ADDITIVE,
    LV_BLEND_MODE_SUBTRACTIVE,
    LV_BLEND_MODE_MULTIPLY,
    LV_BLEND_MODE_DIFFERENCE,
} lv_blend_mode_t;

typedef enum {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

/* One bit per side. LV_BORDER_SIDE_INTERNAL is outside LV_BORDER_SIDE_FULL, so a full border does
   not include it. */
typedef enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
    LV_BORDER_SIDE_INTERNAL = 0x10,
} lv_border_side_t;

typedef enum {
    /* The side follows the text's base direction. */
    LV_TEXT_ALIGN_AUTO,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

typedef enum {
    LV_BASE_DIR_LTR = 0x00,
    LV_BASE_DIR_RTL = 0x01,
    LV_BASE_DIR_AUTO = 0x02,
} lv_base_dir_t;

/* The numbers are stored in image headers, so they are part of the image data format and must not
   be renumbered. The highest one, 0x14, still fits the 5-bit cf field of lv_image_t. */
typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    /* Both this format and LV_COLOR_FORMAT_RGB565A8 take three bytes a pixel, but here colour and
       alpha alternate, while RGB565A8 holds a whole colour plane followed by a whole alpha plane. */
    LV_COLOR_FORMAT_ARGB8565 = 0x13,
    LV_COLOR_FORMAT_RGB565A8 = 0x14,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    /* An alias and not a format of its own: a switch that lists both this and
       LV_COLOR_FORMAT_RGB888 does not compile. Buffers sized for it need three bytes a pixel. */
    LV_COLOR_FORMAT_NATIVE = LV_COLOR_FORMAT_RGB888,
} lv_color_format_t;

/* ------------------------------------------------------------------------
 * Colours
 * ---------------------------------------------------------------------- */

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
/* Takes 0xRRGGBB, so 0xFF8000 gives red 255, green 128 and blue 0. */
lv_color_t lv_color_hex(uint32_t c);
/* Takes 0xRGB and doubles each digit: 0xF80 is the same colour as 0xFF8800. */
lv_color_t lv_color_hex3(uint32_t c);
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
uint32_t lv_color_to_u32(lv_color_t c);
bool lv_color_eq(lv_color_t c1, lv_color_t c2);
/* mix 255 gives c1, mix 0 gives c2; each channel rounded to nearest. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
/* Mixes the colour towards black; level 0 leaves it as it is and 255 gives black. lv_color_lighten
   does the same towards white. */
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl);
/* Grey level used for L8 targets: (77 R + 151 G + 28 B) >> 8; greys map to
 * themselves. */
uint8_t lv_color_luminance(lv_color_t c);
/* In bits, and needed for formats below one byte a pixel. lv_color_format_get_size rounds up to
   whole bytes, so multiplying it by the width overstates an A1 row: ten pixels need 2 bytes, not
   10. */
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
uint8_t lv_color_format_get_size(lv_color_format_t cf);
bool lv_color_format_has_alpha(lv_color_format_t cf);

/* ------------------------------------------------------------------------
 * Areas and maths
 * ---------------------------------------------------------------------- */

void lv_area_set(lv_area_t* area_p, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* Counts both edges: x1 = 0 and x2 = 9 give 10. */
int32_t lv_area_get_width(const lv_area_t* area_p);
int32_t lv_area_get_height(const lv_area_t* area_p);
uint32_t lv_area_get_size(const lv_area_t* area_p);
/* Returns false when the areas do not overlap; the result area must not be used then. */
bool lv_area_intersect(lv_area_t* res_p, const lv_area_t* a1_p, const lv_area_t* a2_p);
void lv_area_copy(lv_area_t* dest, const lv_area_t* src);
/* A radius above zero cuts the rounded corners out of the hit area; 0 tests the plain rectangle. */
bool lv_area_is_point_on(const lv_area_t* a_p, const lv_point_t* p_p, int32_t radius);
/* Integer interpolation, with input outside the range held at the nearer end. 50 from 0..100 to
   0..255 is 50 * 255 / 100 = 127. */
int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out);
/* Cubic Bezier from (0,0) to (1024,1024) with the control points
 * (x1,y1) and (x2,y2), evaluated at x (all on the 1024 scale); y may leave
 * 0..1024 when a control value does. */
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

/* ------------------------------------------------------------------------
 * Memory, strings, UTF-8
 * ---------------------------------------------------------------------- */

void* lv_malloc(size_t size);
/* For records whose zero state is valid, such as lv_style_t. */
void* lv_malloc_zeroed(size_t size);
/* The block may move, so saved pointers into the old one have to be replaced by the result. */
void* lv_realloc(void* data_p, size_t new_size);
/* Memory from lv_malloc, lv_realloc or lv_strdup goes back through here and not through the C
   library's free, because the port may take it from a different heap. */
void lv_free(void* data);
/* The copy belongs to the caller, who releases it with lv_free. */
char* lv_strdup(const char* src);
/* Supplied by the port. */
void lv_mem_init(void);
void lv_mem_deinit(void);
/* The port implements these three. Other code calls the functions without the suffix, so that
   allocations keep a single way in. */
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* p, size_t new_size);
void lv_free_core(void* p);

/* Decodes one code point at txt[*i] and advances *i. Invalid or truncated
 * sequences give U+FFFD and consume one byte; the terminator is never
 * passed. */
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i);
/* Counts code points and not bytes: an "a" followed by a two-byte "é" is 3 bytes long but gives 2.
   Do not use it to size a buffer. */
uint32_t lv_text_get_encoded_length(const char* txt);

/* ------------------------------------------------------------------------
 * Tick, delay, log
 * ---------------------------------------------------------------------- */

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
/* With a callback set, time comes from it and lv_tick_inc no longer matters. A port uses one of
   the two sources. */
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);
/* The other time source: called from a periodic interrupt or thread with the milliseconds since
   the last call. */
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
/* Correct across the wrap of the 32-bit counter after about 49 days. With the previous tick
   0xFFFFFFF0 and the present one 0x00000010 it gives 32. Comparing two ticks with < goes wrong
   there. */
uint32_t lv_tick_elaps(uint32_t prev_tick);
uint32_t lv_tick_diff(uint32_t tick, uint32_t prev_tick);
/* Blocks the caller. On the GUI thread this stops timers, animations and drawing for the whole
   time. */
void lv_delay_ms(uint32_t ms);

typedef int8_t lv_log_level_t;
/* Severity rises with the number from TRACE to ERROR. USER is above ERROR, so a threshold at ERROR
   still passes user messages, and NONE is above all the message levels. */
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
/* Macros and not functions, so that file, line and function name are those of the calling place.
   At least a format string is required, and the format attribute on lv_log_add lets the compiler
   check the arguments. */
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __FILE__, __LINE__, __func__, __VA_ARGS__)

/* ------------------------------------------------------------------------
 * OS layer (implemented by the port) and the global lock
 * ---------------------------------------------------------------------- */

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

/* The stack size is in bytes. A port for a system that counts words has to convert it. */
lv_result_t lv_thread_init(lv_thread_t* thread, const char* const name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
/* A mutex must be initialised before it is first locked and deleted only when nobody holds it or
   waits for it. */
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
/* For interrupt handlers, which cannot block. The result has to be checked, since the mutex may be
   held. */
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex);
/* Host extension: wait at most timeout_ms; LV_RESULT_INVALID on time-out. */
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
/* Blocks the calling thread until lv_thread_sync_signal is called on the same object. */
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/* LVGL's global lock: one normal (non-recursive) OS-layer mutex. */
void lv_lock(void);
lv_result_t lv_lock_isr(void);
/* Give back one lock for each one taken. After lv_lock_timeout or lv_lock_isr has returned
   LV_RESULT_INVALID nothing is held, so there is nothing to unlock. As the lock is not recursive,
   a thread that holds it and calls lv_lock again waits for itself. */
void lv_unlock(void);
/* Host extension: take the global lock, waiting at most timeout_ms. */
lv_result_t lv_lock_timeout(uint32_t timeout_ms);

/* ------------------------------------------------------------------------
 * Init
 * ---------------------------------------------------------------------- */

void lv_init(void);
void lv_deinit(void);
bool lv_is_initialized(void);

/* ------------------------------------------------------------------------
 * Timers
 * ---------------------------------------------------------------------- */

typedef struct _lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t*);

/* A timer is due once period milliseconds have passed since last_run. The handler runs due timers
   one after another on its own thread, so a slow callback delays the others, drawing included. */
struct _lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    /* Runs still to come, or -1 for no limit. When it reaches 0 the timer is deleted or only
       paused, depending on auto_delete. */
    int32_t repeat_count;
    volatile int paused;
    /* While this is set, a pointer to a timer with a limited repeat count becomes invalid by
       itself after the last run. Clear it if the pointer is kept for reuse. */
    uint32_t auto_delete : 1;
};

/* Runs the due timers, which also carry animations and display refresh, so nothing moves or
   appears without regular calls. Returns the milliseconds until the next timer is due, or
   LV_NO_TIMER_READY. */
uint32_t lv_timer_handler(void);
void lv_timer_periodic_handler(void);
/* Can be called more often than needed: it does the work only when period milliseconds have passed
   since the last time. */
uint32_t lv_timer_handler_run_in_period(uint32_t period);
/* user_data is handed on as a bare pointer, so what it points to must live as long as the timer. */
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
/* Creates the timer without a callback; set one with lv_timer_set_cb before expecting it to do
   something. */
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
/* Makes the timer due at the next handler call without waiting for the rest of its period.
   lv_timer_reset does the opposite and starts a full period from now. */
void lv_timer_ready(lv_timer_t* timer);
/* -1 repeats without limit, and a positive number counts runs down. */
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
void lv_timer_reset(lv_timer_t* timer);
/* Switches timer handling as a whole, unlike lv_timer_pause, which stops a single timer. */
void lv_timer_enable(bool en);
void* lv_timer_get_user_data(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
/* NULL gives the first timer, so a loop that feeds back each result visits the whole list until
   NULL comes. */
lv_timer_t* lv_timer_get_next(lv_timer_t* timer);

/* ------------------------------------------------------------------------
 * Animations
 * ---------------------------------------------------------------------- */

typedef struct _lv_anim_t lv_anim_t;
/* Returns the value that belongs to the animation's current act_time; this is where easing
   happens. */
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t*);
/* Takes the variable first and the value second, the shape of setters such as lv_obj_set_x, so a
   setter can serve as the callback after a cast. lv_anim_custom_exec_cb_t receives the animation
   itself and can therefore reach its user_data. */
typedef void (*lv_anim_exec_xcb_t)(void*, int32_t);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t*, int32_t);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t*);
typedef void (*lv_anim_start_cb_t)(lv_anim_t*);
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t*);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t*);

typedef struct {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
} lv_anim_bezier3_para_t;

/* Callers fill in a record of this type as a template and lv_anim_start makes a running copy.
   Later changes to the template do not reach the copy. */
struct _lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration;
    /* Milliseconds since the start, negative while the start delay runs: a delay of 200 begins at
       -200, and the values start to move at 0. */
    int32_t act_time;
    uint32_t playback_delay;
    /* Above zero, the animation runs back from end to start after each forward run, in this many
       milliseconds. */
    uint32_t playback_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    union {
        lv_anim_bezier3_para_t bezier3;
    } parameter;
    uint32_t last_timer_run;
    /* Set while the animation is on its way back, when start and end have changed roles. */
    uint8_t playback_now : 1;
    /* Marks an animation already handled in the present pass. The list can change while callbacks
       run, so the pass may start over, and this mark prevents a second step. */
    uint8_t run_round : 1;
    /* Keeps the start callback to one call even though the animation is stepped many times. */
    uint8_t start_cb_called : 1;
    /* Applies the start value at once instead of after the delay, so the object does not show its
       old value in the meantime. */
    uint8_t early_apply : 1;
};

/* Has to come first: it clears the record and sets the defaults, so values set before it are lost. */
void lv_anim_init(lv_anim_t* a);
/* The variable and the exec callback together identify an animation: starting one with the same
   pair replaces the running one. The variable must outlive the animation; delete the animation
   before freeing it. */
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
/* The callback reads the present value when the animation starts, and the start and end values are
   then taken as offsets from it. */
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
/* 0, the default, means no way back. */
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
/* LV_ANIM_REPEAT_INFINITE keeps it running until it is deleted, and the completed callback is then
   not reached. */
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
/* Control points on the 1024 scale, used when the path is lv_anim_path_custom_bezier3. The signed
   16-bit type leaves room for y values below 0 or above 1024, which make the motion swing past its
   ends. */
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
/* Copies the record, so a local variable is enough for the argument. Use the returned pointer and
   not the argument to refer to the running animation; it becomes invalid when the animation ends. */
lv_anim_t* lv_anim_start(const lv_anim_t* a);
uint32_t lv_anim_get_delay(const lv_anim_t* a);
/* LV_ANIM_PLAYTIME_INFINITE for an endless animation, so test for that before adding to the
   result. */
uint32_t lv_anim_get_playtime(const lv_anim_t* a);
uint32_t lv_anim_get_time(const lv_anim_t* a);
uint32_t lv_anim_get_repeat_count(const lv_anim_t* a);
void* lv_anim_get_user_data(const lv_anim_t* a);
/* A NULL callback matches every animation of the variable. The return value tells whether
   something was deleted. Call it before freeing memory that an animation writes to. */
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
lv_timer_t* lv_anim_get_timer(void);
uint16_t lv_anim_count_running(void);
/* Speed is in units per second and the result in milliseconds: from 0 to 200 at 100 a second takes
   200 * 1000 / 100 = 2000. A speed of 0 would divide by zero. */
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end);
void lv_anim_refr_now(void);
/* Scales the elapsed time to 0..1024 and takes that share of the distance. From 0 to 100, after
   250 of 1000 ms, the step is 256 and the value 100 * 256 / 1024 = 25. */
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
/* Goes beyond the end value before it settles, so the exec callback has to accept values outside
   the start and end pair. */
int32_t lv_anim_path_overshoot(const lv_anim_t* a);
int32_t lv_anim_path_bounce(const lv_anim_t* a);
/* Holds the start value for the whole duration and jumps to the end value at the finish. */
int32_t lv_anim_path_step(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);

/* ------------------------------------------------------------------------
 * Fonts
 * ---------------------------------------------------------------------- */

typedef struct _lv_font_t lv_font_t;
typedef struct _lv_draw_buf_t lv_draw_buf_t;

/* For the four alpha formats the number is also the bits per pixel, so it can be used directly in
   size calculations. LV_FONT_GLYPH_FORMAT_IMAGE does not follow this rule. */
typedef enum {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 0x01,
    LV_FONT_GLYPH_FORMAT_A2 = 0x02,
    LV_FONT_GLYPH_FORMAT_A4 = 0x04,
    LV_FONT_GLYPH_FORMAT_A8 = 0x08,
    LV_FONT_GLYPH_FORMAT_IMAGE = 0x09,
} lv_font_glyph_format_t;

/* The lookup fills this record and the bitmap call reads it, so the two calls use the same record
   and in that order. */
typedef struct {
    /* The font that really has the glyph, which may be a fallback and not the font asked for. The
       bitmap has to come from this one. */
    const lv_font_t* resolved_font;
    /* In whole pixels here, unlike the 1/16 pixel units of lv_font_fmt_txt_glyph_dsc_t. */
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    /* Distance of the box's bottom edge from the baseline, positive upwards; letters that reach
       below the line have a negative value. */
    int16_t ofs_y;
    lv_font_glyph_format_t format;
    /* Set when no font had the letter and the metrics are those of the substitute box. No bitmap
       stands behind it. */
    uint8_t is_placeholder : 1;
    /* Which member is valid depends on format: src for image glyphs and index for bitmap ones. */
    union {
        uint32_t index;
        const void* src;
    } gid;
    void* entry;
} lv_font_glyph_dsc_t;

typedef enum {
    LV_FONT_SUBPX_NONE,
    LV_FONT_SUBPX_HOR,
    LV_FONT_SUBPX_VER,
    LV_FONT_SUBPX_BOTH,
} lv_font_subpx_t;

struct _lv_font_t {
    /* letter_next is there for kerning, which can change the advance; 0 means that no letter
       follows. Returns false when the font lacks the letter, and the search then goes on in
       fallback. */
    bool (*get_glyph_dsc)(const lv_font_t*, lv_font_glyph_dsc_t*, uint32_t letter,
                          uint32_t letter_next);
    /* Returns the glyph's pixels: box_h rows of box_w pixels, bits packed
     * without row padding, most significant bit first, at the format's
     * bits per pixel. */
    const void* (*get_glyph_bitmap)(lv_font_glyph_dsc_t*, lv_draw_buf_t*);
    void (*release_glyph)(const lv_font_t*, lv_font_glyph_dsc_t*);
    int32_t line_height;
    /* Measured from the bottom of the line. The top row of a glyph is line_height - base_line -
       box_h - ofs_y below the top of the line: with 20, 4, 10 and 0 that is row 6. */
    int32_t base_line;
    uint8_t subpx : 2;
    uint8_t kerning : 1;
    uint8_t static_bitmap : 1;
    int8_t underline_position;
    int8_t underline_thickness;
    /* Data private to the two callbacks. For compiled fonts it is an lv_font_fmt_txt_dsc_t, so
       callbacks and data must be exchanged together. */
    const void* dsc;
    /* Tried when this font lacks a letter, and it may have a fallback of its own. The chain must
       end in NULL, as a loop in it would not end for a missing letter. */
    const lv_font_t* fallback;
    void* user_data;
};

/* The semicolon is already part of the macro. It declares the font; the definition comes from the
   font's own source file. */
#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;

bool lv_font_get_glyph_dsc(const lv_font_t* font_p, lv_font_glyph_dsc_t* dsc_out, uint32_t letter,
                           uint32_t letter_next);
const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);
/* The advance with kerning towards letter_next, not the width of the visible box. */
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);

/* Compiled font data in LVGL's "fmt_txt" layout. */
typedef struct {
    /* A byte offset into glyph_bitmap. Twenty bits limit the bitmaps of one font to 1048576 bytes. */
    uint32_t bitmap_index : 20;
    /* A width of 8.5 pixels is stored as 136. Twelve bits reach 4095 / 16, just under 256 pixels. */
    uint32_t adv_w : 12; /* in 1/16 pixels */
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum {
    /* The full kinds read the glyph offset from glyph_id_ofs_list and the tiny kinds do without
       that list. The format 0 kinds index by code point within a range without gaps, while the
       sparse kinds search unicode_list first. */
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL,
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL,
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY,
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY,
} lv_font_fmt_txt_cmap_type_t;

typedef struct {
    /* In the tiny format 0 case the glyph is glyph_id_start + (letter - range_start): with a range
       from 0x20 and first glyph 1, "A" (0x41) is glyph 1 + 33 = 34. */
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    /* Offsets from range_start and not code points, which is how 16 bits can serve letters beyond
       U+FFFF. The list has to be sorted, because it is searched by halving. */
    const uint16_t* unicode_list;
    /* Untyped because the entry size depends on type: bytes for the format 0 kind and 16-bit
       values for the sparse kind. */
    const void* glyph_id_ofs_list;
    uint16_t list_length;
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

typedef enum {
    LV_FONT_FMT_TXT_PLAIN = 0,
} lv_font_fmt_txt_bitmap_format_t;

typedef struct {
    const uint8_t* glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc;
    const lv_font_fmt_txt_cmap_t* cmaps;
    /* Untyped because kern_classes tells how to read it: as class tables when set, as letter pairs
       when clear. The two must be set together. */
    const void* kern_dsc;
    uint16_t kern_scale;
    uint16_t cmap_num : 9;
    /* Shared by the whole font, so bitmap sizes follow from box_w * box_h * bpp. */
    uint16_t bpp : 4;
    uint16_t kern_classes : 1;
    uint16_t bitmap_format : 2;
} lv_font_fmt_txt_dsc_t;

/* These two go into the callbacks of an lv_font_t whose dsc is an lv_font_fmt_txt_dsc_t. With
   another kind of dsc they would read foreign memory. */
bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out,
                                   uint32_t unicode_letter, uint32_t unicode_letter_next);
const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);

/* Text measuring. */
typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    /* Lines break only at newlines and the maximum width is ignored. */
    LV_TEXT_FLAG_EXPAND = 0x01,
    LV_TEXT_FLAG_FIT = 0x02,
    LV_TEXT_FLAG_RECOLOR = 0x80, /* host: honour "#RRGGBB text#" markup */
} lv_text_flag_t;

/* Spaces and width are in pixels. Pass LV_COORD_MAX as max_width to measure without wrapping;
   otherwise the height includes the lines that wrapping adds. */
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag);
/* The length is in bytes, not letters, and the text is measured as a single line without wrapping. */
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space);

/* ------------------------------------------------------------------------
 * Images and draw buffers
 * ---------------------------------------------------------------------- */

#define LV_IMAGE_HEADER_MAGIC (0x19)

typedef enum {
    /* The colour channels are already multiplied by alpha, so blending must not multiply them
       again or edges turn dark. */
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
} lv_image_flags_t;

/* The bit-fields fill three 32-bit words, 12 bytes, and sit at the start of image data, so their
   order and widths are a storage format. */
typedef struct {
    /* Must be LV_IMAGE_HEADER_MAGIC. On a little-endian machine it is the first byte of a
       descriptor, and its value is below that of the printable characters a path begins with,
       which helps tell the two kinds of source apart. */
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    /* Bytes from one row to the next, padding included. Step through rows with this and not with a
       product of width and pixel size; 16 bits limit a row to 65535 bytes. */
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

/* The descriptor only points to the pixels, so they must stay in place as long as an image shows
   them. */
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

struct _lv_draw_buf_t {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    /* The address the allocation returned. data may lie further in for alignment, so this one is
       to be freed. */
    void* unaligned_data;
    const void* handlers;
};

/* ------------------------------------------------------------------------
 * Styles
 * ---------------------------------------------------------------------- */

typedef uint32_t lv_part_t;
typedef uint32_t lv_state_t;
/* A part and a set of states joined by OR: LV_PART_INDICATOR | LV_STATE_PRESSED is 0x020020. The
   part uses bits 16 to 23 and the states bits 0 to 15. */
typedef uint32_t lv_style_selector_t;
typedef uint8_t lv_style_prop_t;

#define LV_STATE_DEFAULT 0x0000
/* States are single bits and can be combined; a style for several states applies when the object
   has them together. */
#define LV_STATE_CHECKED 0x0001
#define LV_STATE_FOCUSED 0x0002
#define LV_STATE_FOCUS_KEY 0x0004
#define LV_STATE_EDITED 0x0008
#define LV_STATE_HOVERED 0x0010
#define LV_STATE_PRESSED 0x0020
#define LV_STATE_SCROLLED 0x0040
#define LV_STATE_DISABLED 0x0080
#define LV_STATE_USER_1 0x1000
#define LV_STATE_USER_2 0x2000
#define LV_STATE_USER_3 0x4000
#define LV_STATE_USER_4 0x8000
#define LV_STATE_ANY 0xFFFF
#define LV_PART_MAIN 0x000000
/* Parts are numbers and not bits: LV_PART_SCROLLBAR | LV_PART_INDICATOR gives 0x030000, which is
   LV_PART_KNOB. Styling two parts takes two calls. */
#define LV_PART_SCROLLBAR 0x010000
#define LV_PART_INDICATOR 0x020000
#define LV_PART_KNOB 0x030000
#define LV_PART_SELECTED 0x040000
#define LV_PART_ITEMS 0x050000
#define LV_PART_CURSOR 0x060000
#define LV_PART_CUSTOM_FIRST 0x080000
#define LV_PART_ANY 0x0F0000

/* The member to use is given by the property's kind in LV_STYLE_PROPS. Nothing in the value
   records which one was written, and reading another gives rubbish. */
typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

/* Style property identifiers. The X-macro gives: name, setter suffix,
 * value type, value kind (num/color/ptr), inherited. */
#define LV_STYLE_PROPS(LV_X_)                                                                      \
    LV_X_(WIDTH, width, int32_t, num, 0)                                                           \
    LV_X_(MIN_WIDTH, min_width, int32_t, num, 0)                                                   \
    LV_X_(MAX_WIDTH, max_width, int32_t, num, 0)                                                   \
    LV_X_(HEIGHT, height, int32_t, num, 0)                                                         \
    LV_X_(MIN_HEIGHT, min_height, int32_t, num, 0)                                                 \
    LV_X_(MAX_HEIGHT, max_height, int32_t, num, 0)                                                 \
    LV_X_(LENGTH, length, int32_t, num, 0)                                                         \
    LV_X_(X, x, int32_t, num, 0)                                                                   \
    LV_X_(Y, y, int32_t, num, 0)                                                                   \
    LV_X_(ALIGN, align, lv_align_t, num, 0)                                                        \
    LV_X_(TRANSLATE_X, translate_x, int32_t, num, 0)                                               \
    LV_X_(TRANSLATE_Y, translate_y, int32_t, num, 0)                                               \
    LV_X_(RADIUS, radius, int32_t, num, 0)                                                         \
    LV_X_(CLIP_CORNER, clip_corner, bool, num, 0)                                                  \
    LV_X_(PAD_TOP, pad_top, int32_t, num, 0)                                                       \
    LV_X_(PAD_BOTTOM, pad_bottom, int32_t, num, 0)                                                 \
    LV_X_(PAD_LEFT, pad_left, int32_t, num, 0)                                                     \
    LV_X_(PAD_RIGHT, pad_right, int32_t, num, 0)                                                   \
    LV_X_(PAD_ROW, pad_row, int32_t, num, 0)                                                       \
    LV_X_(PAD_COLUMN, pad_column, int32_t, num, 0)                                                 \
    LV_X_(MARGIN_TOP, margin_top, int32_t, num, 0)                                                 \
    LV_X_(MARGIN_BOTTOM, margin_bottom, int32_t, num, 0)                                           \
    LV_X_(MARGIN_LEFT, margin_left, int32_t, num, 0)                                               \
    LV_X_(MARGIN_RIGHT, margin_right, int32_t, num, 0)                                             \
    LV_X_(BG_COLOR, bg_color, lv_color_t, color, 0)                                                \
    LV_X_(BG_OPA, bg_opa, lv_opa_t, num, 0)                                                        \
    LV_X_(BG_GRAD_COLOR, bg_grad_color, lv_color_t, color, 0)                                      \
    LV_X_(BG_GRAD_DIR, bg_grad_dir, lv_grad_dir_t, num, 0)                                         \
    LV_X_(BG_MAIN_STOP, bg_main_stop, int32_t, num, 0)                                             \
    LV_X_(BG_GRAD_STOP, bg_grad_stop, int32_t, num, 0)                                             \
    LV_X_(BG_IMAGE_SRC, bg_image_src, const void*, ptr, 0)                                         \
    LV_X_(BORDER_COLOR, border_color, lv_color_t, color, 0)                                        \
    LV_X_(BORDER_OPA, border_opa, lv_opa_t, num, 0)                                                \
    LV_X_(BORDER_WIDTH, border_width, int32_t, num, 0)                                             \
    LV_X_(BORDER_SIDE, border_side, lv_border_side_t, num, 0)                                      \
    LV_X_(OUTLINE_WIDTH, outline_width, int32_t, num, 0)                                           \
    LV_X_(SHADOW_WIDTH, shadow_width, int32_t, num, 0)                                             \
    LV_X_(IMAGE_OPA, image_opa, lv_opa_t, num, 0)                                                  \
    LV_X_(IMAGE_RECOLOR, image_recolor, lv_color_t, color, 0)                                      \
    LV_X_(IMAGE_RECOLOR_OPA, image_recolor_opa, lv_opa_t, num, 0)                                  \
    LV_X_(LINE_WIDTH, line_width, int32_t, num, 0)                                                 \
    LV_X_(LINE_COLOR, line_color, lv_color_t, color, 0)                                            \
    LV_X_(LINE_OPA, line_opa, lv_opa_t, num, 0)                                                    \
    LV_X_(TEXT_COLOR, text_color, lv_color_t, color, 1)                                            \
    LV_X_(TEXT_OPA, text_opa, lv_opa_t, num, 1)                                                    \
    LV_X_(TEXT_FONT, text_font, const lv_font_t*, ptr, 1)                                          \
    LV_X_(TEXT_LETTER_SPACE, text_letter_space, int32_t, num, 1)                                   \
    LV_X_(TEXT_LINE_SPACE, text_line_space, int32_t, num, 1)                                       \
    LV_X_(TEXT_ALIGN, text_align, lv_text_align_t, num, 1)                                         \
    LV_X_(OPA, opa, lv_opa_t, num, 0)                                                              \
    LV_X_(OPA_LAYERED, opa_layered, lv_opa_t, num, 0)                                              \
    LV_X_(BLEND_MODE, blend_mode, lv_blend_mode_t, num, 0)                                         \
    LV_X_(ANIM_DURATION, anim_duration, uint32_t, num, 0)                                          \
    LV_X_(BASE_DIR, base_dir, lv_base_dir_t, num, 1)                                               \
    LV_X_(LAYOUT, layout, uint16_t, num, 0)                                                        \
    LV_X_(FLEX_FLOW, flex_flow, lv_flex_flow_t, num, 0)                                            \
    LV_X_(FLEX_MAIN_PLACE, flex_main_place, lv_flex_align_t, num, 0)                               \
    LV_X_(FLEX_CROSS_PLACE, flex_cross_place, lv_flex_align_t, num, 0)                             \
    LV_X_(FLEX_TRACK_PLACE, flex_track_place, lv_flex_align_t, num, 0)                             \
    LV_X_(FLEX_GROW, flex_grow, uint8_t, num, 0)

/* The identifiers follow the order of LV_STYLE_PROPS, starting with LV_STYLE_WIDTH at 1. An entry
   inserted in the middle moves the ones after it, so code built against the old order must be
   rebuilt. */
enum {
    LV_STYLE_PROP_INV = 0,
/* Picks the first argument and ignores the rest. The macro is removed again after use so that its
   name cannot clash. */
#define LV_STYLE_PROP_ENUM_(NAME, name, type, kind, inh) LV_STYLE_##NAME,
    LV_STYLE_PROPS(LV_STYLE_PROP_ENUM_)
#undef LV_STYLE_PROP_ENUM_
        LV_STYLE_LAST_BUILT_IN_PROP,
    /* A wildcard for refresh calls. Identifiers are 8 bits wide, so the list must stay below this
       number; its 60 entries end well before it. */
    LV_STYLE_PROP_ANY = 0xFF,
};

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX,
    LV_LAYOUT_GRID,
} lv_layout_t;

/* Flow values are built from these bits: LV_FLEX_FLOW_COLUMN_WRAP_REVERSE is 1 + 4 + 8 = 13. A row
   is the absence of the column bit. */
#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)

/* How free space is shared. With 60 free pixels and three children, evenly leaves 15 before,
   between and after them; around leaves 20 between and 10 at the ends; between leaves 30 between
   and none at the ends. */
typedef enum {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

/* A style: a table of property values. values_and_props is owned by the
 * layer; a zero-filled style is a valid empty style. */
typedef struct {
    void* values_and_props;
    uint32_t has_group;
    uint8_t prop_cnt;
} lv_style_t;

/* For a new style. On one that already holds properties it forgets the table without freeing it;
   use lv_style_reset there. */
void lv_style_init(lv_style_t* style);
/* Frees the property table and leaves an empty style that can be filled again. */
void lv_style_reset(lv_style_t* style);
/* Changes the table only. Objects that already use the style keep their look until
   lv_obj_report_style_change is called. */
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
/* The value is meaningful only when the result is LV_RESULT_OK, so it must not be read for a
   property that is not set. */
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop,
                              lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_is_empty(const lv_style_t* style);
bool lv_style_prop_has_flag(lv_style_prop_t prop, uint8_t flag);
/* What a lookup ends with when no style sets the property. */
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
#define LV_STYLE_PROP_FLAG_INHERITABLE (1 << 0)

/* Gives one typed setter for each property, for example lv_style_set_width(style, int32_t). The
   list names flex types that are declared after it; that works because the types are looked up
   here, where the list is expanded. */
#define LV_STYLE_SETTER_DECL_(NAME, name, type, kind, inh)                                         \
    void lv_style_set_##name(lv_style_t* style, type value);
LV_STYLE_PROPS(LV_STYLE_SETTER_DECL_)
#undef LV_STYLE_SETTER_DECL_
void lv_style_set_pad_all(lv_style_t* style, int32_t value);
/* Shorthand for two properties, left and right. A later lv_style_set_pad_left overrides that side
   alone, so the order of calls counts. */
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
/* Sets pad_row and pad_column, the space between children in a layout and not the space around
   them. */
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_margin_all(lv_style_t* style, int32_t value);
void lv_style_set_margin_hor(lv_style_t* style, int32_t value);
void lv_style_set_margin_ver(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);

/* ------------------------------------------------------------------------
 * Objects, classes and events
 * ---------------------------------------------------------------------- */

typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_theme_t lv_theme_t;
typedef struct _lv_group_t lv_group_t;
typedef struct _lv_event_dsc_t lv_event_dsc_t;
typedef struct _lv_layer_t lv_layer_t;

typedef enum {
    /* Used as a filter when a callback is added, it matches each code. */
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_THROW_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_ROTARY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_INDEV_RESET,
    LV_EVENT_HOVER_OVER,
    LV_EVENT_HOVER_LEAVE,
    LV_EVENT_COVER_CHECK,
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    LV_EVENT_DRAW_MAIN_BEGIN,
    /* Drawn before the children, so it lies beneath them. LV_EVENT_DRAW_POST comes after the
       children and lies on top. */
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_DRAW_TASK_ADDED,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_INSERT,
    LV_EVENT_REFRESH,
    LV_EVENT_READY,
    LV_EVENT_CANCEL,
    LV_EVENT_CREATE,
    /* Sent while the object can still be used, the last chance to free what its user_data points
       to. */
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SCREEN_UNLOAD_START,
    LV_EVENT_SCREEN_LOAD_START,
    LV_EVENT_SCREEN_LOADED,
    LV_EVENT_SCREEN_UNLOADED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    /* From here to LV_EVENT_VSYNC the codes concern a display and not an object; listen to them
       with lv_display_add_event_cb. */
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_RESOLUTION_CHANGED,
    LV_EVENT_COLOR_FORMAT_CHANGED,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_FLUSH_WAIT_START,
    LV_EVENT_FLUSH_WAIT_FINISH,
    LV_EVENT_VSYNC,
    LV_EVENT_LAST,
    /* A flag to OR onto a filter. The callback then runs before the class's own handling of the
       event, not after it. */
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct _lv_event_t {
    /* The object whose callback is running. It changes as an event bubbles to the parents, while
       original_target stays the object that the event was sent to. */
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    /* Events can be sent from inside callbacks. This links the event to the one around it, so that
       deleting an object can mark each pending event for it. */
    lv_event_t* prev;
    /* Set when the target was deleted during the event; handling stops then, because the object's
       memory is gone. */
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

typedef enum {
    /* Inherit is zero, so a class that leaves the field out takes the setting of its base class.
       The same holds for group_def. */
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

/* A widget type. Classes form a chain through base_class. Constructors run from the base downwards
   and destructors the other way, so a derived class can rely on its base in both. */
struct _lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    /* Handles events for the whole class. It should pass them on with lv_obj_event_base, or the
       behaviour of the base class is lost. */
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    /* The size of the widget's record, which is how much lv_obj_class_create_obj allocates. Too
       small a value lets the constructor write past the block; zero takes the size of the base
       class. Limited to 65535 bytes. */
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

typedef enum {
    LV_OBJ_FLAG_HIDDEN = (1L << 0),
    LV_OBJ_FLAG_CLICKABLE = (1L << 1),
    LV_OBJ_FLAG_CLICK_FOCUSABLE = (1L << 2),
    LV_OBJ_FLAG_CHECKABLE = (1L << 3),
    LV_OBJ_FLAG_SCROLLABLE = (1L << 4),
    LV_OBJ_FLAG_SCROLL_ELASTIC = (1L << 5),
    LV_OBJ_FLAG_SCROLL_MOMENTUM = (1L << 6),
    LV_OBJ_FLAG_SCROLL_ONE = (1L << 7),
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = (1L << 8),
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = (1L << 9),
    /* Two bits, 0x300. Adding or removing it changes both directions at once. */
    LV_OBJ_FLAG_SCROLL_CHAIN = (LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = (1L << 10),
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = (1L << 11),
    LV_OBJ_FLAG_SNAPPABLE = (1L << 12),
    LV_OBJ_FLAG_PRESS_LOCK = (1L << 13),
    LV_OBJ_FLAG_EVENT_BUBBLE = (1L << 14),
    LV_OBJ_FLAG_GESTURE_BUBBLE = (1L << 15),
    LV_OBJ_FLAG_ADV_HITTEST = (1L << 16),
    /* The parent's layout leaves the object where it is. LV_OBJ_FLAG_FLOATING also keeps it in
       place when the parent scrolls. */
    LV_OBJ_FLAG_IGNORE_LAYOUT = (1L << 17),
    LV_OBJ_FLAG_FLOATING = (1L << 18),
    LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = (1L << 19),
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = (1L << 20),
    LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = (1L << 21),
    /* The layout and widget bits are set aside for layouts and widget classes. Applications should
       take the user bits so as not to collide with them. */
    LV_OBJ_FLAG_LAYOUT_1 = (1L << 23),
    LV_OBJ_FLAG_LAYOUT_2 = (1L << 24),
    LV_OBJ_FLAG_WIDGET_1 = (1L << 25),
    LV_OBJ_FLAG_WIDGET_2 = (1L << 26),
    LV_OBJ_FLAG_USER_1 = (1L << 27),
    LV_OBJ_FLAG_USER_2 = (1L << 28),
    LV_OBJ_FLAG_USER_3 = (1L << 29),
    LV_OBJ_FLAG_USER_4 = (1L << 30),
} lv_obj_flag_t;

typedef enum {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

/* The object record. Widgets of user classes embed it as their first
 * member; spec_attr holds the layer's private data. */
struct _lv_obj_t {
    const lv_obj_class_t* class_p;
    /* NULL for a screen, which is what ends a walk up the tree. */
    lv_obj_t* parent;
    void* spec_attr;
    void* user_data;
    /* Absolute display coordinates with both corners included, not relative to the parent. They
       hold the result of the last layout. */
    lv_area_t coords;
    uint32_t flags;
    lv_state_t state;
    /* Set when this object needs a new layout; scr_layout_inv on the screen says that some object
       below it does. Together they let many changes share one calculation. */
    uint16_t layout_inv : 1;
    uint16_t readjust_scroll_after_layout : 1;
    uint16_t scr_layout_inv : 1;
    uint16_t skip_trans : 1;
    /* Six bits, so one object holds at most 63 styles. */
    uint16_t style_cnt : 6;
    /* This bit and w_layout say that a layout chose the size, which then takes precedence over the
       size in the styles. */
    uint16_t h_layout : 1;
    uint16_t w_layout : 1;
    /* Set for the time of the deletion, so that callbacks run by it do not start it again. */
    uint16_t is_deleting : 1;
};

extern const lv_obj_class_t lv_obj_class;

/* With NULL as parent it creates a screen; otherwise the parent owns the new object and deletes it
   along with itself. */
lv_obj_t* lv_obj_create(lv_obj_t* parent);
/* First of two steps: it allocates the object and links it to its parent. lv_obj_class_init_obj
   must follow to apply the theme and finish the object; a widget's create function calls both in
   this order. */
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
/* Deletes the children too. Pointers to the object or to something below it are invalid
   afterwards. */
void lv_obj_delete(lv_obj_t* obj);
/* Deletes the children and keeps the object. */
void lv_obj_clean(lv_obj_t* obj);
void lv_obj_delete_delayed(lv_obj_t* obj, uint32_t delay_ms);
/* Leaves the deletion to a later timer run, so that an object can be removed from within its own
   event callback. */
void lv_obj_delete_async(lv_obj_t* obj);
/* Looks the address up among the existing objects and so works for a stale pointer. If the memory
   has been used for a new object, the answer is true for that other object. */
bool lv_obj_is_valid(const lv_obj_t* obj);

void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
/* A negative index counts from the end: -1 is the last child, the one drawn on top. */
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
/* Makes it the last child. Siblings are drawn in index order, so it covers the others;
   lv_obj_move_background makes it the first. In a layout the order also decides the position. */
void lv_obj_move_foreground(lv_obj_t* obj);
void lv_obj_move_background(lv_obj_t* obj);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
/* True only when all the bits in f are set, whereas lv_obj_has_flag_any needs one. For an object
   with just the horizontal bit, LV_OBJ_FLAG_SCROLL_CHAIN gives false here and true there. */
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
/* Exact class test. */
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
/* True when the class or one of its base classes is class_p. */
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_is_editable(lv_obj_t* obj);
bool lv_obj_is_group_def(lv_obj_t* obj);

/* Events */
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data);
/* Indices for lv_obj_remove_event run from 0 to this count - 1. Removing one moves the later ones
   down, so go backwards when removing several. */
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
bool lv_obj_remove_event(lv_obj_t* obj, uint32_t index);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
/* Returns how many were removed. Needed when one function is registered several times with
   different data. */
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data);
/* LV_RESULT_INVALID means that a callback deleted the object; the caller must not touch it after
   that. */
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
/* class_p is the class of the calling handler and not that of the object; the event goes on to the
   base of class_p. With the object's class, a derived widget would come back to the same handler
   without end. Stop when the result is LV_RESULT_INVALID. */
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
/* The object the event began at. With event bubbling this may be a child, so a callback that wants
   the object it was added to takes lv_event_get_current_target. */
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
/* What it points to depends on the event code, and it may be NULL. The typed getters below suit
   particular codes. */
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
/* Keeps the event from the parents. lv_event_stop_processing keeps it from the remaining callbacks
   of this object. */
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);
/* SIZE_CHANGED: the old coordinates. */
const lv_area_t* lv_event_get_old_size(lv_event_t* e);
lv_obj_t* lv_event_get_child(lv_event_t* e);
/* For LV_EVENT_GET_SELF_SIZE. A widget enlarges the point to the size of its own content, which
   LV_SIZE_CONTENT then uses. */
lv_point_t* lv_event_get_self_size_info(lv_event_t* e);
/* DRAW_MAIN and DRAW_POST: the layer the object is drawn on, clipped to the
 * object. */
lv_layer_t* lv_event_get_layer(lv_event_t* e);

/* Geometry */
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
/* Relative to the position given by the object's alignment within the parent's content area. A
   layout in the parent overrides it. */
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
/* Takes pixels, LV_PCT or LV_SIZE_CONTENT. Padding and border are inside this size. */
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
/* Sets the inner width and adds padding and border. With 10 pixels of padding and a border of 2 on
   both sides, 100 makes an object 124 wide. */
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
/* Stored with the object, so the position follows when the parent changes size. lv_obj_align_to
   calculates once and does not follow the base later. */
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_x2(const lv_obj_t* obj);
int32_t lv_obj_get_y2(const lv_obj_t* obj);
int32_t lv_obj_get_x_aligned(const lv_obj_t* obj);
int32_t lv_obj_get_y_aligned(const lv_obj_t* obj);
/* The size from the last layout. Right after creating or resizing an object it is out of date;
   call lv_obj_update_layout first if the new value is needed at once. */
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);
int32_t lv_obj_get_self_width(const lv_obj_t* obj);
int32_t lv_obj_get_self_height(const lv_obj_t* obj);
/* To be called by a widget when its content changed size, so that an object sized by content is
   measured again. */
bool lv_obj_refresh_self_size(lv_obj_t* obj);
/* Works on the object's whole screen, so once after a group of changes is cheaper than after each. */
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
/* Also switches the object to the flex layout, so no call to lv_obj_set_layout is needed. */
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
/* main_place works along the flow, cross_place within one track and track_cross_place on the
   tracks as a group, which shows only when there is room left across the flow. */
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
/* A share of the free space in the track, with 0 for none. If 90 pixels are free, two children
   with 1 and 2 get 30 and 60. */
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
/* Only marks the area; the drawing happens at the next refresh, and several marks before it can be
   joined. */
void lv_obj_invalidate(const lv_obj_t* obj);
/* In absolute display coordinates like coords, not relative to the object. */
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
bool lv_obj_is_visible(const lv_obj_t* obj);

/* Scrolling (offsets only in this part of the layer) */
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);

/* Moves the content: a positive dy pushes the children down, which lowers the scroll position.
   lv_obj_scroll_to takes the position itself, so going from 20 to 50 equals scrolling by -30.
   Unlike lv_obj_scroll_by_bounded, this one can go beyond the content. */
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
/* Scrolls the direct parent only. With scrollable containers inside each other,
   lv_obj_scroll_to_view_recursive is needed to bring the object on screen. */
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
/* How far the content still reaches past the lower edge. Zero or less means the end has been
   reached. */
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
bool lv_obj_is_scrolling(const lv_obj_t* obj);

/* Focus groups */
typedef void (*lv_group_focus_cb_t)(lv_group_t*);
lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
/* New objects whose class has group_def set join this group by themselves, so set it before
   creating the widgets. */
void lv_group_set_default(lv_group_t* group);
lv_group_t* lv_group_get_default(void);
/* An object is in one group at most, so adding it takes it out of its earlier one. */
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
/* While frozen, the focus stays where it is, which helps while a list is being rebuilt. */
void lv_group_focus_freeze(lv_group_t* group, bool en);
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
/* Without wrapping, next on the last object and previous on the first leave the focus unchanged. */
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
/* NULL when the group has no focused object, for example when it is empty. */
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);
bool lv_obj_is_focused(const lv_obj_t* obj);

/* Styles on objects */
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
/* NULL as the style matches any style, and LV_PART_ANY | LV_STATE_ANY matches any selector. */
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
/* Needed after changing a style in use. It searches the objects for the style; NULL refreshes them
   all. */
void lv_obj_report_style_change(lv_style_t* style);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Switch off before setting many styles and on again afterwards. Objects changed in between need a
   refresh of their own. */
void lv_obj_enable_style_refresh(bool en);
/* Stored in the object itself, so the value outlives the caller and takes precedence over styles
   added with lv_obj_add_style. */
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
lv_result_t lv_obj_get_local_style_prop(const lv_obj_t* obj, lv_style_prop_t prop,
                                        lv_style_value_t* value, lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector);
/* Looks through the object's styles for its present state, then for inherited properties through
   the parents, and ends with the default. It thus gives a value even if nothing was set. */
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Multiplies the opacities of the object and its parents: half in half, 127 * 127 / 255, gives 63. */
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);
/* For 0x020020 this returns 0x020000, the indicator, and the state function below returns 0x0020,
   pressed. */
static inline lv_part_t lv_obj_style_get_selector_part(lv_style_selector_t selector) {
    return selector & 0xFF0000;
}
static inline lv_state_t lv_obj_style_get_selector_state(lv_style_selector_t selector) {
    return selector & 0xFFFF;
}

/* Declares a setter and a getter for each property. The setter takes a part and states, the getter
   only a part, because the states are those the object has at that moment. */
#define LV_OBJ_STYLE_ACCESS_DECL_(NAME, name, type, kind, inh)                                     \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector);         \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_STYLE_PROPS(LV_OBJ_STYLE_ACCESS_DECL_)
#undef LV_OBJ_STYLE_ACCESS_DECL_
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t width, int32_t height,
                           lv_style_selector_t selector);
/* Padding plus the border width if the border has that side; this is what separates the outer edge
   from the content. */
int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part);

/* ------------------------------------------------------------------------
 * Themes
 * ---------------------------------------------------------------------- */

typedef void (*lv_theme_apply_cb_t)(lv_theme_t*, lv_obj_t*);

/* parent is applied before the theme itself, so a theme can build on another one and change only
   what differs. */
struct _lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent;
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
/* Applied to new objects as they are created. Calling it later discards the object's present
   styles first. */
void lv_theme_apply(lv_obj_t* obj);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);
lv_color_t lv_theme_get_color_primary(lv_obj_t* obj);
lv_color_t lv_theme_get_color_secondary(lv_obj_t* obj);

/* ------------------------------------------------------------------------
 * Displays
 * ---------------------------------------------------------------------- */

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

/* Receives the area with inclusive corners and the pixels in the display's colour format. The
   buffer stays in use until lv_display_flush_ready is called, so a transfer running in the
   background may keep reading it until then. */
typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
typedef void (*lv_display_flush_wait_cb_t)(lv_display_t* disp);

/* The first display created becomes the default one, which new screens are attached to. */
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* buf_size is the size of one buffer in bytes, not pixels. With buf2 as NULL rendering has to wait
   for each flush; with two, the next part can be drawn during the transfer. The buffers stay the
   caller's. */
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
void lv_display_set_render_mode(lv_display_t* disp, lv_display_render_mode_t render_mode);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_set_flush_wait_cb(lv_display_t* disp, lv_display_flush_wait_cb_t wait_cb);
/* Must follow each flush, from the callback or from a transfer-complete interrupt. Without it the
   next rendering waits for ever. */
void lv_display_flush_ready(lv_display_t* disp);
/* A refresh can take several flushes. Hardware that updates as a whole starts its update when this
   is true. */
bool lv_display_flush_is_last(lv_display_t* disp);
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
/* Kept apart from the user data so that a display driver and the application can each hang their
   own pointer on it. */
void lv_display_set_driver_data(lv_display_t* disp, void* driver_data);
void* lv_display_get_driver_data(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
/* Above the active screen and kept when screens change, so it suits pop-ups. lv_layer_sys lies
   higher still and lv_layer_bottom beneath the screen. */
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
/* This and the next functions without a display argument work on the default display. */
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);
/* Makes the screen active. The one shown before is not deleted and still belongs to whoever
   created it. */
void lv_screen_load(lv_obj_t* scr);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                             void* user_data);
uint32_t lv_display_get_event_count(lv_display_t* disp);
bool lv_display_delete_event(lv_display_t* disp, uint32_t index);
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb,
                                                   void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
/* Counts calls instead of storing a flag, so each switch-off needs its own switch-on. */
void lv_display_enable_invalidation(lv_display_t* disp, bool en);
bool lv_display_is_invalidation_enabled(lv_display_t* disp);
/* True while the display is rendering or flushing (also inside the flush
 * callback). */
bool lv_display_is_refreshing(lv_display_t* disp);
/* Draws at once and does not wait for the refresh timer; NULL stands for all displays. It must not
   be called while rendering is under way. */
void lv_refr_now(lv_display_t* disp);
void lv_display_refr_timer(lv_timer_t* timer);

/* ------------------------------------------------------------------------
 * Drawing on a layer (software)
 * ---------------------------------------------------------------------- */

typedef struct {
    int32_t radius;
    lv_opa_t bg_opa;
    lv_color_t bg_color;
    lv_grad_dir_t bg_grad_dir;
    lv_color_t bg_grad_color;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

/* text and font are pointers only; both must stay valid until the drawing is done. */
typedef struct {
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t line_space;
    int32_t letter_space;
    int32_t ofs_x;
    int32_t ofs_y;
    lv_text_align_t align;
    lv_text_flag_t flag;
    lv_blend_mode_t blend_mode;
} lv_draw_label_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
/* coords are absolute with inclusive corners, and what lies outside the layer's clip area is not
   drawn. */
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);

/* ------------------------------------------------------------------------
 * Label
 * ---------------------------------------------------------------------- */

typedef enum {
    /* Keeps the width and breaks the lines, so the height can grow. The other modes need a fixed
       size to show an effect. */
    LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

/* obj has to be the first member, which lets a pointer to the object be cast to a pointer to the
   label. */
typedef struct {
    lv_obj_t obj;
    /* Owned by the label unless static_txt is set; only then must it not be freed or written to. */
    char* text;
    /* Where the dots of LV_LABEL_LONG_DOT begin. The dots replace part of the text, so the place
       is needed to restore it. */
    uint32_t dot_begin;
    lv_point_t size_cache;
    lv_point_t offset;
    lv_label_long_mode_t long_mode : 3;
    uint8_t static_txt : 1;
    uint8_t recolor : 1;
    uint8_t expand : 1;
    /* Set when text or style changed, so that size_cache is measured again before it is used. */
    uint8_t invalid_size_cache : 1;
} lv_label_t;

extern const lv_obj_class_t lv_label_class;

lv_obj_t* lv_label_create(lv_obj_t* parent);
/* The text is copied, so the caller's buffer can be reused straight away. NULL refreshes the label
   with its present text. */
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Stores the pointer only, so the text must stay valid and unchanged for as long as the label
   shows it. After changing it in place, call this again. */
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
/* The label's own text and not a copy: do not free it, and do not keep it past the next change of
   the text. */
char* lv_label_get_text(const lv_obj_t* obj);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
bool lv_label_get_recolor(const lv_obj_t* obj);

/* ------------------------------------------------------------------------
 * Draw buffers and layers
 * ---------------------------------------------------------------------- */

/* Rows are packed: stride = (w * bpp + 7) / 8 bytes. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t color_format);
/* Describes memory of the caller and does not take it over. It fails when data_size is too small
   for the rows. */
lv_result_t lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void* data, uint32_t data_size);
/* stride 0 means the packed stride; allocated with lv_malloc, zero-filled. */
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
/* The counterpart of lv_draw_buf_create. Buffers set up with lv_draw_buf_init have memory of the
   caller and are not to be destroyed here. */
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
/* Zeroes the area (all of it when a is NULL). */
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a);
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
void lv_draw_buf_clear_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
bool lv_draw_buf_has_flag(const lv_draw_buf_t* draw_buf, lv_image_flags_t flag);

/* A drawing target. Layers handed to draw events belong to the renderer;
 * a canvas layer is opened with lv_canvas_init_layer and must be closed with
 * lv_canvas_finish_layer, which writes the drawing into the canvas buffer. */
struct _lv_layer_t {
    lv_draw_buf_t* draw_buf;
    /* Where the buffer lies in absolute coordinates; subtracting x1 and y1 turns a drawing
       coordinate into a position in the buffer. */
    lv_area_t buf_area;
    lv_color_format_t color_format;
    /* Drawing is limited to this area, which may be smaller than buf_area, for example while a
       child is drawn within its parent. */
    lv_area_t _clip_area;
    void* user_data;
    void* impl; /* host: the renderer's pixels while the layer is open */
};

/* ------------------------------------------------------------------------
 * Images
 * ---------------------------------------------------------------------- */

typedef enum {
    LV_IMAGE_SRC_VARIABLE,
    LV_IMAGE_SRC_FILE,
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;

typedef enum {
    LV_IMAGE_ALIGN_DEFAULT = 0,
    LV_IMAGE_ALIGN_TOP_LEFT,
    LV_IMAGE_ALIGN_TOP_MID,
    LV_IMAGE_ALIGN_TOP_RIGHT,
    LV_IMAGE_ALIGN_BOTTOM_LEFT,
    LV_IMAGE_ALIGN_BOTTOM_MID,
    LV_IMAGE_ALIGN_BOTTOM_RIGHT,
    LV_IMAGE_ALIGN_LEFT_MID,
    LV_IMAGE_ALIGN_RIGHT_MID,
    LV_IMAGE_ALIGN_CENTER,
    LV_IMAGE_ALIGN_AUTO_TRANSFORM,
    LV_IMAGE_ALIGN_STRETCH,
    LV_IMAGE_ALIGN_TILE,
} lv_image_align_t;

/* Scales are in 1/256, so 128 is half and 512 double size. At 384 an image 100 pixels wide becomes
   150. */
#define LV_SCALE_NONE 256

/* Largest image a source may decode to (about five back displays); larger
 * ones are refused, so that an image from outside cannot exhaust the heap
 * the GUI allocates from. */
#define LV_IMAGE_MAX_SIDE 1024
/* Applies along with the side limit: 1024 x 64 and 256 x 256 just fit. At four bytes a pixel it
   bounds one image to 262144 bytes. */
#define LV_IMAGE_MAX_PIXELS (65536L)

typedef struct {
    lv_obj_t obj;
    const void* src; /* file path (own copy) or image descriptor */
    void* decoded;   /* host: pixels read from a file at set_src time */
    lv_point_t offset;
    int32_t w;
    int32_t h;
    /* In tenths of a degree, so 900 is a quarter turn. */
    uint32_t rotation;
    uint32_t scale_x;
    uint32_t scale_y;
    /* The point that stays still when the image is turned or scaled. */
    lv_point_t pivot;
    /* Two bits hold the four values of lv_image_src_t, and the four bits of align hold values up
       to 15, of which LV_IMAGE_ALIGN_TILE uses 12. New enumerators must still fit. */
    uint32_t src_type : 2;
    uint32_t cf : 5;
    uint32_t antialias : 1;
    uint32_t align : 4;
    uint32_t blend_mode : 4;
} lv_image_t;

extern const lv_obj_class_t lv_image_class;

/* Judges by the first byte: printable characters begin a path, bytes from 0x80 up begin a symbol
   in UTF-8, and lower values belong to a descriptor. */
lv_image_src_t lv_image_src_get_type(const void* src);
/* Reads the header of a source: a path ("X:/path", or "/path" on the default
 * drive) or an lv_image_dsc_t. LV_RESULT_INVALID for anything not drawable. */
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);

lv_obj_t* lv_image_create(lv_obj_t* parent);
/* NULL clears the source. A file is read whole and closed here (no cache: the
 * same path set again is read again). A source that cannot be decoded is
 * logged and not taken: the previous source stays. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
/* Sets both directions. Values are in 1/256, see LV_SCALE_NONE. */
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom);
int32_t lv_image_get_scale(lv_obj_t* obj);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
lv_image_align_t lv_image_get_inner_align(lv_obj_t* obj);
void lv_image_set_offset_x(lv_obj_t* obj, int32_t x);
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);
int32_t lv_image_get_src_width(lv_obj_t* obj);
int32_t lv_image_get_src_height(lv_obj_t* obj);

/* ------------------------------------------------------------------------
 * Canvas
 * ---------------------------------------------------------------------- */

typedef struct {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t static_buf;
    lv_image_dsc_t dsc;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* The memory stays the caller's and must outlive the canvas. It needs stride * h bytes: 64 x 32
   pixels in RGB565 take 128 * 32 = 4096. */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
/* The canvas does not take ownership; destroy the draw buffer only after the canvas or after
   giving it another one. */
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
const void* lv_canvas_get_buf(lv_obj_t* obj);
lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj);
/* Writes one pixel and invalidates the canvas. */
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
/* Draw with lv_draw_rect or lv_draw_label between this call and lv_canvas_finish_layer. The layer
   may be a local variable, as long as it lives until the finish. */
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer);

/* ------------------------------------------------------------------------
 * Bar
 * ---------------------------------------------------------------------- */

typedef enum {
    /* Filled from the minimum to the value. Symmetrical mode fills from zero, and range mode fills
       from start_value to the value, the one mode where the start value counts. */
    LV_BAR_MODE_NORMAL,
    LV_BAR_MODE_SYMMETRICAL,
    LV_BAR_MODE_RANGE,
} lv_bar_mode_t;

typedef enum {
    /* Decided by the shape: a bar wider than it is high is horizontal. */
    LV_BAR_ORIENTATION_AUTO,
    LV_BAR_ORIENTATION_HORIZONTAL,
    LV_BAR_ORIENTATION_VERTICAL,
} lv_bar_orientation_t;

typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    int32_t start_value;
    lv_area_t indic_area;
    lv_bar_mode_t mode : 3;
    lv_bar_orientation_t orientation : 3;
} lv_bar_t;

extern const lv_obj_class_t lv_bar_class;

lv_obj_t* lv_bar_create(lv_obj_t* parent);
/* Values are clamped to the range; animation is not drawn (set at once). */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_start_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
/* Set the range before the value, because a value is clamped to the range in force at that time. */
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
void lv_bar_set_mode(lv_obj_t* obj, lv_bar_mode_t mode);
void lv_bar_set_orientation(lv_obj_t* obj, lv_bar_orientation_t orientation);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_start_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

/* ------------------------------------------------------------------------
 * QR code (libqrencode underneath: byte mode, error correction M, the
 * smallest version that fits)
 * ---------------------------------------------------------------------- */

typedef struct {
    lv_canvas_t canvas;
    lv_color_t dark_color;
    lv_color_t light_color;
} lv_qrcode_t;

extern const lv_obj_class_t lv_qrcode_class;

lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
/* Side in pixels; reallocates the buffer and clears the code. */
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
/* Set both colours before lv_qrcode_update, which draws the code with them. */
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
/* Draws the code of data_len bytes scaled by size / modules (no quiet zone),
 * centred. LV_RESULT_INVALID when it cannot be encoded or the modules do not
 * fit the size; the canvas then keeps the light colour only. */
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

/* ------------------------------------------------------------------------
 * File systems: drivers by drive letter. Paths without "X:" go to the
 * default drive LV_FS_DEFAULT_DRIVE_LETTER with the whole path.
 * ---------------------------------------------------------------------- */

#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
#define LV_FS_MAX_PATH_LENGTH 256

typedef enum {
    /* Zero is success, so compare with LV_FS_RES_OK and do not test the result as if it were a
       truth value. */
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

/* Bits that can be joined: reading and writing together is 3. */
typedef enum {
    LV_FS_MODE_WR = 0x01,
    LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;

typedef enum {
    LV_FS_SEEK_SET = 0x00,
    LV_FS_SEEK_CUR = 0x01,
    LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct _lv_fs_drv_t lv_fs_drv_t;
/* One drive. Callbacks that are left NULL make the matching call report LV_FS_RES_NOT_IMP, so a
   read-only drive can omit write_cb. */
struct _lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    /* Gets the path without the drive letter and returns the driver's own file handle, or NULL if
       the file cannot be opened. The other callbacks get this handle back as file_p. */
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    /* btr is the number of bytes wanted and br the number delivered. At the end of a file br is
       smaller, or 0, and the result is still LV_FS_RES_OK. */
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw,
                            uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    /* Writes one name per call and an empty string at the end of the directory. Names of
       directories start with "/". */
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

/* Filled in by lv_fs_open and owned by the caller. file_d is the driver's handle and drv the drive
   that later calls go to. */
typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
    void* cache;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

/* Clears the record, so call it before setting the letter and the callbacks and register the drive
   last. */
void lv_fs_drv_init(lv_fs_drv_t* drv);
/* The record must stay valid while registered; a later driver with the same
 * letter replaces the earlier one. */
void lv_fs_drv_register(lv_fs_drv_t* drv);
/* NULL when no drive has this letter. */
lv_fs_drv_t* lv_fs_get_drv(char letter);
bool lv_fs_is_ready(char letter);
/* Writes one character per registered drive and a terminator, so the buffer needs room for both. */
char* lv_fs_get_letters(char* buf);
/* The record can be used only after LV_FS_RES_OK, and each successful open needs one lv_fs_close. */
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
/* Check the number of bytes read as well as the result, since a short read at the end of the file
   is not an error. */
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
/* An empty name with LV_FS_RES_OK marks the end, so a loop has to test the name and not only the
   result. */
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);

#ifdef __cplusplus
}
#endif

#endif /* LVGL_H */
