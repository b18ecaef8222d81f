// A volume that fills up: FatFs takes fewer bytes than asked without an
// error, so a copy must count what it wrote.
#include "storage/storage.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// A card whose external volume holds about 2 MiB.
constexpr uint32_t kExtSectors = 4096;

class StorageFullVolumeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::card().sectors = 0x80000 + kExtSectors;
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    static size_t write(const std::string& path, const std::string& data) {
        File* file = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        const size_t written = storage_file_write(file, data.data(), data.size());
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        storage_file_free(file);
        return written;
    }
    static Storage* storage;
};

Storage* StorageFullVolumeTest::storage = nullptr;

TEST_F(StorageFullVolumeTest, ACopyThatComesOutShortFailsAndKeepsTheSource) {
    const std::string data(1200 * 1024, 'd');
    run_as("test", [&] {
        EXPECT_EQ(write("/ext/big.bin", data), data.size());
        // What does not fit is cut off, and the write reports no error.
        EXPECT_LT(write("/ext/filler.bin", data), data.size());
        EXPECT_TRUE(storage_simply_remove(storage, "/ext/filler.bin"));

        EXPECT_EQ(storage_common_copy(storage, "/ext/big.bin", "/ext/copy.bin"), FSE_DENIED);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/copy.bin"));
        EXPECT_EQ(storage_common_rename(storage, "/ext/big.bin", "/ext/moved.bin"), FSE_DENIED);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/moved.bin"));
        return 0;
    });
    EXPECT_EQ(storage_test::read_file("/ext/big.bin"), data);
}

} // namespace
