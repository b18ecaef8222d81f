/**
 * @file power_usb_pd.h
 * USB Power Delivery sink on UCPD1. The protocol runs in the power
 * service's thread from the sink's worker queue; the interrupt moves
 * messages, answers GoodCRC and posts events.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/message_queue.h"
#include "power.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

typedef struct {
    uint32_t passive_mode_current; /**< mA from the CC level */
    uint8_t cap_number;            /**< usable capabilities, at most 7 */
    uint8_t cc_line;               /**< 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id_current;        /**< PDO position in force, 0 none */
    PowerPdCap cap[POWER_PD_CAP_MAX];
} PowerUsbPdCapability;

/** Creates the sink; its worker queue comes back through queue, to be
 *  subscribed to the power thread's loop with power_usb_pd_msg_handler.
 *  Contracts are reported to power with power_on_usb_pd_update. */
PowerUsbPd* power_usb_pd_alloc(Power* power, MivoMessageQueue** queue);
/** Event-loop callback of the worker queue (object = the queue). */
void power_usb_pd_msg_handler(void* object, void* context);
/** Ends the sink: its interrupt, timers and port off, then frees it. Called
 *  once the power thread's loop has stopped and the queue is unsubscribed. */
void power_usb_pd_free(PowerUsbPd* pd);
/** Posts Start; false when the worker queue has no room (try later). A
 *  second Start halts. */
bool power_usb_pd_start(PowerUsbPd* usb_pd);
void power_usb_pd_get_capabilities(PowerUsbPd* usb_pd, PowerUsbPdCapability* caps);
/** Posts a request (current 0 = the capability's maximum); false when the
 *  worker queue is full. */
bool power_usb_pd_request_power(PowerUsbPd* usb_pd, uint32_t voltage_mv, uint32_t current_ma);

#ifdef __cplusplus
}
#endif
