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

#define LVGL_VERSION_MAJOR 9
#define LVGL_VERSION_MINOR 2
#define LVGL_VERSION_PATCH 0

#include "lv/lv_types.h"
#include "lv/lv_color.h"
#include "lv/lv_area.h"
#include "lv/lv_mem.h"
#include "lv/lv_tick.h"
#include "lv/lv_os.h"
#include "lv/lv_init.h"
#include "lv/lv_timer.h"
#include "lv/lv_anim.h"
#include "lv/lv_font.h"
#include "lv/lv_image_dsc.h"
#include "lv/lv_style.h"
#include "lv/lv_obj.h"
#include "lv/lv_theme.h"
#include "lv/lv_display.h"
#include "lv/lv_draw.h"
#include "lv/lv_label.h"
#include "lv/lv_draw_buf.h"
#include "lv/lv_image.h"
#include "lv/lv_canvas.h"
#include "lv/lv_bar.h"
#include "lv/lv_qrcode.h"
#include "lv/lv_fs.h"

#endif /* LVGL_H */
