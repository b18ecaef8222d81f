/* ------------------------------------------------------------------------
 * Displays
 * ---------------------------------------------------------------------- */
#ifndef LV_DISPLAY_H
#define LV_DISPLAY_H

#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the link between rendering and an output device. A display is created with a
   resolution, given a colour format, draw buffers and a flush callback, and then refreshed by
   timer or on demand. Each refresh hands rendered areas to the callback, and
   lv_display_flush_ready reports that the pixels have been taken. Screens, layers, theme and event
   callbacks hang off the same display object. */
typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

/* px_map is a byte pointer whatever the colour format, so the callback must interpret the pixels
   by the display's format. */
typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
typedef void (*lv_display_flush_wait_cb_t)(lv_display_t* disp);

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* buf_size is in bytes and applies to each buffer; buf2 may be null for single buffering. */
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_obj_t* lv_screen_active(void);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                             void* user_data);
uint32_t lv_display_get_event_count(lv_display_t* disp);
/* Indices run from 0 to one less than lv_display_get_event_count. */
bool lv_display_delete_event(lv_display_t* disp, uint32_t index);
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb,
                                                   void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
/* True while the display is rendering or flushing (also inside the flush
 * callback). */
bool lv_display_is_refreshing(lv_display_t* disp);
void lv_refr_now(lv_display_t* disp);
/* Takes an lv_timer_t pointer so that it can serve directly as a timer callback. */
void lv_display_refr_timer(lv_timer_t* timer);

#ifdef __cplusplus
}
#endif

#endif /* LV_DISPLAY_H */
