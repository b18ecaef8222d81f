/*
 * Sends one file over a serial link, driven by the answers of the peer. Received bytes run through
 * a byte-by-byte parser; once a packet has been checked, an acknowledgement moves the transfer to
 * its next step and one new packet goes out. The sequence counter, the negotiated limits and the
 * half-received packet live in the session, so a reset must come before another start. The caller
 * starts the session, then feeds received bytes until it is no longer active or a byte is refused.
 * File reading and sending go through the two callbacks given at allocation.
 */
#include "kermit.h"

#include <stdlib.h>
#include <string.h>

#include "core/core.h"

#define TAG "Kermit"

namespace {

// Shifts a small number into printable ASCII: 0 becomes a space and 94 becomes '~' (126). Larger
// values leave the printable range, so longer counts are split into base-95 digits first.
constexpr uint8_t tochar(uint32_t x) {
    return static_cast<uint8_t>(x + 32);
}
// Undoes tochar modulo 256. A byte below 32 wraps to a large value: 13 gives 237, which the length
// check in kermit_feed_byte then refuses.
constexpr uint8_t unchar(uint8_t c) {
    return static_cast<uint8_t>(c - 32);
}
// Flips bit 6, which makes a control byte printable and is its own inverse: 0x0D becomes 0x4D
// ('M') and 0x7F becomes 0x3F ('?').
constexpr uint8_t ctl(uint8_t x) {
    return static_cast<uint8_t>(x ^ 64);
}

// Both the parameters sent by kermit_start and the data of the peer's answer must have exactly
// this size.
constexpr size_t init_data_size = 13;
// A normal packet's LEN covers sequence, type and check besides the data.
constexpr uint32_t normal_overhead = 3;
// The file header is a normal packet: a peer that cannot take it is refused.
constexpr uint32_t min_max_packet_length = sizeof(KERMIT_FILE_NAME) - 1 + normal_overhead;

// For an outgoing packet this holds the whole frame from SOH to CR; for a received one just the
// data field, with the header fields kept in kermit_rx_t.
struct kermit_packet_t {
    uint8_t* data;
    size_t sz;
};

// `len` counts down the data bytes still to come while `filled` counts up as the write index.
// `seq` and `checksum` hold decoded values, `type` the raw byte.
struct kermit_rx_t {
    kermit_packet_t* contents;
    size_t filled;
    uint8_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint32_t len;
    uint16_t checksum;
};

kermit_packet_t* kermit_packet_alloc(size_t size) {
    auto* packet = static_cast<kermit_packet_t*>(malloc(sizeof(kermit_packet_t)));
    // The allocator halts on a zero-size request.
    packet->data = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    packet->sz = size;
    return packet;
}

void kermit_packet_free(kermit_packet_t* packet) {
    if(packet == nullptr)
        return;
    free(packet->data);
    free(packet);
}

} // namespace

struct kermit_t {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    kermit_io_t io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
};

// Folds the top two bits of the low byte into the lower six, so they still affect the result. For
// a sum of 197 the fold adds 3, 200 & 0x3F is 8, and the byte returned is 40, already in printable
// form.
uint8_t kermit_checksum(const uint8_t* data, size_t size) {
    uint32_t s = 0;
    for(size_t i = 0; i < size; i++)
        s += data[i];
    return tochar((s + ((s & 0xC0) >> 6)) & 0x3F);
}

// For the default of 9024 this gives 4511: fully quoted that is 9022 bytes, 9023 with the check. A
// limit below 3 gives 0, which kermit_parse_session_params refuses.
size_t kermit_data_chunk_size(uint32_t max_ext_packet_length) {
    // The extended length counts the check byte too: (encoded + 1) must not
    // exceed the peer's maximum, and every byte may be quoted.
    return max_ext_packet_length == 0 ? 0 : (max_ext_packet_length - 1) / 2;
}

namespace {

// Builds SOH, length, sequence, type, data, check and CR, hence the 6 extra bytes. The length
// field counts from the sequence to the check: the 10-character file name gives 13. Creating a
// packet uses up a sequence number, so the counter already points past the packet in flight.
kermit_packet_t* kermit_create_packet(kermit_t* kermit, uint8_t type, const uint8_t* data,
                                      size_t size) {
    kermit_packet_t* packet = kermit_packet_alloc(size + 6);
    uint8_t* p = packet->data;
    p[0] = KERMIT_SOH;
    p[1] = tochar(static_cast<uint32_t>(size) + normal_overhead);
    p[2] = tochar(kermit->seq_counter);
    p[3] = type;
    if(size > 0)
        memcpy(p + 4, data, size);
    p[4 + size] = kermit_checksum(p + 1, 3 + size);
    p[5 + size] = KERMIT_CR;
    kermit->seq_counter = static_cast<uint8_t>((kermit->seq_counter + 1) % 64);
    return packet;
}

// A zero in the normal length field marks the long form; the real length follows as two base-95
// digits. For 9022 encoded bytes the length is 9023, which is 94 * 95 + 93.
kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, uint8_t type, const uint8_t* data,
                                          size_t size) {
    kermit_packet_t* packet = kermit_packet_alloc(size + 9);
    uint8_t* p = packet->data;
    p[0] = KERMIT_SOH;
    p[1] = tochar(0);
    p[2] = tochar(kermit->seq_counter);
    p[3] = type;
    p[4] = tochar(static_cast<uint32_t>((size + 1) / 95));
    p[5] = tochar(static_cast<uint32_t>((size + 1) % 95));
    // The header has a check of its own over the five bytes before it. It must be stored before
    // the final check is computed, as that one covers it too.
    p[6] = kermit_checksum(p + 1, 5);
    if(size > 0)
        memcpy(p + 7, data, size);
    p[7 + size] = kermit_checksum(p + 1, 6 + size);
    p[8 + size] = KERMIT_CR;
    kermit->seq_counter = static_cast<uint8_t>((kermit->seq_counter + 1) % 64);
    return packet;
}

// Takes ownership of the packet and frees it whether or not it went out, so the comparison with
// its size has to come first. A partial send counts as failure.
bool kermit_tx_and_release_packet(kermit_t* kermit, kermit_packet_t* packet) {
    const size_t sent = kermit->io.comms_send(kermit->io_context, packet->data, packet->sz);
    const bool whole = sent == packet->sz;
    kermit_packet_free(packet);
    return whole;
}

kermit_packet_t* kermit_encode_file_header_packet(kermit_t* kermit) {
    return kermit_create_packet(kermit, KERMIT_PACKET_TYPE_FILE,
                                reinterpret_cast<const uint8_t*>(KERMIT_FILE_NAME),
                                sizeof(KERMIT_FILE_NAME) - 1);
}

// Reads one chunk and quotes it into a long packet. A short read just makes a shorter packet; a
// read of zero bytes sends the EOF packet and moves the state on, so the next acknowledgement
// leads to the break.
kermit_packet_t* kermit_encode_file_data_packet(kermit_t* kermit) {
    mivo_assert(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
    const size_t chunk = kermit_data_chunk_size(kermit->max_ext_packet_length);
    mivo_assert(chunk >= 1);
    auto* raw = static_cast<uint8_t*>(malloc(chunk));
    const size_t got = kermit->io.src_file_read(kermit->io_context, raw, chunk);
    kermit_packet_t* packet = nullptr;
    if(got == 0) {
        MIVO_LOG_I(TAG, "EOF packet");
        packet = kermit_create_packet(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    } else {
        // Each byte grows to two at worst, so twice the read size is enough.
        auto* encoded = static_cast<uint8_t*>(malloc(got * 2));
        size_t n = 0;
        for(size_t i = 0; i < got; i++) {
            const uint8_t byte = raw[i];
            // Matches 0x00-0x1F, 0x80-0x9F and 0x7F. So 0x0D goes out as '#' 'M', and 0x8D as '#'
            // 0xCD, keeping its top bit.
            if((byte & 0x60) == 0 || byte == 0x7F) {
                encoded[n++] = KERMIT_QCTL;
                encoded[n++] = ctl(byte);
            } else if(byte == KERMIT_QCTL) {
                encoded[n++] = KERMIT_QCTL;
                encoded[n++] = KERMIT_QCTL;
            } else {
                encoded[n++] = byte;
            }
        }
        packet = kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, n);
        free(encoded);
    }
    free(raw);
    return packet;
}

// Takes the limits from the data of the answer to Send-Init. They are stored after both have
// passed, so a refusal leaves the old ones in place. The normal limit also bounds the packets
// accepted from the peer from then on.
bool kermit_parse_session_params(kermit_t* kermit, const kermit_packet_t* packet) {
    if(packet->sz != init_data_size) {
        MIVO_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(packet->sz));
        return false;
    }
    const uint32_t maxl = unchar(packet->data[0]);
    const uint32_t maxlx = unchar(packet->data[11]) * 95U + unchar(packet->data[12]);
    MIVO_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", static_cast<long>(maxl),
               static_cast<long>(maxlx));
    // A peer that cannot take the file header, or a data packet of one
    // quoted byte and its check, cannot be served.
    if(maxl < min_max_packet_length || kermit_data_chunk_size(maxlx) < 1) {
        MIVO_LOG_E(TAG, "Peer limits too small: %ld, %ld", static_cast<long>(maxl),
                   static_cast<long>(maxlx));
        return false;
    }
    kermit->max_packet_length = maxl;
    kermit->max_ext_packet_length = maxlx;
    return true;
}

bool kermit_process_packet(kermit_t* kermit) {
    kermit_rx_t& rx = kermit->rx;
    const kermit_packet_t* packet = rx.contents;
    {
        // The parser kept decoded fields, so length and sequence are encoded again to get the sum
        // over the bytes as they came.
        uint32_t s =
            tochar(static_cast<uint32_t>(packet->sz) + normal_overhead) + tochar(rx.seq) + rx.type;
        for(size_t i = 0; i < packet->sz; i++)
            s += packet->data[i];
        const uint8_t check = tochar((s + ((s & 0xC0) >> 6)) & 0x3F);
        if(unchar(check) != rx.checksum) {
            MIVO_LOG_E(TAG, "Invalid checksum");
            return false;
        }
    }
    // The counter was advanced when the packet was built, so the answer must carry the number
    // before it: 0 while the counter is 1, 63 once it has wrapped to 0.
    if((rx.seq + 1) % 64 != kermit->seq_counter) {
        MIVO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if(rx.type == KERMIT_PACKET_TYPE_NAK) {
        MIVO_LOG_E(TAG, "NAK received");
        return false;
    }
    if(rx.type != KERMIT_PACKET_TYPE_ACK) {
        MIVO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
        return false;
    }
    kermit_packet_t* reply = nullptr;
    switch(kermit->file_transfer_state) {
        case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS:
            // Limits the sender cannot honour end the transfer here: nothing
            // more goes out to such a peer.
            if(!kermit_parse_session_params(kermit, packet))
                return false;
            // The file header goes out in this same step, so its acknowledgement already finds the
            // data state and triggers the first data packet.
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
            reply = kermit_encode_file_header_packet(kermit);
            break;
        case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA:
            // The same state stays in force for as many chunks as the file has; the encoder itself
            // leaves it at the end of the file.
            reply = kermit_encode_file_data_packet(kermit);
            break;
        case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
            reply = kermit_create_packet(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
            break;
        case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
            MIVO_LOG_I(TAG, "File transfer done");
            return true;
        default:
            MIVO_LOG_E(TAG, "Invalid state for ACK packet: %d", kermit->file_transfer_state);
            return false;
    }
    return kermit_tx_and_release_packet(kermit, reply);
}

void rx_release(kermit_rx_t& rx) {
    kermit_packet_free(rx.contents);
    rx.contents = nullptr;
    rx.filled = 0;
}

// Takes one byte and returns false if it is refused. The error state is left through
// kermit_reset_state alone.
bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t& rx = kermit->rx;
    switch(rx.state) {
        case KERMIT_PACKET_STATE_WAIT_MARK:
            // Bytes before the start mark are skipped, so text ahead of a packet does no harm to
            // the parser.
            if(byte == KERMIT_SOH)
                rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
            return true;
        case KERMIT_PACKET_STATE_WAIT_LEN: {
            const uint8_t length = unchar(byte);
            if(length > kermit->max_packet_length) {
                MIVO_LOG_E(TAG, "Invalid packet length: %u > %lu", length,
                           static_cast<unsigned long>(kermit->max_packet_length));
                rx.state = KERMIT_PACKET_STATE_ERROR;
                return false;
            }
            if(rx.contents != nullptr) {
                MIVO_LOG_E(TAG, "Packet already allocated but not processed");
                rx.state = KERMIT_PACKET_STATE_ERROR;
                return false;
            }
            if(length < 3) {
                MIVO_LOG_E(TAG, "Invalid packet length: %u < 3", length);
                rx.state = KERMIT_PACKET_STATE_ERROR;
                return false;
            }
            rx.contents = kermit_packet_alloc(length - 3U);
            rx.filled = 0;
            rx.len = length - 3U;
            rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
            return true;
        }
        case KERMIT_PACKET_STATE_WAIT_SEQ:
            rx.seq = unchar(byte);
            rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
            return true;
        case KERMIT_PACKET_STATE_WAIT_TYPE:
            rx.type = byte;
            // A packet without data must skip the contents state, which would store a byte and
            // count `len` below zero.
            rx.state =
                rx.len == 0 ? KERMIT_PACKET_STATE_WAIT_CHECKSUM : KERMIT_PACKET_STATE_WAIT_CONTENTS;
            return true;
        case KERMIT_PACKET_STATE_WAIT_CONTENTS:
            rx.contents->data[rx.filled++] = byte;
            rx.len--;
            if(rx.len == 0) {
                rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
            } else if(byte == KERMIT_CR) {
                rx.state = KERMIT_PACKET_STATE_ERROR;
            }
            return true;
        case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
            rx.checksum = unchar(byte);
            rx.state = KERMIT_PACKET_STATE_WAIT_END;
            return true;
        case KERMIT_PACKET_STATE_WAIT_END: {
            if(byte != KERMIT_CR) {
                MIVO_LOG_E(TAG, "Invalid end of packet");
                rx.state = KERMIT_PACKET_STATE_ERROR;
                return false;
            }
            // The packet is released after processing, which still reads its data. The parser
            // returns to waiting for a mark even when processing failed.
            const bool result = kermit_process_packet(kermit);
            rx_release(rx);
            rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
            return result;
        }
        case KERMIT_PACKET_STATE_ERROR:
        default:
            MIVO_LOG_E(TAG, "Error state");
            MIVO_LOG_E(TAG, "Invalid state: %d", rx.state);
            return false;
    }
}

} // namespace

// Copies the callback table, so `io` may go away after the call; `context` is kept as a pointer.
// The memory must start zeroed because the reset frees the received packet, if there is one.
kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    mivo_check(io != nullptr && io->src_file_read != nullptr && io->comms_send != nullptr);
    auto* kermit = static_cast<kermit_t*>(calloc(1, sizeof(kermit_t)));
    kermit->io = *io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

// The reset frees a packet that was still being received.
void kermit_free(kermit_t* kermit) {
    if(kermit == nullptr)
        return;
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_DEFAULT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH;
    // Must come before the receive state is overwritten, or the pointer to a half-received packet
    // is lost.
    rx_release(kermit->rx);
    kermit->rx = kermit_rx_t{};
    // Needed because a zeroed state equals KERMIT_PACKET_STATE_ERROR.
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

// Needs a freshly reset session. The peer's answer is then read in the parameter state set here.
bool kermit_start(kermit_t* kermit, uint8_t timeout_s) {
    mivo_assert(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    // Offers the limits in force, a one-byte check, no eighth-bit quoting and long packets. The
    // default of 9024 goes out as the digits 94 and 94, both '~'.
    const uint8_t init[init_data_size] = {
        tochar(kermit->max_packet_length),
        tochar(timeout_s),
        tochar(0),
        ctl(0),
        tochar(KERMIT_CR),
        KERMIT_QCTL,
        'N',
        '1',
        tochar(0),
        tochar(2),
        tochar(0),
        tochar(kermit->max_ext_packet_length / 95),
        tochar(kermit->max_ext_packet_length % 95),
    };
    return kermit_tx_and_release_packet(
        kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof(init)));
}

// Also true before the start and after an error, so a failed transfer has to be noticed by the
// false from the feeding call.
bool kermit_is_active(const kermit_t* kermit) {
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

// A refused byte is not counted in `used`, while the final CR is: if the transfer ends at index 5,
// `used` is 6. Activity is tested after a byte is taken, so callers test kermit_is_active before
// feeding a finished session.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t size, size_t* used) {
    size_t i = 0;
    bool ok = true;
    while(i < size) {
        if(!kermit_feed_byte(kermit, data[i])) {
            ok = false;
            break;
        }
        i++;
        // What follows the last acknowledgement is the bootloader's again.
        if(!kermit_is_active(kermit))
            break;
    }
    if(used != nullptr)
        *used = i;
    return ok;
}

// Returns the default of 9024 until the answer to Send-Init has been accepted.
uint32_t kermit_get_max_ext_packet_length(const kermit_t* kermit) {
    return kermit->max_ext_packet_length;
}
