/*
 * Checks the decoder on hand-made streams and on streams from a separate encoder. A helper feeds
 * packed bytes in small pieces, drains the decoder after each piece and collects the output, which
 * the tests compare with the expected bytes. The round-trip test gets its streams by running a
 * Python script on generated data, with temporary files in between. Allocation limits and a full
 * input buffer are tested on the decoder directly.
 */
#include "heatshrink/heatshrink_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes in pieces: the sink takes at most in_step bytes a call and each poll
// returns at most out_step bytes, so state kept across calls is exercised.
Bytes decode(const Bytes& packed, uint8_t window, uint8_t lookahead, size_t in_step = 7,
             size_t out_step = 5, uint16_t input_buffer = 16) {
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(input_buffer, window, lookahead);
    EXPECT_NE(hsd, nullptr);
    Bytes out;
    size_t pos = 0;
    // out_step must not exceed this size, since poll may write up to out_step bytes here.
    uint8_t chunk[64];
    for(;;) {
        if(pos < packed.size()) {
            size_t taken = 0;
            size_t step = std::min(in_step, packed.size() - pos);
            EXPECT_GE(heatshrink_decoder_sink(hsd, packed.data() + pos, step, &taken), 0);
            // The sink may take fewer bytes than offered, even none when its buffer is full, so
            // pos moves by taken and the rest is offered again.
            pos += taken;
        }
        HSD_poll_res res;
        // Polls until no more output is pending, which makes room in the input buffer before the
        // next sink.
        do {
            size_t got = 0;
            res = heatshrink_decoder_poll(hsd, chunk, out_step, &got);
            EXPECT_GE(res, 0);
            out.insert(out.end(), chunk, chunk + got);
        } while(res == HSDR_POLL_MORE);
        // Tested after the drain, so the last bytes are decoded before leaving; an empty input
        // also gets one poll.
        if(pos == packed.size())
            break;
    }
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_DONE);
    heatshrink_decoder_free(hsd);
    return out;
}

struct HandVector {
    const char* name;
    uint8_t window;
    uint8_t lookahead;
    Bytes packed;
    Bytes expected;
};

void PrintTo(const HandVector& v, std::ostream* os) {
    *os << v.name;
}

class HeatshrinkHandVectors : public testing::TestWithParam<HandVector> {};

TEST_P(HeatshrinkHandVectors, DecodesToExpectedBytes) {
    const HandVector& v = GetParam();
    EXPECT_EQ(decode(v.packed, v.window, v.lookahead), v.expected);
    // One byte in, one byte out and a one-byte buffer split tokens across calls, and the result
    // must not change.
    EXPECT_EQ(decode(v.packed, v.window, v.lookahead, 1, 1, 1), v.expected);
}

// Distances and counts are stored as one less than their value: in "pair", 0001 means distance 2
// and 011 means count 4.
INSTANTIATE_TEST_SUITE_P(
    Vectors, HeatshrinkHandVectors,
    testing::Values(
        // 1 'A', then distance 1 count 5: a reference overlapping its own output.
        HandVector{"overlap", 4, 3, {0xA0, 0x82, 0x00}, {'A', 'A', 'A', 'A', 'A', 'A'}},
        // Distance 16 count 3 at the start reads the zero-filled window.
        HandVector{"zero_window", 4, 3, {0x7A}, {0, 0, 0}},
        // Two literals 'a' 'b', then distance 2 count 4: "ababab".
        // 1 01100001 1 01100010 0 0001 011 -> padded.
        HandVector{"pair", 4, 3, {0xB0, 0xD8, 0x82, 0xC0}, {'a', 'b', 'a', 'b', 'a', 'b'}},
        // Trailing padding shorter than a token yields nothing.
        HandVector{"empty", 8, 4, {}, {}}),
    [](const testing::TestParamInfo<HandVector>& info) { return std::string(info.param.name); });

TEST(HeatshrinkAlloc, RefusesSizesOutsideTheFormat) {
    struct Case {
        uint16_t input;
        uint8_t window, lookahead;
        bool ok;
    } cases[] = {
        {16, 4, 3, true},  {16, 15, 14, true}, {16, 3, 2, false}, {16, 16, 4, false},
        {16, 8, 2, false}, {16, 8, 8, false},  {0, 8, 4, false},
    };
    // The cases mark the edges: windows of 4 and 15 bits pass while 3 and 16 fail, and the
    // lookahead must be at least 3 and below the window, so 15/14 passes and 8/8 fails.
    for(const Case& c : cases) {
        heatshrink_decoder* hsd = heatshrink_decoder_alloc(c.input, c.window, c.lookahead);
        EXPECT_EQ(hsd != nullptr, c.ok) << int(c.window) << "/" << int(c.lookahead);
        // Runs for refused sizes too, so free has to accept null.
        heatshrink_decoder_free(hsd);
    }
}

TEST(HeatshrinkSink, ReportsFullInputBuffer) {
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(4, 8, 4);
    uint8_t data[8] = {};
    size_t taken = 0;
    // Four of the eight bytes fit. With no poll in between, no room is made and the second call
    // takes 0.
    EXPECT_EQ(heatshrink_decoder_sink(hsd, data, sizeof(data), &taken), HSDR_SINK_OK);
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(heatshrink_decoder_sink(hsd, data, sizeof(data), &taken), HSDR_SINK_FULL);
    EXPECT_EQ(taken, 0u);
    heatshrink_decoder_free(hsd);
}

Bytes run_encoder(const Bytes& raw, int window, int lookahead) {
    // Named for this process: the program may run in several suites at once.
    const std::string stem = testing::TempDir() + "heatshrink_" + std::to_string(getpid());
    std::string in = stem + "_raw.bin";
    std::string out = stem + "_packed.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // encoder reads it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    std::string cmd = "/usr/bin/python3 " HEATSHRINK_ENCODER_SCRIPT " " + std::to_string(window) +
                      " " + std::to_string(lookahead) + " < " + in + " > " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Text-like data with many repeats, so back-references of every length occur.
Bytes sample(size_t size, unsigned seed) {
    // The C++ standard fixes this engine's sequence for a given seed, and plain % adds no
    // library-specific step, so a failure can be repeated.
    std::mt19937 rng(seed);
    const std::string words[] = {"focus ", "rest ", "work ", "aaaaaaa", "\0\0\0", "orlume "};
    Bytes out;
    while(out.size() < size) {
        const std::string& w = words[rng() % std::size(words)];
        if(rng() % 5 == 0)
            out.push_back(static_cast<uint8_t>(rng()));
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

TEST(HeatshrinkRoundTrip, MatchesIndependentEncoder) {
    const std::pair<int, int> sizes[] = {{4, 3}, {5, 4}, {8, 4}, {10, 5}, {11, 4}, {13, 9}};
    unsigned seed = 1;
    for(auto [window, lookahead] : sizes) {
        Bytes raw = sample(3000, seed++);
        Bytes packed = run_encoder(raw, window, lookahead);
        ASSERT_FALSE(packed.empty());
        // A literal costs 9 bits, so 3000 literals would take 3375 bytes; a result below 3000
        // shows that back-references were used.
        EXPECT_LT(packed.size(), raw.size()) << "encoder found no repeats";
        EXPECT_EQ(decode(packed, static_cast<uint8_t>(window), static_cast<uint8_t>(lookahead)),
                  raw)
            << "window " << window << " lookahead " << lookahead;
    }
}

} // namespace
