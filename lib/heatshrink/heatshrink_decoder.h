/**
 * @file heatshrink_decoder.h
 * Streaming decoder of heatshrink data (LZSS with a 2^window_sz2 byte window).
 *
 * Bitstream, most significant bit first, no header and no terminator:
 * - tag 1, then 8 bits: one literal byte;
 * - tag 0, then window_sz2 bits of (distance - 1) and lookahead_sz2 bits of
 *   (count - 1): copy count bytes starting distance bytes back. The window
 *   starts zero-filled, and a copy may overlap the bytes it produces.
 *
 * Feed compressed bytes with sink, take decompressed bytes with poll.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

typedef enum {
    HSDR_SINK_OK,   /**< data sunk, ready to poll */
    HSDR_SINK_FULL, /**< input buffer full; poll first */
    HSDR_SINK_ERROR_NULL = -1,
} HSD_sink_res;

typedef enum {
    HSDR_POLL_EMPTY, /**< input exhausted */
    HSDR_POLL_MORE,  /**< output buffer full; more output pending */
    HSDR_POLL_ERROR_NULL = -1,
    HSDR_POLL_ERROR_UNKNOWN = -2,
} HSD_poll_res;

typedef enum {
    HSDR_FINISH_DONE, /**< every buffered input was decoded */
    HSDR_FINISH_MORE, /**< output remains: poll again */
    HSDR_FINISH_ERROR_NULL = -1,
} HSD_finish_res;

typedef struct heatshrink_decoder heatshrink_decoder;

/** Returns NULL for sizes outside the format's limits
 *  (window 4..15 bits, look-ahead 3 bits to window - 1, input buffer > 0). */
heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2,
                                             uint8_t lookahead_sz2);
void heatshrink_decoder_free(heatshrink_decoder* hsd);
/** Back to the start of a stream: empty input, zeroed window. */
void heatshrink_decoder_reset(heatshrink_decoder* hsd);

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size,
                                     size_t* input_size);
HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size,
                                     size_t* output_size);
HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd);

#ifdef __cplusplus
}
#endif
