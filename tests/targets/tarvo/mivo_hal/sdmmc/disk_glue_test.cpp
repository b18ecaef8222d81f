/*
 * Checks the FatFs disk calls on top of the SD/MMC block device: status, ioctl, reads and writes,
 * and the set-up of the volumes. The fixture inserts a card and links volume 0 but does not bring
 * the card up, so a test that needs sectors first calls mivo_hal_sdmmc_init_card(). Written data
 * is checked in the image file and by reading it back, and a timed-out read must turn the drive
 * not ready.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "fatfs.h"

namespace {

class DiskGlueTest : public CardFixture {
  protected:
    void SetUp() override {
        CardFixture::SetUp();
        // A link may remain from an earlier test in this process, and volume 0 is to be linked
        // afresh.
        fatfs_deinit();
        insert(McuSdCardMmcHighCapacity, 0x8000);
        char path[4] = {};
        ASSERT_TRUE(fatfs_init(path, 0));
        EXPECT_STREQ(path, "0:/");
    }
};

TEST_F(DiskGlueTest, StatusFollowsTheCard) {
    EXPECT_EQ(disk_initialize(0), 0) << "always ready";
    EXPECT_EQ(disk_status(0), STA_NOINIT) << "not brought up yet";
    DWORD count = 0;
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_NOTRDY);
    ASSERT_TRUE(mivo_hal_sdmmc_init_card());
    EXPECT_EQ(disk_status(0), 0);
    EXPECT_EQ(disk_status(1), STA_NOINIT) << "no second drive";
}

TEST_F(DiskGlueTest, IoctlReportsTheGeometry) {
    ASSERT_TRUE(mivo_hal_sdmmc_init_card());
    DWORD count = 0;
    WORD size = 0;
    DWORD erase = 0;
    EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_OK);
    EXPECT_EQ(count, 0x8000U);
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &size), RES_OK);
    EXPECT_EQ(size, 512);
    EXPECT_EQ(disk_ioctl(0, GET_BLOCK_SIZE, &erase), RES_OK);
    EXPECT_EQ(erase, 512U);
    EXPECT_EQ(disk_ioctl(0, 99, &erase), RES_PARERR);
}

TEST_F(DiskGlueTest, SectorsMoveThroughTheBlockDevice) {
    ASSERT_TRUE(mivo_hal_sdmmc_init_card());
    const auto bytes = random_bytes(2 * 512, 5);
    EXPECT_EQ(disk_write(0, bytes.data(), 40, 2), RES_OK);
    // Sectors 40 and 41 were written, so block 41 holds bytes 512 to 1023.
    EXPECT_EQ(image_block(41), std::vector<uint8_t>(bytes.begin() + 512, bytes.end()));
    // The spare byte lets the read go to data() + 1, an address that is not word aligned.
    std::vector<uint8_t> back(2 * 512 + 1);
    EXPECT_EQ(disk_read(0, back.data() + 1, 40, 2), RES_OK);
    EXPECT_EQ(std::memcmp(back.data() + 1, bytes.data(), bytes.size()), 0);
    // The card has 0x8000 sectors, so 0x7FFF is the last and 0x8000 the first past the end.
    EXPECT_EQ(disk_read(0, back.data(), 0x8000, 1), RES_ERROR);
    EXPECT_EQ(disk_status(0), 0) << "out of range keeps the card";
}

TEST_F(DiskGlueTest, TimedOutTransferMakesTheNextStatusNotReady) {
    ASSERT_TRUE(mivo_hal_sdmmc_init_card());
    mcu_sd_card_set_fault(McuSdFaultDataStall, 1);
    std::vector<uint8_t> sector(512);
    // The glue waits 10 s, as the device does: counted on the cycle counter,
    // which here moves 1 ms at each read instead of following the host clock.
    constexpr uint32_t cycles_per_ms = MCU_CORE_CYCLES_PER_US * 1000U;
    mcu_dwt_set_step(cycles_per_ms);
    const uint32_t before = mcu_dwt_read();
    const DRESULT result = disk_read(0, sector.data(), 1, 1);
    // Unsigned subtraction stays right if the counter wraps once during the wait.
    const uint32_t waited_ms = (mcu_dwt_read() - before) / cycles_per_ms;
    mcu_dwt_set_step(0);
    EXPECT_EQ(result, RES_ERROR);
    EXPECT_GE(waited_ms, 10000U);
    // The extra 100 ms leaves room for counter reads beyond the wait itself, each worth 1 ms.
    EXPECT_LT(waited_ms, 10100U);
    EXPECT_EQ(disk_status(0), STA_NOINIT);
    WORD size = 0;
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &size), RES_NOTRDY);
}

TEST(DiskGlueMap, VolumesAreTheTwoPartitionsOfDriveZero) {
    EXPECT_EQ(VolToPart[0].pd, 0);
    EXPECT_EQ(VolToPart[0].pt, 1);
    EXPECT_EQ(VolToPart[1].pd, 0);
    EXPECT_EQ(VolToPart[1].pt, 2);
}

TEST(DiskGlueLink, OneLinkPerVolume) {
    // This test has no fixture, so it drops the links itself before and after.
    fatfs_deinit();
    char path[4] = {};
    EXPECT_TRUE(fatfs_init(path, 0));
    EXPECT_STREQ(path, "0:/");
    EXPECT_TRUE(fatfs_init(path, 1));
    EXPECT_STREQ(path, "1:/");
    EXPECT_FALSE(fatfs_init(path, 2));
    fatfs_deinit();
}

} // namespace
