/*
 * Decompresses a heatshrink stream in forward order and, independently of that, encodes blocks
 * with RLE. On the decoding side, compressed bytes go from the read callback into decode_buffer,
 * then into the heatshrink decoder, and come out in the caller's buffer. Seeking is reading with
 * the output thrown away, and a rewind clears the state so that reading can start over. The
 * encoder walks the source once and picks, packet by packet, a repeated block or a literal
 * stretch.
 */
#include "toolbox/compress.h"

#include "core/check.h"
#include "heatshrink/heatshrink_decoder.h"

#include <cstdlib>
#include <cstring>

struct CompressStreamDecoder {
    heatshrink_decoder* decoder;
    size_t stream_position;
    size_t decode_buffer_size;
    // Count of compressed bytes waiting at the front of decode_buffer; new input is appended after
    // them.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
    // Set by a zero or negative callback result; read_cb is then not called again until a rewind.
    bool source_exhausted;
};

extern "C" CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type,
                                                                const void* config,
                                                                CompressIoCallback read_cb,
                                                                void* context) {
    mivo_check(type == CompressTypeHeatshrink);
    mivo_check(config != nullptr);
    mivo_check(read_cb != nullptr);
    const auto* hs = static_cast<const CompressConfigHeatshrink*>(config);
    mivo_check(hs->input_buffer_sz > 0);
    auto* d = static_cast<CompressStreamDecoder*>(std::calloc(1, sizeof(CompressStreamDecoder)));
    // One size serves both the decoder's own input buffer and decode_buffer. The config is used
    // only during this call and need not outlive it.
    d->decoder = heatshrink_decoder_alloc(hs->input_buffer_sz, static_cast<uint8_t>(hs->window_sz2),
                                          static_cast<uint8_t>(hs->lookahead_sz2));
    // Archive headers are checked before this call; sizes the format cannot
    // have here are a caller's error.
    mivo_check(d->decoder != nullptr);
    d->decode_buffer_size = hs->input_buffer_sz;
    d->decode_buffer = static_cast<uint8_t*>(std::calloc(d->decode_buffer_size, 1));
    d->read_cb = read_cb;
    d->read_context = context;
    return d;
}

extern "C" void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    mivo_check(decoder != nullptr);
    heatshrink_decoder_free(decoder->decoder);
    std::free(decoder->decode_buffer);
    std::free(decoder);
}

extern "C" bool compress_stream_decoder_read(CompressStreamDecoder* d, uint8_t* buffer,
                                             size_t size) {
    mivo_check(d != nullptr);
    mivo_check(buffer != nullptr);
    size_t produced = 0;
    while(produced < size) {
        size_t got = 0;
        // Polling comes before feeding, so output still held in the decoder from an earlier call
        // is delivered first. HSDR_POLL_MORE means the output space ran out, not that input is
        // missing.
        HSD_poll_res poll =
            heatshrink_decoder_poll(d->decoder, buffer + produced, size - produced, &got);
        if(poll < 0)
            return false;
        produced += got;
        if(poll == HSDR_POLL_MORE)
            continue;
        if(produced == size)
            break;

        // The decoder needs input.
        if(!d->source_exhausted && d->decode_buffer_position < d->decode_buffer_size) {
            int32_t read = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                      d->decode_buffer_size - d->decode_buffer_position);
            if(read <= 0) {
                d->source_exhausted = true;
            } else {
                d->decode_buffer_position += static_cast<size_t>(read);
            }
        }
        if(d->decode_buffer_position == 0) {
            // Nothing left to decode: the data ended before size bytes.
            if(d->source_exhausted)
                return false;
            continue;
        }
        size_t sunk = 0;
        if(heatshrink_decoder_sink(d->decoder, d->decode_buffer, d->decode_buffer_position, &sunk) <
           0) {
            return false;
        }
        // The decoder may accept less than it was offered: if it takes 20 of 64 bytes, the other
        // 44 move to the front and are offered again after the next poll.
        std::memmove(d->decode_buffer, d->decode_buffer + sunk, d->decode_buffer_position - sunk);
        d->decode_buffer_position -= sunk;
    }
    d->stream_position += size;
    return true;
}

extern "C" bool compress_stream_decoder_seek(CompressStreamDecoder* d, size_t position) {
    mivo_check(d != nullptr);
    mivo_check(position >= d->stream_position);
    if(position == d->stream_position)
        return true;
    // Skipped data must still be decoded, since later output can refer back to it. Going from 0 to
    // 1200 with a 512-byte buffer takes steps of 512, 512 and 176.
    auto* scratch = static_cast<uint8_t*>(std::malloc(d->decode_buffer_size));
    bool ok = true;
    while(ok && d->stream_position < position) {
        size_t step = position - d->stream_position;
        if(step > d->decode_buffer_size)
            step = d->decode_buffer_size;
        ok = compress_stream_decoder_read(d, scratch, step);
    }
    std::free(scratch);
    return ok;
}

extern "C" size_t compress_stream_decoder_tell(CompressStreamDecoder* d) {
    mivo_check(d != nullptr);
    return d->stream_position;
}

extern "C" bool compress_stream_decoder_rewind(CompressStreamDecoder* d) {
    mivo_check(d != nullptr);
    // The decoder state and the buffered input both belong to the old position, so both are
    // dropped. Clearing source_exhausted lets the next read call read_cb again, by which time the
    // source must be back at its start.
    heatshrink_decoder_reset(d->decoder);
    d->stream_position = 0;
    d->decode_buffer_position = 0;
    d->source_exhausted = false;
    return true;
}

namespace {

constexpr size_t rle_max_count = 127;

bool blocks_equal(const uint8_t* a, const uint8_t* b, size_t block_size) {
    return std::memcmp(a, b, block_size) == 0;
}

// Blocks from index equal to it, itself included, at most 127.
size_t run_length(const uint8_t* src, size_t blocks, size_t index, size_t block_size) {
    // Compares against the first block of the run. The cap keeps the control byte below 0x80,
    // where literals begin: 300 equal blocks become packets of 127, 127 and 46.
    size_t run = 1;
    while(run < rle_max_count && index + run < blocks &&
          blocks_equal(src + index * block_size, src + (index + run) * block_size, block_size)) {
        run++;
    }
    return run;
}

// Blocks of a literal starting at index: up to four equal blocks in a row stay
// inside, and it ends before a run of five or more.
size_t literal_length(const uint8_t* src, size_t blocks, size_t index, size_t block_size) {
    size_t count = 0;
    // Equal neighbours whose place is still undecided. For one-byte blocks 1 2 2 2 3, count goes
    // 1, 4, 5 as each difference or the end settles them; a fourth equal pair leaves them out for
    // a run packet.
    size_t pending = 0;
    for(size_t i = index; i < blocks; i++) {
        if(i + 1 == blocks) {
            count += pending + 1;
            break;
        }
        if(!blocks_equal(src + i * block_size, src + (i + 1) * block_size, block_size)) {
            count += pending + 1;
            pending = 0;
            if(count > rle_max_count - 1)
                break;
        } else {
            pending++;
            if(pending > 3)
                break;
        }
    }
    // The pending pairs were added whole; a literal never exceeds 127 blocks.
    return count > rle_max_count ? rle_max_count : count;
}

} // namespace

extern "C" bool rle_compress(const uint8_t* source, size_t source_size, uint8_t* destination,
                             size_t destination_size, size_t block_size, size_t* encoded_size) {
    mivo_assert(source != nullptr && destination != nullptr && encoded_size != nullptr);
    mivo_assert(destination_size > source_size);
    mivo_assert(block_size > 0);
    const size_t blocks = source_size / block_size;
    size_t in = 0;
    size_t out = 0;
    while(in < blocks) {
        // With one-byte blocks, 5 5 5 7 8 encodes as 03 05 82 07 08: a run of three, then a
        // literal of two.
        size_t run = run_length(source, blocks, in, block_size);
        size_t count;
        size_t packet;
        uint8_t control;
        if(run >= 3) {
            count = run;
            packet = 1 + block_size;
            control = static_cast<uint8_t>(run);
        } else {
            count = literal_length(source, blocks, in, block_size);
            packet = 1 + count * block_size;
            control = static_cast<uint8_t>(0x80 + count);
        }
        // A packet that would fill the destination to its last byte is refused too. Earlier
        // packets remain in the buffer although the reported size is 0.
        if(out + packet >= destination_size) {
            *encoded_size = 0;
            return false;
        }
        destination[out++] = control;
        std::memcpy(destination + out, source + in * block_size,
                    (run >= 3 ? 1 : count) * block_size);
        out += packet - 1;
        in += count;
    }
    *encoded_size = out;
    return true;
}
