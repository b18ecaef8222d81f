/*
 * Decompresses a heatshrink stream piece by piece, with all progress kept in the decoder struct.
 * Sink copies compressed bytes into the input buffer; poll runs a state machine that pulls bit
 * fields from it and writes each decoded byte both to the caller's buffer and to a circular window
 * that later back-references read. Poll can stop for lack of input or of output room and resume at
 * the same point on the next call. After alloc, callers alternate sink and poll, then ask finish
 * whether the buffered input still holds work; reset prepares for another stream.
 */
#include "heatshrink_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

// Names the field poll handles next. A literal goes Tag, Literal, Tag; a back-reference goes Tag,
// Index, Count, Copy, Tag.
enum class State : uint8_t {
    Tag,
    Literal,
    Index,
    Count,
    Copy,
};

} // namespace

struct heatshrink_decoder {
    uint16_t input_capacity;
    uint16_t input_size;  // bytes held in input
    uint16_t input_index; // next byte to read
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    State state;
    // A byte is added only while fewer than the requested 15 bits or less are held, so the count
    // peaks at 14 + 8 = 22, within the 32-bit buffer.
    uint8_t bit_count; // valid bits in bit_buffer (low end)
    uint32_t bit_buffer;
    uint16_t copy_index; // distance - 1 of the pending copy
    uint32_t copy_left;  // bytes still to copy
    uint32_t head;       // bytes produced since reset
    uint8_t* input;
    uint8_t* window;
};

namespace {

size_t window_size(const heatshrink_decoder* hsd) {
    return size_t{1} << hsd->window_sz2;
}

// Takes count bits (at most 15) once all of them are available. Returns false,
// keeping what it gathered, when the input runs out first.
bool take_bits(heatshrink_decoder* hsd, uint8_t count, uint32_t* value) {
    while(hsd->bit_count < count) {
        if(hsd->input_index >= hsd->input_size)
            return false;
        // With no bits held and an input byte of 0xB5, taking one bit yields 1 and leaves 7 bits,
        // 0x35. Taking 8 bits next loads another byte first, for 15 held bits.
        hsd->bit_buffer = (hsd->bit_buffer << 8) | hsd->input[hsd->input_index++];
        hsd->bit_count += 8;
    }
    hsd->bit_count -= count;
    *value = (hsd->bit_buffer >> hsd->bit_count) & ((1u << count) - 1u);
    hsd->bit_buffer &= (1u << hsd->bit_count) - 1u;
    return true;
}

void emit(heatshrink_decoder* hsd, uint8_t byte, uint8_t* out, size_t* produced) {
    // The window size is a power of two, so the mask gives the slot: in a 256-byte window, head
    // 300 maps to 44. This stays right when head wraps at 2^32. The caller must already have
    // checked that out has room.
    hsd->window[hsd->head & (window_size(hsd) - 1)] = byte;
    hsd->head++;
    out[(*produced)++] = byte;
}

} // namespace

extern "C" heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size,
                                                        uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(window_sz2 < HEATSHRINK_MIN_WINDOW_BITS || window_sz2 > HEATSHRINK_MAX_WINDOW_BITS ||
       lookahead_sz2 < HEATSHRINK_MIN_LOOKAHEAD_BITS || lookahead_sz2 >= window_sz2 ||
       input_buffer_size == 0) {
        return nullptr;
    }
    auto* hsd = static_cast<heatshrink_decoder*>(std::calloc(1, sizeof(heatshrink_decoder)));
    hsd->input_capacity = input_buffer_size;
    // window_size reads this field, so it has to be set before the window is allocated and before
    // reset clears it.
    hsd->window_sz2 = window_sz2;
    hsd->lookahead_sz2 = lookahead_sz2;
    hsd->input = static_cast<uint8_t*>(std::calloc(input_buffer_size, 1));
    hsd->window = static_cast<uint8_t*>(std::calloc(window_size(hsd), 1));
    heatshrink_decoder_reset(hsd);
    return hsd;
}

extern "C" void heatshrink_decoder_free(heatshrink_decoder* hsd) {
    if(hsd == nullptr)
        return;
    std::free(hsd->input);
    std::free(hsd->window);
    std::free(hsd);
}

extern "C" void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
    hsd->input_size = 0;
    hsd->input_index = 0;
    hsd->state = State::Tag;
    hsd->bit_count = 0;
    hsd->bit_buffer = 0;
    hsd->copy_index = 0;
    hsd->copy_left = 0;
    hsd->head = 0;
    std::memset(hsd->window, 0, window_size(hsd));
}

extern "C" HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf,
                                                size_t size, size_t* input_size) {
    if(hsd == nullptr || in_buf == nullptr || input_size == nullptr)
        return HSDR_SINK_ERROR_NULL;
    // Drop what was consumed so the free space is at the end.
    if(hsd->input_index > 0) {
        // The two ranges can overlap, hence memmove. With capacity 16, size 10 and index 6, the 4
        // unread bytes move to the front and 12 become free.
        std::memmove(hsd->input, hsd->input + hsd->input_index, hsd->input_size - hsd->input_index);
        hsd->input_size = static_cast<uint16_t>(hsd->input_size - hsd->input_index);
        hsd->input_index = 0;
    }
    size_t room = hsd->input_capacity - hsd->input_size;
    if(room == 0) {
        *input_size = 0;
        return HSDR_SINK_FULL;
    }
    // Taking only part of the data still returns OK, so the caller must offer the rest again from
    // in_buf + *input_size.
    size_t take = size < room ? size : room;
    std::memcpy(hsd->input + hsd->input_size, in_buf, take);
    hsd->input_size = static_cast<uint16_t>(hsd->input_size + take);
    *input_size = take;
    return HSDR_SINK_OK;
}

extern "C" HSD_poll_res heatshrink_decoder_poll(heatshrink_decoder* hsd, uint8_t* out_buf,
                                                size_t out_buf_size, size_t* output_size) {
    if(hsd == nullptr || out_buf == nullptr || output_size == nullptr)
        return HSDR_POLL_ERROR_NULL;
    size_t produced = 0;
    uint32_t value = 0;
    for(;;) {
        // Checked before every step, so a buffer filled exactly to its end returns MORE even when
        // no input is left, as does one of size 0.
        if(produced == out_buf_size) {
            *output_size = produced;
            return HSDR_POLL_MORE;
        }
        switch(hsd->state) {
            case State::Tag:
                // A failed take changes neither the state nor the gathered bits, so the next poll
                // retries the same field.
                if(!take_bits(hsd, 1, &value))
                    goto empty;
                hsd->state = value ? State::Literal : State::Index;
                break;
            case State::Literal:
                if(!take_bits(hsd, 8, &value))
                    goto empty;
                emit(hsd, static_cast<uint8_t>(value), out_buf, &produced);
                hsd->state = State::Tag;
                break;
            case State::Index:
                if(!take_bits(hsd, hsd->window_sz2, &value))
                    goto empty;
                hsd->copy_index = static_cast<uint16_t>(value);
                hsd->state = State::Count;
                break;
            case State::Count:
                if(!take_bits(hsd, hsd->lookahead_sz2, &value))
                    goto empty;
                hsd->copy_left = value + 1;
                hsd->state = State::Copy;
                break;
            case State::Copy: {
                // Copying byte by byte lets a reference read what it has just written: distance 1
                // with count 5 repeats the last byte five times. Early in a stream head -
                // copy_index - 1 wraps below zero, and the mask still turns it into a valid slot.
                const size_t mask = window_size(hsd) - 1;
                while(hsd->copy_left > 0 && produced < out_buf_size) {
                    // Before the first window's worth of output the window
                    // still holds its initial zeros, which is what a
                    // reference that far back must read.
                    uint8_t byte = hsd->window[(hsd->head - hsd->copy_index - 1) & mask];
                    emit(hsd, byte, out_buf, &produced);
                    hsd->copy_left--;
                }
                // If the output filled up first, the state stays Copy and the next poll continues
                // with the remaining copy_left bytes.
                if(hsd->copy_left == 0)
                    hsd->state = State::Tag;
                break;
            }
            default:
                return HSDR_POLL_ERROR_UNKNOWN;
        }
    }
empty:
    *output_size = produced;
    return HSDR_POLL_EMPTY;
}

extern "C" HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd) {
    if(hsd == nullptr)
        return HSDR_FINISH_ERROR_NULL;
    // Output is pending while a copy is unfinished or whole tokens remain.
    if(hsd->state == State::Copy)
        return HSDR_FINISH_MORE;
    size_t bits = static_cast<size_t>(hsd->input_size - hsd->input_index) * 8 + hsd->bit_count;
    size_t needed = 0;
    switch(hsd->state) {
        case State::Tag: {
            // The shortest whole token: a literal or a back-reference.
            size_t reference = 1u + hsd->window_sz2 + hsd->lookahead_sz2;
            // With 8 window and 4 look-ahead bits a reference takes 13 bits, so the literal's 9 is
            // the minimum; with 4 and 3 it takes 8, which wins.
            needed = reference < 9 ? reference : 9;
            break;
        }
        case State::Literal:
            needed = 8;
            break;
        case State::Index:
            needed = hsd->window_sz2;
            break;
        case State::Count:
            needed = hsd->lookahead_sz2;
            break;
        default:
            break;
    }
    // Fewer bits than the next step needs cannot advance the decoder, so such a tail is treated as
    // padding and gives DONE.
    return bits >= needed ? HSDR_FINISH_MORE : HSDR_FINISH_DONE;
}
