/**
 * @file mcu_usb.h
 * The USB device controller (OTG_HS) as its driver sees the bus: the cable
 * attached or not, the host suspending and resuming the bus, enumerating
 * the device through control requests, and the frames of the network
 * function in both directions. Every change the driver has not yet seen
 * waits in order and raises the controller's interrupt line.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    McuUsbEventConnect = 0,    /**< cable in, the host enumerated the device */
    McuUsbEventDisconnect = 1, /**< cable out */
    McuUsbEventSuspend = 2,    /**< the host stopped the bus */
    McuUsbEventResume = 3,     /**< the host started it again */
    McuUsbEventFrame = 4,      /**< frames of the host wait (mcu_usb_take_frame) */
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
/** Cable in, bus running, no change or frame waiting, not configured. */
void mcu_usb_reset_state(void);

/** The device's side of one control transfer: the 8-byte SETUP packet in,
 *  the data stage's bytes out (at most size); their count, or -1 for a
 *  stall. */
typedef int (*McuUsbControl)(const uint8_t setup[8], uint8_t* data, uint16_t size, void* context);
/** The host on the cable enumerates the device as on plug: it reads the
 *  device, qualifier, configuration, other-speed, string and BOS
 *  descriptors, asks the vendor requests the BOS names (Microsoft OS 2.0
 *  set, WebUSB landing page) and sets configuration 1, each request through
 *  control. True when the device took the configuration. What it read is
 *  kept for mcu_usb_host_report. */
bool mcu_usb_host_enumerate(McuUsbControl control, void* context);
/** What the host read at its last enumeration: "name=hex" items (device,
 *  qualifier, configuration, other_speed, string0..stringN, bos, msos20,
 *  url; those the device stalled are missing) with one space between;
 *  "none" before any. Returns the text's length. */
size_t mcu_usb_host_report(char* out, size_t size);
/** The host configured the device and has not lost it since. */
bool mcu_usb_host_configured(void);

/** Starts the cable's data path: where the board's network has the
 *  device's end of the cable (the interface "EXcable", whose peer is the
 *  host's end), frames the host sends on it arrive as McuUsbEventFrame and
 *  frames the device sends leave on it. Its link is up while the host has
 *  the device configured and the bus runs. Without it, mcu_usb_host_send
 *  and mcu_usb_host_take stand in for the host. */
void mcu_usb_link_start(void);
/** A frame of the device to the host (bulk IN); false when the host
 *  cannot take it (no configured host, bus suspended, link error). */
bool mcu_usb_send_frame(const uint8_t* frame, size_t size);
/** The oldest frame of the host (bulk OUT) into frame; its size, 0 when
 *  none waits or it does not fit (then it is dropped). */
size_t mcu_usb_take_frame(uint8_t* frame, size_t size);
/** The host sends a frame to the device (as the cable's peer does). */
bool mcu_usb_host_send(const uint8_t* frame, size_t size);
/** The oldest frame the device sent while no link was there; its size or 0. */
size_t mcu_usb_host_take(uint8_t* frame, size_t size);
/** Times the cable's thread (named "UsbCable") came back from its wait. */
uint32_t mcu_usb_link_passes(void);
/** Frames since the board started: taken by the device, sent by it, and
 *  lost (a host's frame while the bus carries none, a full queue, a send
 *  the link refused). */
void mcu_usb_frame_counts(uint32_t* to_device, uint32_t* to_host, uint32_t* dropped);

#ifdef __cplusplus
}
#endif
