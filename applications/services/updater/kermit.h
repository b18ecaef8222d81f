/**
 * @file kermit.h
 * The Kermit file sender the co-processor flasher uses: one file, type-1
 * block checks, long packets for data, no windows, no retransmission.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERMIT_SOH 0x01
#define KERMIT_CR 0x0D
#define KERMIT_QCTL 0x23
#define KERMIT_DEFAULT_MAX_PACKET_LENGTH 94
#define KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH 9024
/** The name announced in the file header packet. */
#define KERMIT_FILE_NAME "FIRMWA.RPS"

typedef enum {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
} kermit_packet_type_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef enum {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef struct {
    /** Reads up to `length` bytes of the file; 0 at its end. */
    size_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    /** Sends bytes to the peer; returns how many went out. */
    size_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef struct kermit_t kermit_t;

/** A sender over `io` (required), reset. */
kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
void kermit_reset_state(kermit_t* kermit);
/** Sends the Send-Init packet; false when it did not go out whole. */
bool kermit_start(kermit_t* kermit, uint8_t timeout_s);
/** True until the peer acknowledged the break packet. */
bool kermit_is_active(const kermit_t* kermit);
/** Feeds received bytes. Stops at the first refused byte (false), or right
 *  after the byte that ends the transfer; `used` (may be NULL) receives how
 *  many bytes were taken, so what follows the last packet stays the
 *  caller's. */
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t size, size_t* used);

/** The peer's limit as announced in its answer to Send-Init. */
uint32_t kermit_get_max_ext_packet_length(const kermit_t* kermit);

/** Type-1 block check over `size` bytes. */
uint8_t kermit_checksum(const uint8_t* data, size_t size);
/** Bytes of the file a data packet carries for a peer maximum: each byte
 *  may take two, and the check takes one of the announced length. */
size_t kermit_data_chunk_size(uint32_t max_ext_packet_length);

#ifdef __cplusplus
}
#endif
