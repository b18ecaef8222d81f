/**
 * @file mivo_hal_usb.h
 * USB high-speed PHY bring-up.
 */
#pragma once

#include "mivo_hal_interrupt_isr.h"

#ifdef __cplusplus
extern "C" {
#endif

void mivo_hal_usb_init(void);
/** Attaches the USB interrupt at priority Normal. */
void mivo_hal_usb_set_irq(MivoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
