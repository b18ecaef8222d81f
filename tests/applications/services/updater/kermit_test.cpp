// The Kermit sender against a scripted receiver: the bytes it sends, how it
// answers acknowledgements, and how it refuses what it cannot serve.
#include "kermit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a small number printable: 0 becomes a space and 94 becomes '~', the largest value one
// character can carry.
uint8_t tochar(uint32_t x) {
    return static_cast<uint8_t>(x + 32);
}

// Written independently of the sender: the type-1 check from its definition.
uint8_t check(const Bytes& bytes, size_t from, size_t to) {
    uint32_t s = 0;
    for(size_t i = from; i < to; i++)
        s += bytes[i];
    // Bits 6 and 7 of the sum are folded into the low six, so only the sum's low byte matters.
    // Three bytes 0x7E add up to 378 (0x17A): bit 6 adds 1, 379 & 0x3F is 59, and the check is 91,
    // '['.
    return tochar((s + ((s & 0xC0) >> 6)) & 0x3F);
}

Bytes normal_packet(uint8_t seq, char type, const Bytes& data) {
    // The length counts what follows it up to the check: sequence, type, data and the check
    // itself, hence 3 more than the data. An empty packet therefore carries '#', which is 35.
    Bytes p = {0x01, tochar(static_cast<uint32_t>(data.size()) + 3), tochar(seq),
               static_cast<uint8_t>(type)};
    p.insert(p.end(), data.begin(), data.end());
    // The start byte is left out of the sum. The check must be added before the closing 0x0D,
    // which it does not cover.
    p.push_back(check(p, 1, p.size()));
    p.push_back(0x0D);
    return p;
}

Bytes ack(uint8_t seq, const Bytes& data = {}) {
    return normal_packet(seq, 'Y', data);
}

// The receiver's Send-Init parameters: MAXL, long maximum.
Bytes init_params(uint32_t maxl, uint32_t maxlx) {
    // The long maximum travels as two base-95 digits: 9024 is 94 * 95 + 94, so both are '~', and
    // that is the largest value the pair can hold.
    return {tochar(maxl),      tochar(2), tochar(0), 0x40,
            tochar(13),        '#',       'N',       '1',
            tochar(0),         tochar(2), tochar(0), tochar(maxlx / 95),
            tochar(maxlx % 95)};
}

struct Decoded {
    uint8_t seq;
    char type;
    Bytes data; // as sent, still quoted
};

// Splits what the sender wrote into packets, checking every check byte.
std::vector<Decoded> packets(const Bytes& wire) {
    std::vector<Decoded> out;
    size_t i = 0;
    // The wire must hold whole packets, because each step jumps by a full packet length and
    // expects a start byte there.
    while(i < wire.size()) {
        EXPECT_EQ(wire[i], 0x01);
        const uint8_t len = wire[i + 1] - 32;
        Decoded d{static_cast<uint8_t>(wire[i + 2] - 32), static_cast<char>(wire[i + 3]), {}};
        // Length 0 marks an extended packet, whose real length follows the type in two base-95
        // digits with a header check of its own.
        if(len == 0) {
            // The long length counts the data and the final check, so 1 comes off to leave the
            // data alone.
            const size_t n = (wire[i + 4] - 32) * 95U + (wire[i + 5] - 32) - 1;
            EXPECT_EQ(wire[i + 6], check(wire, i + 1, i + 6));
            d.data.assign(wire.begin() + i + 7, wire.begin() + i + 7 + n);
            // The final check runs over the header check too, since it starts again from the
            // length byte.
            EXPECT_EQ(wire[i + 7 + n], check(wire, i + 1, i + 7 + n));
            EXPECT_EQ(wire[i + 8 + n], 0x0D);
            // Seven bytes stand before the data and two after it, the check and 0x0D.
            i += n + 9;
        } else {
            const size_t n = len - 3U;
            d.data.assign(wire.begin() + i + 4, wire.begin() + i + 4 + n);
            EXPECT_EQ(wire[i + 4 + n], check(wire, i + 1, i + 4 + n));
            EXPECT_EQ(wire[i + 5 + n], 0x0D);
            i += n + 6;
        }
        out.push_back(d);
    }
    return out;
}

Bytes unquote(const Bytes& data) {
    Bytes out;
    for(size_t i = 0; i < data.size(); i++) {
        if(data[i] == '#') {
            i++;
            // A doubled '#' is a literal one; anything else after the prefix has bit 6 flipped
            // back, as 0x4D to 0x0D or 0x3F to 0x7F.
            out.push_back(data[i] == '#' ? '#' : data[i] ^ 0x40);
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

class KermitTest : public testing::Test {
  protected:
    void SetUp() override {
        kermit = kermit_alloc(&io, this);
    }
    void TearDown() override {
        kermit_free(kermit);
    }
    static size_t read(void* context, uint8_t* buffer, size_t length) {
        auto* self = static_cast<KermitTest*>(context);
        // The length asked for is kept before it is cut to what the file has left, so a test can
        // see the sender's chunk size.
        self->reads.push_back(length);
        const size_t n = std::min(length, self->file.size() - self->offset);
        if(n > 0)
            std::memcpy(buffer, self->file.data() + self->offset, n);
        // Once the offset reaches the end each further read gives 0, which is how the sender
        // learns of the end of the file. A test that replaces the file must rewind the offset.
        self->offset += n;
        return n;
    }
    static size_t send(void* context, const uint8_t* buffer, size_t length) {
        auto* self = static_cast<KermitTest*>(context);
        self->sent.insert(self->sent.end(), buffer, buffer + length);
        // The bytes are recorded in full even when one fewer is reported.
        return self->short_send ? length - 1 : length;
    }
    bool feed(const Bytes& bytes, size_t* used = nullptr) {
        return kermit_feed_serial_data(kermit, bytes.data(), bytes.size(), used);
    }
    Bytes take() {
        Bytes out;
        // Emptying the record means the next look sees only what was sent since.
        out.swap(sent);
        return out;
    }
    // Runs a whole transfer with a receiver that acknowledges everything.
    std::vector<Decoded> transfer(uint32_t maxlx) {
        EXPECT_TRUE(kermit_start(kermit, 2));
        std::vector<Decoded> all = packets(take());
        EXPECT_TRUE(feed(ack(0, init_params(94, maxlx))));
        // The guard ends a transfer that never finishes, and the check after the loop then reports
        // it. Each acknowledgement must bring exactly one packet, and its sequence number is
        // echoed back.
        for(int guard = 0; guard < 1000 && kermit_is_active(kermit); guard++) {
            std::vector<Decoded> got = packets(take());
            EXPECT_EQ(got.size(), 1U);
            all.insert(all.end(), got.begin(), got.end());
            EXPECT_TRUE(feed(ack(got.back().seq)));
        }
        EXPECT_FALSE(kermit_is_active(kermit));
        return all;
    }

    // The sender is given this table's address, so it lives in the fixture, which outlasts
    // TearDown().
    const kermit_io_t io = {read, send};
    kermit_t* kermit = nullptr;
    Bytes file;
    size_t offset = 0;
    std::vector<size_t> reads;
    Bytes sent;
    bool short_send = false;
};

TEST_F(KermitTest, SendInitAndFileHeaderAreByteExact) {
    ASSERT_TRUE(kermit_start(kermit, 2));
    // The length 0x30 is 16: thirteen parameters and 3. The bytes from it to the last parameter
    // add up to 976, which folds to 19 and gives the check 0x33.
    EXPECT_EQ(take(), (Bytes{0x01, 0x30, 0x20, 0x53, 0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23, 0x4E, 0x31,
                             0x20, 0x22, 0x20, 0x7E, 0x7E, 0x33, 0x0D}));
    ASSERT_TRUE(feed(ack(0, init_params(94, 9024))));
    EXPECT_EQ(take(), (Bytes{0x01, 0x2D, 0x21, 0x46, 0x46, 0x49, 0x52, 0x4D, 0x57, 0x41, 0x2E, 0x52,
                             0x50, 0x53, 0x5E, 0x0D}));
    EXPECT_EQ(kermit_get_max_ext_packet_length(kermit), 9024U);
}

TEST_F(KermitTest, QuotingTable) {
    struct Case {
        uint8_t byte;
        Bytes wire;
    };
    // Control bytes are quoted in both halves, 0x00 to 0x1F and 0x80 to 0x9F, but the upper half
    // is not a mirror of the lower: 0xFF and 0xA3 go plain while 0x7F and 0x23 are quoted.
    const Case cases[] = {
        {0x23, {0x23, 0x23}}, {0x0D, {0x23, 0x4D}}, {0x7F, {0x23, 0x3F}}, {0x80, {0x23, 0xC0}},
        {0xFF, {0xFF}},       {0x00, {0x23, 0x40}}, {0x1F, {0x23, 0x5F}}, {0x9F, {0x23, 0xDF}},
        {0xA3, {0xA3}},       {0x41, {0x41}},       {0x20, {0x20}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        kermit_reset_state(kermit);
        file = {c.byte};
        offset = 0;
        std::vector<Decoded> all = transfer(9024);
        // Must stop the test on failure, because the third packet is indexed next.
        ASSERT_EQ(all.size(), 5U); // S F D Z B
        EXPECT_EQ(all[2].type, 'D');
        EXPECT_EQ(all[2].data, c.wire);
    }
}

TEST_F(KermitTest, WholeTransferOrderAndSequence) {
    file.assign(10000, 0);
    // 7 is odd, so the pattern passes through all 256 byte values before it repeats and meets
    // every quoting rule.
    for(size_t i = 0; i < file.size(); i++)
        file[i] = static_cast<uint8_t>(i * 7);
    std::vector<Decoded> all = transfer(9024);
    std::string types;
    Bytes data;
    for(size_t i = 0; i < all.size(); i++) {
        types.push_back(all[i].type);
        EXPECT_EQ(all[i].seq, i % 64);
        if(all[i].type == 'D') {
            const Bytes piece = unquote(all[i].data);
            data.insert(data.end(), piece.begin(), piece.end());
        }
    }
    EXPECT_EQ(types.front(), 'S');
    EXPECT_EQ(types.substr(types.size() - 2), "ZB");
    EXPECT_EQ(data, file);
}

// Zeros quote to two bytes each: the long length must stay within the
// peer's maximum with the check counted, so 4512 zeros take two packets.
TEST_F(KermitTest, AllZeroChunkStaysWithinPeerMaximum) {
    file.assign(4512, 0);
    std::vector<Decoded> all = transfer(9024);
    size_t total = 0;
    for(const Decoded& d : all) {
        if(d.type != 'D')
            continue;
        EXPECT_LE(d.data.size() + 1, 9024U);
        total += unquote(d.data).size();
    }
    EXPECT_EQ(total, 4512U);
    ASSERT_FALSE(reads.empty());
    // 4511 zeros quote to 9022 bytes, 9023 with the check. One more would make 9025 and pass the
    // peer's 9024.
    EXPECT_EQ(reads.front(), 4511U);
}

TEST_F(KermitTest, EmptyFileSendsEofRightAfterHeader) {
    std::vector<Decoded> all = transfer(9024);
    std::string types;
    for(const Decoded& d : all)
        types.push_back(d.type);
    EXPECT_EQ(types, "SFZB");
}

TEST_F(KermitTest, RefusedAnswers) {
    struct Case {
        const char* name;
        Bytes answer;
    };
    // Two limits are easy to miss. A quoted byte needs 2 and the check 1, so a long maximum of 2
    // cannot carry it. The file header has length 13, ten name bytes and 3, so a MAXL of 12 is too
    // small.
    const Case cases[] = {
        {"nak", normal_packet(0, 'N', {})},
        {"stale sequence", ack(5, init_params(94, 9024))},
        {"short ack",
         [] {
             // The parameter goes before the packet is built, so length and check still agree and
             // only the missing parameter can be refused.
             Bytes params = init_params(94, 9024);
             params.pop_back();
             return ack(0, params);
         }()},
        {"unsupported type", normal_packet(0, 'E', {'x'})},
        {"long maximum below one quoted byte", ack(0, init_params(94, 2))},
        {"long maximum zero", ack(0, init_params(94, 0))},
        {"maxl too small for the header", ack(0, init_params(12, 9024))},
        {"length below 3", Bytes{0x01, tochar(2), tochar(0), 'Y', 0x20, 0x0D}},
        {"extended answer", Bytes{0x01, tochar(0), tochar(0), 'Y', 0x20, 0x24, 0x20, 0x0D}},
        {"bad check",
         [] {
             Bytes p = ack(0, init_params(94, 9024));
             // The check is the last byte but one, in front of 0x0D.
             p[p.size() - 2] ^= 1;
             return p;
         }()},
        {"bad end",
         [] {
             Bytes p = ack(0, init_params(94, 9024));
             p.back() = 'x';
             return p;
         }()},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left a transfer open, so each starts from a reset sender.
        kermit_reset_state(kermit);
        ASSERT_TRUE(kermit_start(kermit, 2));
        // Drops the Send-Init packet, so that the last check sees only what the answer caused.
        take();
        EXPECT_FALSE(feed(c.answer));
        EXPECT_EQ(take(), Bytes{}) << "nothing answers a refused packet";
    }
}

TEST_F(KermitTest, IncompleteSendIsAFailure) {
    short_send = true;
    EXPECT_FALSE(kermit_start(kermit, 2));
}

// The bytes after the acknowledgement of the break packet are not the
// sender's: the caller gets them back, e.g. the installer's verdict.
TEST_F(KermitTest, FeedStopsAfterTheLastAcknowledgement) {
    ASSERT_TRUE(kermit_start(kermit, 2));
    ASSERT_TRUE(feed(ack(0, init_params(94, 9024))));
    ASSERT_TRUE(feed(ack(1))); // F -> Z (empty file)
    ASSERT_TRUE(feed(ack(2))); // Z -> B
    Bytes last = ack(3);
    const std::string verdict = "Upgradation Successful";
    last.insert(last.end(), verdict.begin(), verdict.end());
    size_t used = 0;
    ASSERT_TRUE(feed(last, &used));
    EXPECT_FALSE(kermit_is_active(kermit));
    // An empty acknowledgement is 6 bytes long, so 6 are used and the 22 of the verdict stay with
    // the caller.
    EXPECT_EQ(used, last.size() - verdict.size());
}

TEST_F(KermitTest, ChecksumMatchesDefinition) {
    // The empty sample must give a space. The 300 bytes 0xFF add up to 76500, whose low byte 0xD4
    // folds to 23 and gives '7'.
    const Bytes samples[] = {{}, {0x20}, {0x7E, 0x7E, 0x7E}, Bytes(300, 0xFF)};
    for(const Bytes& s : samples)
        EXPECT_EQ(kermit_checksum(s.data(), s.size()), check(s, 0, s.size()));
}

} // namespace
