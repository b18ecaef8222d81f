/**
 * @file intercom_frame.h
 * The wire frame of the link and its CRC-16 (polynomial 0x0007, initial 0,
 * not reflected, no final XOR).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024U
#define INTERCOM_FRAME_DATA_SIZE 1019U
#define INTERCOM_FRAME_HEADER_SIZE 3U

/** Exactly 1024 bytes, little-endian, no marker. */
typedef struct __attribute__((packed)) {
    uint8_t channel;
    uint16_t data_size; /**< used payload bytes, 0..1019 */
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check; /**< CRC-16 over channel, size and the used payload */
} IntercomFrame;

uint16_t intercom_crc16(const uint8_t* data, size_t size);
/** Continues a CRC over more bytes. */
uint16_t intercom_crc16_update(uint16_t crc, const uint8_t* data, size_t size);

/** Sets `check` from channel, size and payload. Halts on a size above 1019. */
void intercom_frame_seal(IntercomFrame* frame);

/** The size is checked first, so the CRC never reads past the frame. */
bool intercom_frame_is_valid(const IntercomFrame* frame);

/** Writes the frame to the log outputs as raw text (no log header). */
void intercom_dump_frame(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes on the wire");
#endif
