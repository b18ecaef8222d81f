/*
 * Checks crc32_calc_buffer against a known check value and against zlib, in one pass and with the
 * first chunk's CRC passed as the second's seed.
 */
#include "toolbox/crc32_calc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Crc32, CheckValue) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
}

TEST(Crc32, MatchesZlibOnRandomSplitBuffers) {
    // The fixed seed repeats the same buffers on each run.
    std::mt19937 rng(3);
    for(int round = 0; round < 200; round++) {
        std::vector<uint8_t> data(rng() % 5000);
        for(auto& b : data)
            b = static_cast<uint8_t>(rng());
        // An empty buffer would make this a modulo by zero.
        size_t split = data.empty() ? 0 : rng() % data.size();
        uint32_t ours = crc32_calc_buffer(0, data.data(), split);
        ours = crc32_calc_buffer(ours, data.data() + split, data.size() - split);
        uLong theirs = crc32(0L, data.data(), static_cast<uInt>(data.size()));
        EXPECT_EQ(ours, static_cast<uint32_t>(theirs)) << "size " << data.size();
    }
}

} // namespace
