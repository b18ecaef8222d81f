/* Packet buffers: chains of payload pieces handed to receive callbacks. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PBUF_TRANSPORT = 74,
    PBUF_IP = 54,
    PBUF_LINK = 14,
    PBUF_RAW_TX = 0,
    PBUF_RAW = 0,
} pbuf_layer;

typedef enum {
    PBUF_RAM = 0x0280,
    PBUF_ROM = 0x0001,
    PBUF_REF = 0x0041,
    PBUF_POOL = 0x0182,
} pbuf_type;

struct pbuf {
    struct pbuf* next;
    void* payload;
    uint16_t tot_len; /**< this piece and all that follow */
    uint16_t len;     /**< this piece */
    uint8_t type_internal;
    uint8_t flags;
    uint16_t ref;
};

/** One piece of length bytes (PBUF_POOL: a chain of pool-sized pieces). */
struct pbuf* pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type);
/** Drops one reference of each piece from p on; returns pieces freed. */
uint8_t pbuf_free(struct pbuf* p);
/** Appends t to h; h takes over the caller's reference of t. */
void pbuf_cat(struct pbuf* h, struct pbuf* t);
uint16_t pbuf_clen(const struct pbuf* p);
/** Copies up to len bytes from offset of the chain; returns bytes copied. */
uint16_t pbuf_copy_partial(const struct pbuf* p, void* dataptr, uint16_t len, uint16_t offset);
/** The chain after its first `header_size` bytes (pieces used up are freed). */
struct pbuf* pbuf_free_header(struct pbuf* q, uint16_t size);
err_t pbuf_take(struct pbuf* buf, const void* dataptr, uint16_t len);
/** Moves the payload of the first piece back over bytes hidden before;
 *  0 on success. */
uint8_t pbuf_add_header(struct pbuf* p, size_t header_size_increment);
/** Hides bytes at the start of the first piece; 0 on success. */
uint8_t pbuf_remove_header(struct pbuf* p, size_t header_size);

#ifdef __cplusplus
}
#endif
