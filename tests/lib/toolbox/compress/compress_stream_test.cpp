/*
 * Feeds the heatshrink stream decoder from an in-memory source that hands out at most three bytes
 * per call, so input arrives in pieces. A helper ties source and decoder together, and the tests
 * pull "ababab" through it to check exact read sizes, the reported position, seeking, rewinding
 * and the halts on misuse.
 */
#include "toolbox/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Source {
    Bytes data;
    size_t pos = 0;
    size_t max_read = 3;
    int reads = 0;
};

// Returns 0 once the data is used up, which is how the decoder learns of the end. The subtraction
// is unsigned, so pos must not pass data.size().
int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* s = static_cast<Source*>(context);
    s->reads++;
    size_t n = std::min({size, s->max_read, s->data.size() - s->pos});
    std::memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}

// 'a' 'b', then distance 2 count 4 (window 4, look-ahead 3): "ababab".
const Bytes packed_ababab = {0xB0, 0xD8, 0x82, 0xC0};
const CompressConfigHeatshrink config = {4, 3, 8};

// The decoder gets the address of the member source, which therefore has to stay in place until
// the decoder is freed.
struct Stream {
    Source source;
    CompressStreamDecoder* decoder;
    explicit Stream(Bytes data) : source{std::move(data)} {
        decoder =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
    }
    ~Stream() {
        compress_stream_decoder_free(decoder);
    }
};

TEST(CompressStream, ReadsExactSizesAcrossCalls) {
    Stream s(packed_ababab);
    uint8_t out[4] = {};
    ASSERT_TRUE(compress_stream_decoder_read(s.decoder, out, 1));
    EXPECT_EQ(out[0], 'a');
    ASSERT_TRUE(compress_stream_decoder_read(s.decoder, out, 4));
    EXPECT_EQ(0, std::memcmp(out, "baba", 4));
    EXPECT_EQ(compress_stream_decoder_tell(s.decoder), 5u);
}

TEST(CompressStream, ReadPastEndFailsInsteadOfWaiting) {
    Stream s(packed_ababab);
    uint8_t out[8] = {};
    EXPECT_FALSE(compress_stream_decoder_read(s.decoder, out, 7));
}

TEST(CompressStream, SeekForwardAndRewind) {
    Stream s(packed_ababab);
    uint8_t out[2] = {};
    ASSERT_TRUE(compress_stream_decoder_seek(s.decoder, 3));
    ASSERT_TRUE(compress_stream_decoder_read(s.decoder, out, 2));
    EXPECT_EQ(0, std::memcmp(out, "ba", 2));
    int reads = s.source.reads;
    EXPECT_TRUE(compress_stream_decoder_seek(s.decoder, 5)); // current position: no read
    EXPECT_EQ(s.source.reads, reads);
    EXPECT_FALSE(compress_stream_decoder_seek(s.decoder, 10));

    // The callback can only move forward, so the source is wound back by hand before the decoder
    // is.
    s.source.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_rewind(s.decoder));
    EXPECT_EQ(compress_stream_decoder_tell(s.decoder), 0u);
    ASSERT_TRUE(compress_stream_decoder_read(s.decoder, out, 2));
    EXPECT_EQ(0, std::memcmp(out, "ab", 2));
}

TEST(CompressStreamDeath, HaltsOnMisuse) {
    // Four bytes are already out, so seeking to 2 would mean going backwards.
    EXPECT_DEATH(
        {
            Stream s(packed_ababab);
            uint8_t out[4];
            compress_stream_decoder_read(s.decoder, out, 4);
            compress_stream_decoder_seek(s.decoder, 2);
        },
        "mivo_check failed");
    EXPECT_DEATH(
        compress_stream_decoder_alloc(CompressTypeHeatshrink, nullptr, source_read, nullptr),
        "mivo_check failed");
    CompressConfigHeatshrink bad = {16, 3, 8};
    EXPECT_DEATH(compress_stream_decoder_alloc(CompressTypeHeatshrink, &bad, source_read, nullptr),
                 "mivo_check failed");
}

} // namespace
