/**
 * @file mcu_usb.h
 * The USB device controller (OTG_HS) as its driver sees the bus: the cable
 * attached or not, and the host suspending and resuming the bus. Every
 * change the driver has not yet seen waits in order and raises the
 * controller's interrupt line.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    McuUsbEventConnect = 0,    /**< cable in, the host enumerated the device */
    McuUsbEventDisconnect = 1, /**< cable out */
    McuUsbEventSuspend = 2,    /**< the host stopped the bus */
    McuUsbEventResume = 3,     /**< the host started it again */
} McuUsbEvent;

/** A USB host on the cable or none; false when nothing changed. */
bool mcu_usb_set_cable(bool attached);
bool mcu_usb_cable(void);
/** The host suspends or resumes the bus; false without a cable or when it
 *  already is so. */
bool mcu_usb_set_suspended(bool suspended);
bool mcu_usb_suspended(void);
/** The driver's read of the controller's status: the oldest change not yet
 *  taken; false when there is none. */
bool mcu_usb_take_event(McuUsbEvent* event);
/** Cable in, bus running, no change waiting. */
void mcu_usb_reset_state(void);

#ifdef __cplusplus
}
#endif
