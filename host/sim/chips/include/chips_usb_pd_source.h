/**
 * @file chips_usb_pd_source.h
 * A USB-C power source on the UCPD1 model: a plain Type-C source that
 * only advertises 500, 1500 or 3000 mA on its CC line, or a USB PD source
 * with fixed and PPS capabilities that answers GoodCRC, checks requests
 * against its capabilities, accepts or refuses them, and sends and takes
 * hard and soft resets. Every message it takes from the sink is logged.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Becomes the UCPD1 model's partner and registers the control command
 *  "usbpd" (which also drives the charger's USB input). Later calls only
 *  make it the partner again. */
void chips_usb_pd_source_attach(void);
/** Unplugged, no capabilities, Accept for requests, empty log. */
void chips_usb_pd_source_reset_state(void);

/** A plain Type-C source on CC line 1 or 2 advertising 500, 1500 or
 *  3000 mA. */
void chips_usb_pd_source_plug_type_c(uint8_t line, uint32_t current_ma);
/** A PD source (CC level 3 A) with raw power data objects, revision
 *  1 (2.0) or 2 (3.0). It sends its capabilities once the sink listens. */
void chips_usb_pd_source_plug_pd(uint8_t line, const uint32_t* pdos, size_t count,
                                 uint8_t revision);
/** Levels on both CC lines, as a debug accessory shows them. */
void chips_usb_pd_source_plug_levels(uint8_t cc1, uint8_t cc2);
void chips_usb_pd_source_unplug(void);

typedef enum {
    ChipsUsbPdReplyAccept = 0, /**< Accept and PS_RDY for a valid request */
    ChipsUsbPdReplyReject = 1,
    ChipsUsbPdReplyWait = 2,
} ChipsUsbPdReply;
void chips_usb_pd_source_set_reply(ChipsUsbPdReply reply);

/** While held, requests are taken (and their GoodCRC sent) but not
 *  answered, as by a source slow to answer; letting go answers them in
 *  order. A hard reset drops them. */
void chips_usb_pd_source_hold_answers(bool hold);
void chips_usb_pd_source_send_capabilities(void);
void chips_usb_pd_source_send_hard_reset(void);
/** Soft_Reset; the source sends its capabilities after the sink's Accept. */
void chips_usb_pd_source_send_soft_reset(void);
/** Any control message (type 1..31). */
void chips_usb_pd_source_send_control(uint8_t type);

typedef struct {
    bool valid;       /**< a contract is in force */
    uint8_t position; /**< PDO position */
    uint32_t voltage_mv;
    uint32_t current_ma;
    bool pps;
    unsigned requests; /**< requests taken since plugged */
} ChipsUsbPdContract;
ChipsUsbPdContract chips_usb_pd_source_contract(void);

typedef struct {
    uint8_t type;
    bool data; /**< data message (objects follow) */
    uint8_t message_id;
    uint8_t revision;
    uint8_t count;
    uint32_t objects[7];
} ChipsUsbPdMessage;
/** Messages the sink sent, GoodCRC left out, oldest first. */
size_t chips_usb_pd_source_received(ChipsUsbPdMessage* messages, size_t max);
void chips_usb_pd_source_received_clear(void);
/** Hard resets the sink sent. */
unsigned chips_usb_pd_source_hard_resets_received(void);
/** GoodCRCs from the sink whose id did not match the message sent. */
unsigned chips_usb_pd_source_good_crc_mismatches(void);

#ifdef __cplusplus
}
#endif
