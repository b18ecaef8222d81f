// The "C" drive over a running storage service.
#include "lvgl_addons_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "lvgl_addons/lv_storage_fs.h"
#include "storage_test_env.h"

using lvgl_addons_test::LvglCoreTest;
using mivo_test::run_in_thread;

namespace {

// Tests share one storage service and one registered driver for the whole process, so files
// written by one test stay visible to later ones; each test uses file names of its own.
class LvglStorageFsTest : public LvglCoreTest {
  protected:
    // The order matters: the storage service is up before the base SetUp runs, and the driver is
    // registered after it, because LVGL's driver list must have been set up by lv_init. Two flags
    // are needed since the two steps fall on either side of that call.
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            storage_test::prepare_board();
            storage_test::start_service();
        });
        LvglCoreTest::SetUp();
        static std::once_flag driver_once;
        std::call_once(driver_once, [] {
            run_in_thread([] {
                lv_storage_driver_init();
                return 0;
            });
        });
    }

    // Writes the host file behind a storage path, replacing old content. The temporary stream
    // closes at the end of the statement, so the data is in the file before the drive opens it.
    static void put(const std::string& path, const std::string& content) {
        std::ofstream(storage_test::host_path(path), std::ios::binary) << content;
    }
    // Reads the host file directly, bypassing the drive under test. A missing file gives an empty
    // string, just like an empty file.
    static std::string get(const std::string& path) {
        std::ifstream in(storage_test::host_path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(LvglStorageFsTest, DriverIsRegisteredOnLetterC) {
    EXPECT_EQ(lv_fs_get_drv('C'), &lv_storage_fs_driver);
    // A cache size of 0 turns off LVGL's own read cache, so reads and seeks go to the driver.
    EXPECT_EQ(lv_storage_fs_driver.cache_size, 0U);
    // LVGL takes a driver without this callback as ready.
    EXPECT_EQ(lv_storage_fs_driver.ready_cb, nullptr);
    EXPECT_NE(lv_storage_fs_driver.user_data, nullptr);
}

TEST_F(LvglStorageFsTest, ReadsAStoragePathAfterTheLetter) {
    put("/ext/fs_read.txt", "hello, drive");
    run_in_thread([] {
        lv_fs_file_t f;
        // EXPECT is used in these lambdas because ASSERT returns without a value, which does not
        // compile in a function returning int.
        EXPECT_EQ(lv_fs_open(&f, "C:/ext/fs_read.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        char buf[64] = {};
        uint32_t br = 0;
        // The buffer asks for 64 bytes and the file has 12: a short read at the end of the file is
        // still a success, and br carries the real length.
        EXPECT_EQ(lv_fs_read(&f, buf, sizeof(buf), &br), LV_FS_RES_OK);
        EXPECT_EQ(std::string(buf, br), "hello, drive");
        // Read-only: writing changes nothing.
        uint32_t bw = 99;
        // The result code is left open; what counts is that bw drops from 99 to 0 and the file
        // stays as it was.
        lv_fs_write(&f, "X", 1, &bw);
        EXPECT_EQ(bw, 0U);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        return 0;
    });
    EXPECT_EQ(get("/ext/fs_read.txt"), "hello, drive");
}

TEST_F(LvglStorageFsTest, AMissingFileFailsAndIsNotCreated) {
    run_in_thread([] {
        lv_fs_file_t f;
        EXPECT_NE(lv_fs_open(&f, "C:/ext/fs_missing.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        // Write mode must not create the file either; the host-side check below would find it.
        EXPECT_NE(lv_fs_open(&f, "C:/ext/fs_missing.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        return 0;
    });
    EXPECT_FALSE(std::ifstream(storage_test::host_path("/ext/fs_missing.bin")).good());
}

// Seeking to 2 and writing two bytes replaces "cd", giving "abXYef". The surviving "ab" and "ef"
// show that opening for writing does not truncate.
TEST_F(LvglStorageFsTest, WriteModeChangesAnExistingFile) {
    put("/ext/fs_write.txt", "abcdef");
    run_in_thread([] {
        lv_fs_file_t f;
        EXPECT_EQ(lv_fs_open(&f, "C:/ext/fs_write.txt", LV_FS_MODE_WR), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_seek(&f, 2, LV_FS_SEEK_SET), LV_FS_RES_OK);
        uint32_t bw = 0;
        EXPECT_EQ(lv_fs_write(&f, "XY", 2, &bw), LV_FS_RES_OK);
        EXPECT_EQ(bw, 2U);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        return 0;
    });
    EXPECT_EQ(get("/ext/fs_write.txt"), "abXYef");
}

struct SeekCase {
    const char* name;
    uint32_t first; // SEEK_SET to this first
    uint32_t offset;
    lv_fs_whence_t whence;
    uint32_t expected;
};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.name;
}

class LvglStorageFsSeekTest : public LvglStorageFsTest,
                              public testing::WithParamInterface<SeekCase> {};

// The file has 4 bytes. The first seek sets a known start, so relative cases have something to
// count from.
TEST_P(LvglStorageFsSeekTest, LandsWhereExpected) {
    put("/ext/fs_seek.bin", "0123");
    const SeekCase c = GetParam();
    // Capturing by reference is fine because run_in_thread hands back the callback's result, so it
    // returns after the thread is done with c.
    run_in_thread([&c] {
        lv_fs_file_t f;
        EXPECT_EQ(lv_fs_open(&f, "C:/ext/fs_seek.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_seek(&f, c.first, LV_FS_SEEK_SET), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_seek(&f, c.offset, c.whence), LV_FS_RES_OK);
        // An impossible start value shows that lv_fs_tell really stored a position.
        uint32_t pos = 12345;
        EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
        EXPECT_EQ(pos, c.expected);
        lv_fs_close(&f);
        return 0;
    });
}

// SEEK_END counts backwards from the end: offset 1 gives 4 - 1 = 3, and offset 10 stops at 0
// instead of wrapping. The unknown whence also succeeds but lands on 0, not on the earlier
// position 2.
INSTANTIATE_TEST_SUITE_P(
    Table, LvglStorageFsSeekTest,
    testing::Values(SeekCase{"set", 0, 3, LV_FS_SEEK_SET, 3},
                    SeekCase{"cur", 1, 2, LV_FS_SEEK_CUR, 3},
                    SeekCase{"end", 0, 1, LV_FS_SEEK_END, 3},
                    SeekCase{"end_zero", 0, 0, LV_FS_SEEK_END, 4},
                    SeekCase{"end_past_start", 2, 10, LV_FS_SEEK_END, 0},
                    // 3 still fits the enumeration's range but names no whence.
                    SeekCase{"unknown_mode", 2, 1, static_cast<lv_fs_whence_t>(3), 0}),
    [](const testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST_F(LvglStorageFsTest, ListsADirectoryAndEndsWithAnEmptyName) {
    std::filesystem::create_directories(storage_test::host_path("/ext/fs_dir"));
    put("/ext/fs_dir/a.bin", "a");
    put("/ext/fs_dir/bb.bin", "b");
    run_in_thread([] {
        lv_fs_dir_t d;
        EXPECT_EQ(lv_fs_dir_open(&d, "C:/ext/fs_dir"), LV_FS_RES_OK);
        // A set, because the order of directory entries is not part of the contract.
        std::set<std::string> names;
        // Two names and the empty end marker need three reads; the bound of 10 turns a listing
        // that never ends into a failure instead of a hang.
        for(int i = 0; i < 10; i++) {
            char name[64];
            EXPECT_EQ(lv_fs_dir_read(&d, name, sizeof(name)), LV_FS_RES_OK);
            if(name[0] == '\0')
                break;
            names.insert(name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"a.bin", "bb.bin"}));
        EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
        lv_fs_dir_t missing;
        EXPECT_NE(lv_fs_dir_open(&missing, "C:/ext/fs_no_dir"), LV_FS_RES_OK);
        return 0;
    });
}

TEST_F(LvglStorageFsTest, AnImageSourceIsReadThroughTheDrive) {
    // An L8 ".bin" image of 2 x 1 pixels: the 12-byte header, then the pixels.
    const uint8_t header[12] = {0x19, 0x06, 0, 0, 2, 0, 1, 0, 2, 0, 0, 0};
    // The length is passed because the header contains zero bytes, which would end a C string
    // early.
    std::string content(reinterpret_cast<const char*>(header), sizeof(header));
    content += std::string("\x10\xF0", 2);
    put("/ext/fs_image.bin", content);
    run_in_thread([] {
        lv_image_header_t info;
        EXPECT_EQ(lv_image_decoder_get_info("C:/ext/fs_image.bin", &info), LV_RESULT_OK);
        EXPECT_EQ(info.w, 2U);
        EXPECT_EQ(info.h, 1U);
        EXPECT_NE(lv_image_decoder_get_info("C:/ext/fs_nothing.bin", &info), LV_RESULT_OK);
        return 0;
    });
}

} // namespace
