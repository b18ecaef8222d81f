/**
 * @file tusb.h
 * The USB device library's interface, the part the firmware uses: start-up,
 * the device task, the bus state, control requests, the descriptor and
 * vendor callbacks and the network class's frame calls. The controller
 * driver under it reads the board's bus model (README.md).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TUSB_SPEED_FULL = 0,
    TUSB_SPEED_LOW = 1,
    TUSB_SPEED_HIGH = 2,
} tusb_speed_t;

typedef enum {
    TUSB_REQ_TYPE_STANDARD = 0,
    TUSB_REQ_TYPE_CLASS = 1,
    TUSB_REQ_TYPE_VENDOR = 2,
    TUSB_REQ_TYPE_INVALID = 3,
} tusb_request_type_t;

typedef enum {
    TUSB_REQ_RCPT_DEVICE = 0,
    TUSB_REQ_RCPT_INTERFACE = 1,
    TUSB_REQ_RCPT_ENDPOINT = 2,
    TUSB_REQ_RCPT_OTHER = 3,
} tusb_request_recipient_t;

typedef enum {
    CONTROL_STAGE_IDLE = 0,
    CONTROL_STAGE_SETUP = 1,
    CONTROL_STAGE_DATA = 2,
    CONTROL_STAGE_ACK = 3,
} tusb_control_stage_t;

/** A SETUP packet as it is on the wire (8 bytes, little-endian words). */
typedef struct __attribute__((packed)) {
    union {
        struct __attribute__((packed)) {
            uint8_t recipient : 5;
            uint8_t type : 2;
            uint8_t direction : 1;
        } bmRequestType_bit;
        uint8_t bmRequestType;
    };
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} tusb_control_request_t;

/** Starts the device stack on a root port; the bus model's cable state is
 *  its first event. */
bool tud_init(uint8_t rhport);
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
/** The bus speed the host and the controller agreed on. */
tusb_speed_t tud_speed_get(void);

/** The application's bus callbacks; each has an empty default. */
void tud_mount_cb(void);
void tud_umount_cb(void);
void tud_suspend_cb(bool remote_wakeup_en);
void tud_resume_cb(void);

/** Descriptor callbacks, asked while the host enumerates. Device,
 *  configuration and string are the application's to give; the others
 *  default to none (the request stalls). A string descriptor's first
 *  half-word holds its length (low byte) and type (high byte). */
const uint8_t* tud_descriptor_device_cb(void);
const uint8_t* tud_descriptor_configuration_cb(uint8_t index);
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
const uint8_t* tud_descriptor_bos_cb(void);
const uint8_t* tud_descriptor_device_qualifier_cb(void);
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index);

/** Vendor requests, called for each stage of the transfer; false in the
 *  SETUP stage stalls it. The default stalls every one. */
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage,
                                const tusb_control_request_t* request);
/** Answers the request being set up with len bytes of buffer (copied at
 *  once; at most the request's wLength go to the host). */
bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer,
                      uint16_t len);
/** Answers the request being set up with no data. */
bool tud_control_status(uint8_t rhport, const tusb_control_request_t* request);

/** Network class (CDC-NCM). One frame of the host arrives in the receive
 *  callback on the device task; true takes it (the stack offers the next
 *  only after tud_network_recv_renew), false leaves it to be offered again
 *  at the next renew. */
bool tud_network_recv_cb(const uint8_t* src, uint16_t size);
void tud_network_recv_renew(void);
/** The class was opened by the host's configuration. Empty default. */
void tud_network_init_cb(void);
/** True when a frame of size bytes can be queued for the host now. */
bool tud_network_can_xmit(uint16_t size);
/** Queues one frame: the stack asks tud_network_xmit_cb to copy it into
 *  its transfer block before this returns. Only after can_xmit. */
void tud_network_xmit(void* ref, uint16_t arg);
/** Copies the frame of ref into dst (room for CFG_TUD_NCM_FRAME_MAX bytes);
 *  returns its length. */
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg);

/** The largest frame one transfer block carries. */
#define CFG_TUD_NCM_FRAME_MAX 1600U

#ifdef __cplusplus
}
#endif
