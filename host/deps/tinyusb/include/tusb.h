/**
 * @file tusb.h
 * The USB device library's interface, the part the firmware uses: start-up,
 * the device task, the bus state and the application's callbacks. The
 * controller driver under it reads the board's bus model (README.md).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Starts the device stack on a root port; the bus model's cable state is
 *  its first event. */
bool tud_init(uint8_t rhport);
bool tud_inited(void);
/** The controller's interrupt: moves the bus changes into the event queue. */
void tud_int_handler(uint8_t rhport);
/** Handles queued events (callbacks run here), waiting up to timeout_ms for
 *  the first one (UINT32_MAX: without limit). */
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
static inline void tud_task(void) {
    tud_task_ext(UINT32_MAX, false);
}

/** Enumerated by a host (configured). */
bool tud_mounted(void);
bool tud_suspended(void);
/** A host on the bus, enumerated or not. */
bool tud_connected(void);

/** The application's callbacks; each has an empty default. */
void tud_mount_cb(void);
void tud_umount_cb(void);
void tud_suspend_cb(bool remote_wakeup_en);
void tud_resume_cb(void);

#ifdef __cplusplus
}
#endif
