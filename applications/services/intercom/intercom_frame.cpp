/*
 * Seals, checks and prints link frames. Sealing and checking share one CRC helper over the header
 * and the used payload, so both cover the same bytes, and each bounds the size before calling it.
 * No state is kept between calls.
 */
#include "intercom_frame.h"

#include <cinttypes>
#include <cstdio>

#include "core/check.h"
#include "core/log.h"

static_assert(offsetof(IntercomFrame, data_size) == 1);
static_assert(offsetof(IntercomFrame, data) == 3);
static_assert(offsetof(IntercomFrame, check) == 1022);

uint16_t intercom_crc16_update(uint16_t crc, const uint8_t* data, size_t size) {
    // x^16 + x^2 + x + 1 without a table: the feedback byte shifted by 0, 1 and 2.
    for(size_t i = 0; i < size; i++) {
        // `a` fits in 8 bits, so its three shifted copies stay within 10 bits and need no further
        // reduction. From a CRC of 0, the byte 0x01 gives 4 ^ 2 ^ 1 = 0x0007.
        const uint16_t a = static_cast<uint16_t>(data[i] ^ (crc >> 8));
        crc = static_cast<uint16_t>((crc << 8) ^ (a << 2) ^ (a << 1) ^ a);
    }
    return crc;
}

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    return intercom_crc16_update(0, data, size);
}

// Needs a bounded size: at 1019 the CRC covers 1022 bytes and ends just before `check`.
static uint16_t frame_crc(const IntercomFrame* frame) {
    return intercom_crc16(reinterpret_cast<const uint8_t*>(frame),
                          INTERCOM_FRAME_HEADER_SIZE + frame->data_size);
}

void intercom_frame_seal(IntercomFrame* frame) {
    mivo_check(frame != nullptr);
    mivo_check(frame->data_size <= INTERCOM_FRAME_DATA_SIZE);
    frame->check = frame_crc(frame);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    mivo_check(frame != nullptr);
    // The size comes from the peer: it bounds the CRC, so test it first.
    if(frame->data_size > INTERCOM_FRAME_DATA_SIZE)
        return false;
    return frame_crc(frame) == frame->check;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    mivo_check(frame != nullptr);
    char text[64];
    const uint8_t channel = frame->channel;
    const uint16_t size = frame->data_size;
    int n = std::snprintf(text, sizeof(text), "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", channel,
                          size);
    mivo_log_tx(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
    // One line of 32 bytes at a time keeps the number of handler calls small.
    char line[32 * 3 + 3];
    size_t used = 0;
    // Prints the whole payload area whatever the size field says, since a rejected frame may carry
    // a size beyond the buffer.
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if(i != 0 && i % 32 == 0) {
            line[used++] = '\r';
            line[used++] = '\n';
            mivo_log_tx(reinterpret_cast<const uint8_t*>(line), used);
            used = 0;
        }
        // A full row takes 96 characters; the other three bytes of `line` hold the line break and
        // the terminator.
        std::snprintf(line + used, sizeof(line) - used, "%02X ",
                      static_cast<unsigned>(frame->data[i]));
        used += 3;
    }
    // The loop flushes only before a new row, so the last 27 bytes (1019 - 31 * 32) are still
    // waiting here.
    mivo_log_tx(reinterpret_cast<const uint8_t*>(line), used);
    const uint16_t check = frame->check;
    n = std::snprintf(text, sizeof(text), "\r\ncheck: 0x%04X", static_cast<unsigned>(check));
    mivo_log_tx(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
}
