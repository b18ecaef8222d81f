/**
 * @file chips_usb_cable.h
 * The USB-C cable to a USB host: plugging it gives the charger its USB
 * input (VBUS) and the device controller a host on the bus; unplugging
 * takes both away. The host can suspend and resume the bus.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Registers the control command "usb" (plug [mA] | unplug | suspend |
 *  resume | state | descriptors: what the host read when it last
 *  enumerated the device, as "name=hex" items | frames: the frames the
 *  cable carried each way and those lost). */
void chips_usb_cable_attach(void);
/** A host that offers current_ma (100..3000) at 5 V. */
void chips_usb_cable_plug(uint16_t current_ma);
void chips_usb_cable_unplug(void);

#ifdef __cplusplus
}
#endif
