/*
 * Compares the CRC-32 of files read through the storage service with zlib's result for the same
 * bytes, and records the progress figures handed to the callback. One test runs over sizes around
 * the 512-byte block, one over a file large enough to overflow a 32-bit percentage, and one checks
 * the halt on a file that was not opened.
 */
#include "toolbox/crc32_calc.h"
#include "toolbox/crc32_calc_file.h"

#include "storage/storage.h"
#include "toolbox_files_env.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

using storage_test::run_as;

namespace {

struct CrcCase {
    size_t size;
    std::vector<int> progress; // the callback's figures, in order
};

void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.size << "_bytes";
}

class Crc32File : public ToolboxFilesTest, public testing::WithParamInterface<CrcCase> {};

void record(uint8_t progress, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(progress);
}

TEST_P(Crc32File, MatchesZlibWithProgressOnBlockEnds) {
    const CrcCase& c = GetParam();
    std::string path = make_file("data.bin", c.size, static_cast<uint32_t>(c.size));
    uint32_t expected = static_cast<uint32_t>(crc32(
        0L, reinterpret_cast<const Bytef*>(last_data.data()), static_cast<uInt>(last_data.size())));
    run_as("test", [&] {
        File* file = storage_file_alloc(storage);
        // The lambda returns an int, so the ASSERT macros, which return without a value, cannot be
        // used in it.
        EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        // Read part of it first: the CRC starts from the beginning anyway.
        char skip[7];
        storage_file_read(file, skip, sizeof(skip));
        std::vector<int> progress;
        EXPECT_EQ(crc32_calc_file(file, record, &progress), expected);
        EXPECT_EQ(progress, c.progress);
        // The callback may be null. The file was just read to its end, so this also shows that the
        // calculation goes back to the start by itself.
        EXPECT_EQ(crc32_calc_file(file, nullptr, nullptr), expected);
        storage_file_free(file);
        return 0;
    });
}

// A figure is bytes done * 100 / size, rounded down, and comes after each full 512-byte block
// only. For 513 bytes that is 51200 / 513 = 99 and nothing for the last byte; below 512 bytes
// there is no call.
INSTANTIATE_TEST_SUITE_P(Sizes, Crc32File,
                         testing::Values(CrcCase{0, {}}, CrcCase{1, {}}, CrcCase{511, {}},
                                         CrcCase{512, {100}}, CrcCase{513, {99}},
                                         CrcCase{1024, {50, 100}}, CrcCase{1025, {49, 99}},
                                         CrcCase{1536, {33, 66, 100}}, CrcCase{2047, {25, 50, 75}}),
                         testing::PrintToStringParamName());

// total * 100 passes 2^32 after about 43 MB: the figures must still grow
// steadily to 100.
TEST_F(ToolboxFilesTest, Crc32ProgressOverLargeFileDoesNotWrap) {
    constexpr uint64_t size = 44ull * 1024 * 1024; // 46 MB
    std::string path = dir + "/large.bin";
    {
        std::ofstream out(storage_test::host_path(path), std::ios::binary);
        // Writing one byte at the far end makes the file full size, and the gap before it reads as
        // zeros.
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put('\x5a');
    }
    std::vector<uint8_t> zeros(1 << 20, 0);
    uLong expected = 0;
    // Covers the size - 1 zeros in 1 MiB steps; the 44th step is one byte shorter, leaving room
    // for the final 0x5a.
    for(uint64_t done = 0; done < size - 1; done += zeros.size()) {
        uInt n = static_cast<uInt>(std::min<uint64_t>(zeros.size(), size - 1 - done));
        expected = crc32(expected, zeros.data(), n);
    }
    const Bytef last = 0x5a;
    expected = crc32(expected, &last, 1);
    run_as("test", [&] {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING));
        std::vector<int> progress;
        EXPECT_EQ(crc32_calc_file(file, record, &progress), static_cast<uint32_t>(expected));
        storage_file_free(file);
        EXPECT_EQ(progress.size(), size / 512);
        size_t drops = 0;
        // With 90112 reports for figures up to 100, equal neighbours are normal, so only a fall
        // counts as wrong.
        for(size_t i = 1; i < progress.size(); i++) {
            if(progress[i] < progress[i - 1])
                drops++;
        }
        EXPECT_EQ(drops, 0u);
        EXPECT_EQ(progress.empty() ? -1 : progress.back(), 100);
        return 0;
    });
}

TEST_F(ToolboxFilesTest, Crc32OfClosedFileHalts) {
    EXPECT_DEATH(run_as("test",
                        [&] {
                            File* file = storage_file_alloc(storage);
                            crc32_calc_file(file, nullptr, nullptr);
                            return 0;
                        }),
                 "mivo_check failed");
}

} // namespace
