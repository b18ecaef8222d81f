/**
 * @file compress.h
 * Forward-only decompressing reader over a heatshrink byte source, and the
 * RLE encoder of display frames.
 *
 * RLE format over blocks of B bytes (B chosen by the caller), no header and
 * no terminator:
 * - control 0x00..0x7F, then one block: that block repeated control times;
 * - control 0x80..0xFF, then (control - 0x80) blocks copied as they are.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/** Reads up to size bytes of compressed input; 0 means the source is exhausted. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

/** Halts for an unknown type, a null config or sizes the decoder cannot use. */
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config,
                                                     CompressIoCallback read_cb, void* context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

/** Fills buffer with exactly size decompressed bytes; false on a decoding
 *  error or when the data ends first. */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size);

/** Skips forward to position (a position behind the current one halts). */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);

/** Decompressed bytes delivered so far. */
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);

/** Back to the start of the data; the caller rewinds the compressed source. */
bool compress_stream_decoder_rewind(CompressStreamDecoder* decoder);

/** Encodes the whole blocks of source; false (and 0) when destination is too
 *  small. Destination must be larger than source. */
bool rle_compress(const uint8_t* source, size_t source_size, uint8_t* destination,
                  size_t destination_size, size_t block_size, size_t* encoded_size);

#ifdef __cplusplus
}
#endif
