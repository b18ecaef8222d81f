/*
 * Checks the run-length encoder against exact expected bytes and against a small decoder kept here
 * as a second opinion. Fixed vectors pin down where runs and literals begin and end, and a seeded
 * random test covers block sizes 1 to 4. The encoder helper turns a failure into an empty result,
 * so the tests compare plain byte vectors.
 */
#include "toolbox/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reference decoder written from the format alone.
Bytes rle_decode(const Bytes& in, size_t block) {
    // A header below 0x80 repeats the one block after it that many times; from 0x80 up, the excess
    // counts literal blocks. With block 1, {0x03, 7, 0x82, 1, 2} gives 7 7 7 1 2.
    Bytes out;
    size_t i = 0;
    while(i < in.size()) {
        uint8_t c = in[i++];
        if(c < 0x80) {
            for(int r = 0; r < c; r++)
                out.insert(out.end(), in.begin() + i, in.begin() + i + block);
            i += block;
        } else {
            size_t n = (c - 0x80u) * block;
            out.insert(out.end(), in.begin() + i, in.begin() + i + n);
            i += n;
        }
    }
    return out;
}

Bytes encode(const Bytes& src, size_t block, size_t dest_size = 0) {
    Bytes dst(dest_size ? dest_size : src.size() * 2 + 16);
    // Starts at a wrong value so that a failing call has to write the 0 checked below.
    size_t size = 99;
    if(!rle_compress(src.data(), src.size(), dst.data(), dst.size(), block, &size)) {
        EXPECT_EQ(size, 0u);
        return {};
    }
    dst.resize(size);
    return dst;
}

Bytes repeat(size_t blocks, Bytes block) {
    Bytes out;
    for(size_t i = 0; i < blocks; i++)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

struct RleCase {
    const char* name;
    Bytes source;
    size_t block;
    Bytes expected;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void PrintTo(const RleCase& c, std::ostream* os) {
    *os << c.name;
}

class RleVectors : public testing::TestWithParam<RleCase> {};

TEST_P(RleVectors, EncodesAsGiven) {
    const RleCase& c = GetParam();
    EXPECT_EQ(encode(c.source, c.block), c.expected);
}

// A run header counts to 127, so 130 equal bytes become 127 plus a run of 3. With 129, the 2 left
// over are too few for a run and go out as the literal 0x82, 7, 7.
INSTANTIATE_TEST_SUITE_P(
    Format, RleVectors,
    testing::Values(
        RleCase{"literal_run_literal",
                concat({{1, 2, 3}, repeat(6, {9, 9, 9}), {4, 5, 6}}),
                3,
                {0x81, 1, 2, 3, 0x06, 9, 9, 9, 0x81, 4, 5, 6}},
        RleCase{"pairs_repeat", {0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0xBB}, 2, {0x03, 0xAA, 0xBB}},
        RleCase{"130_equal", repeat(130, {7}), 1, {0x7F, 7, 0x03, 7}},
        RleCase{"129_equal", repeat(129, {7}), 1, {0x7F, 7, 0x82, 7, 7}},
        RleCase{"trailing_partial_block_left_out", {1, 2, 3, 4, 5}, 2, {0x82, 1, 2, 3, 4}},
        // Up to four equal blocks stay inside a literal; five end it.
        RleCase{"four_inside_literal", {1, 2, 2, 2, 2, 3}, 1, {0x86, 1, 2, 2, 2, 2, 3}},
        RleCase{"five_end_literal", {1, 2, 2, 2, 2, 2}, 1, {0x81, 1, 0x05, 2}},
        RleCase{"shorter_than_a_block", {1, 2, 3}, 4, {}}),
    [](const testing::TestParamInfo<RleCase>& info) { return std::string(info.param.name); });

TEST(Rle, LiteralNeverLongerThan127Blocks) {
    // Distinct neighbours with a pair in the middle of a long literal: adding
    // the pending pair could otherwise push the count past 127.
    Bytes src;
    // This loop gives equal pairs, such as 129, 129, 131, 131. The next one overwrites the first
    // 126 bytes with 0 to 125, so the literal holds 126 blocks when the pair of 200 arrives, and
    // taking both would make 128.
    for(int i = 0; i < 300; i++)
        src.push_back(static_cast<uint8_t>(i % 2 ? i : i + 1));
    for(int i = 0; i < 126; i++)
        src[i] = static_cast<uint8_t>(i);
    src[126] = src[127] = 200;
    Bytes out = encode(src, 1);
    for(size_t i = 0; i < out.size();) {
        uint8_t c = out[i++];
        if(c >= 0x80) {
            EXPECT_LE(c - 0x80, 127);
            EXPECT_GT(c - 0x80, 0);
            i += c - 0x80u;
        } else {
            // Runs of one or two blocks are not expected, as they belong in a literal.
            EXPECT_GE(c, 3);
            i += 1;
        }
    }
    EXPECT_EQ(rle_decode(out, 1), src);
}

TEST(Rle, FailsWhenDestinationTooSmall) {
    Bytes src = {1, 2, 3, 4, 5, 6, 7, 8};
    // The literal packet needs 9 bytes and one must stay free after it.
    EXPECT_TRUE(encode(src, 1, 9).empty());
    EXPECT_EQ(encode(src, 1, 10).size(), 9u);
}

TEST(Rle, RandomRoundTrips) {
    std::mt19937 rng(7);
    for(int round = 0; round < 300; round++) {
        // Blocks are built from three byte values, so neighbours often match by chance, and about
        // one in three is repeated up to 199 times to pass the 127 limit. The source is whole
        // blocks throughout, so no tail is dropped and the round trip must be exact.
        size_t block = 1 + rng() % 4;
        size_t blocks = rng() % 400;
        Bytes src;
        while(src.size() < blocks * block) {
            Bytes b(block);
            for(auto& x : b)
                x = static_cast<uint8_t>(rng() % 3);
            size_t times = rng() % 3 == 0 ? rng() % 200 : 1;
            for(size_t t = 0; t < times && src.size() < blocks * block; t++)
                src.insert(src.end(), b.begin(), b.end());
        }
        Bytes out = encode(src, block);
        EXPECT_EQ(rle_decode(out, block), src) << "round " << round;
    }
}

TEST(RleDeath, HaltsOnMisuse) {
    uint8_t buf[8] = {};
    size_t size = 0;
    EXPECT_DEATH(rle_compress(nullptr, 4, buf, 8, 1, &size), "mivo_assert failed");
    // Source and destination must not be the same buffer.
    EXPECT_DEATH(rle_compress(buf, 8, buf, 8, 1, &size), "mivo_assert failed");
}

} // namespace
