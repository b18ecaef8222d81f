// Packet buffers: each piece is one allocation holding header and payload.
#include "lwip/pbuf.h"

#include <cstdlib>
#include <cstring>

namespace {

// Allocates, chains, fills and trims packet buffers. In a chain each piece's tot_len covers its
// own bytes and all those behind it, and the functions that join or trim pieces rely on that. A
// piece starts with one reference and is freed when the count reaches zero. pbuf_take and
// pbuf_copy_partial move bytes into and out of a chain, while the header functions shift payload
// inside its block without copying.
constexpr uint16_t kPoolPieceSize = 1536;
// Room in front of every piece's payload for headers added later.
constexpr size_t kHeadroom = 16;

// The lowest address payload may move down to; pbuf_add_header measures the free room from here.
uint8_t* piece_start(pbuf* p) {
    return reinterpret_cast<uint8_t*>(p) + sizeof(pbuf);
}

pbuf* piece_alloc(uint16_t length) {
    auto* p = static_cast<pbuf*>(std::malloc(sizeof(pbuf) + kHeadroom + length));
    if(p == nullptr)
        return nullptr;
    p->next = nullptr;
    p->payload = piece_start(p) + kHeadroom;
    p->tot_len = length;
    p->len = length;
    p->type_internal = 0;
    p->flags = 0;
    p->ref = 1;
    return p;
}

} // namespace

extern "C" {

pbuf* pbuf_alloc(pbuf_layer, uint16_t length, pbuf_type type) {
    // Only a pool request above 1536 bytes is split; every other one gets a single contiguous
    // piece.
    if(type != PBUF_POOL || length <= kPoolPieceSize)
        return piece_alloc(length);
    pbuf* head = nullptr;
    pbuf* tail = nullptr;
    uint16_t left = length;
    while(left > 0) {
        const uint16_t size = left < kPoolPieceSize ? left : kPoolPieceSize;
        pbuf* p = piece_alloc(size);
        if(p == nullptr) {
            // The pieces linked so far hold one reference each, so freeing the head releases them
            // all; a null head is accepted.
            pbuf_free(head);
            return nullptr;
        }
        // Replaces the piece's own length with what remains from here on: 3200 bytes give pieces
        // of 1536, 1536 and 128 with tot_len 3200, 1664 and 128.
        p->tot_len = left;
        if(tail == nullptr)
            head = p;
        else
            tail->next = p;
        tail = p;
        left = static_cast<uint16_t>(left - size);
    }
    return head;
}

uint8_t pbuf_free(pbuf* p) {
    uint8_t count = 0;
    while(p != nullptr) {
        // A piece someone else still holds ends the walk, because the pieces behind it belong to
        // that holder too.
        if(--p->ref > 0)
            break;
        pbuf* next = p->next;
        std::free(p);
        ++count;
        p = next;
    }
    return count;
}

void pbuf_cat(pbuf* h, pbuf* t) {
    if(h == nullptr || t == nullptr)
        return;
    pbuf* p = h;
    for(; p->next != nullptr; p = p->next)
        p->tot_len = static_cast<uint16_t>(p->tot_len + t->tot_len);
    p->tot_len = static_cast<uint16_t>(p->tot_len + t->tot_len);
    // The caller's reference to t passes to the chain: its count is not raised, so the caller must
    // not free t separately.
    p->next = t;
}

uint16_t pbuf_clen(const pbuf* p) {
    uint16_t count = 0;
    for(; p != nullptr; p = p->next)
        ++count;
    return count;
}

uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, uint16_t len, uint16_t offset) {
    auto* out = static_cast<uint8_t*>(dataptr);
    uint16_t copied = 0;
    for(; p != nullptr && copied < len; p = p->next) {
        // Pieces wholly before the offset are skipped: offset 1600 in a chain of 1536-byte pieces
        // becomes 64 in the second.
        if(offset >= p->len) {
            offset = static_cast<uint16_t>(offset - p->len);
            continue;
        }
        uint16_t take = static_cast<uint16_t>(p->len - offset);
        if(take > len - copied)
            take = static_cast<uint16_t>(len - copied);
        std::memcpy(out + copied, static_cast<const uint8_t*>(p->payload) + offset, take);
        copied = static_cast<uint16_t>(copied + take);
        offset = 0;
    }
    return copied;
}

pbuf* pbuf_free_header(pbuf* q, uint16_t size) {
    while(q != nullptr && size > 0) {
        if(size >= q->len) {
            size = static_cast<uint16_t>(size - q->len);
            pbuf* next = q->next;
            // Unlinked first, so that pbuf_free releases this piece alone and not the rest of the
            // chain, which is returned.
            q->next = nullptr;
            pbuf_free(q);
            q = next;
        } else {
            q->payload = static_cast<uint8_t*>(q->payload) + size;
            q->len = static_cast<uint16_t>(q->len - size);
            q->tot_len = static_cast<uint16_t>(q->tot_len - size);
            size = 0;
        }
    }
    return q;
}

err_t pbuf_take(pbuf* buf, const void* dataptr, uint16_t len) {
    // Data longer than the chain is refused before anything is copied, so a failure leaves the
    // contents unchanged.
    if(buf == nullptr || dataptr == nullptr || buf->tot_len < len)
        return ERR_ARG;
    const auto* in = static_cast<const uint8_t*>(dataptr);
    uint16_t done = 0;
    for(pbuf* p = buf; p != nullptr && done < len; p = p->next) {
        uint16_t take = p->len < len - done ? p->len : static_cast<uint16_t>(len - done);
        std::memcpy(p->payload, in + done, take);
        done = static_cast<uint16_t>(done + take);
    }
    return ERR_OK;
}

uint8_t pbuf_add_header(pbuf* p, size_t size) {
    if(p == nullptr)
        return 1;
    auto* payload = static_cast<uint8_t*>(p->payload);
    // A new piece has 16 bytes of room, so a 14-byte header fits once and a second one is refused.
    // Bytes dropped by pbuf_remove_header become room again.
    if(static_cast<size_t>(payload - piece_start(p)) < size || p->tot_len + size > 0xFFFF)
        return 1;
    p->payload = payload - size;
    p->len = static_cast<uint16_t>(p->len + size);
    p->tot_len = static_cast<uint16_t>(p->tot_len + size);
    return 0;
}

uint8_t pbuf_remove_header(pbuf* p, size_t size) {
    // Works within the first piece only, and frees nothing; pbuf_free_header is the one that
    // crosses pieces.
    if(p == nullptr || size > p->len)
        return 1;
    p->payload = static_cast<uint8_t*>(p->payload) + size;
    p->len = static_cast<uint16_t>(p->len - size);
    p->tot_len = static_cast<uint16_t>(p->tot_len - size);
    return 0;
}

} // extern "C"
