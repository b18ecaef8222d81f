/*
 * Starts the storage service against a simulated card and checks the status each volume reports
 * and the message logged. A helper lays out the card, starts the service and collects the results,
 * while four cases vary the card's presence, its volumes and the size of the backup partition. The
 * last case does its own start, so that it can inject a mount failure first and then bring the
 * volume up by formatting it.
 */
#include "storage/storage.h"
#include "storage_test_env.h"

#include "host_fatfs.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>
#include "case_per_process.h"

// The service's start-up is what each case tests, once per process as at
// the device's boot: a program run whole runs each case in a process of
// its own.
ORLUME_TEST_CASE_PER_PROCESS();

using storage_test::run_as;

// Each case starts the service once, in a process of its own.
namespace {

struct Outcome {
    FS_Error bkp;
    FS_Error ext;
    std::string log;
};

Outcome start(bool present, bool make_volumes, uint32_t bkp_sectors = 0x80000) {
    // Set before prepare_board, which gives the second partition what the first one leaves:
    // 4000000 - 0x80000 (524288) = 3475712 sectors.
    storage_test::card().sectors = 4000000;
    storage_test::prepare_board(make_volumes, bkp_sectors);
    // Applied after the volumes are made, because the disk stubs answer not ready once the card is
    // absent.
    storage_test::card().present = present;
    mivo_test::core_start();
    // Must exist before the service starts, so that the start-up messages land in it.
    mivo_test::LogCapture log;
    Storage* storage = storage_test::start_service();
    Outcome out;
    // run_as joins its thread, so both statuses are filled in before out is returned.
    run_as("test", [&] {
        out.bkp = storage_sd_status(storage, "/bkp");
        out.ext = storage_sd_status(storage, "/ext");
        return 0;
    });
    out.log = log.text();
    return out;
}

TEST(StorageStartup, MountsBothVolumes) {
    Outcome o = start(true, true);
    EXPECT_EQ(o.bkp, FSE_OK);
    EXPECT_EQ(o.ext, FSE_OK);
}

TEST(StorageStartup, NoCardMountsNothing) {
    Outcome o = start(false, true);
    EXPECT_EQ(o.bkp, FSE_NOT_READY);
    EXPECT_EQ(o.ext, FSE_NOT_READY);
    EXPECT_NE(o.log.find("Storage bsp init failed: 1"), std::string::npos) << o.log;
}

TEST(StorageStartup, BlankCardMountsNothing) {
    Outcome o = start(true, false);
    EXPECT_EQ(o.bkp, FSE_NOT_READY);
    EXPECT_EQ(o.ext, FSE_NOT_READY);
    EXPECT_NE(o.log.find("Backup mount failed: not ready"), std::string::npos) << o.log;
}

TEST(StorageStartup, OldLargeBackupPartitionMountsNothing) {
    // 0x120000 is 1179648 sectors, 576 MiB at 512 bytes each, against 256 MiB by default. Both
    // volumes are still formatted, so the size alone keeps them from mounting.
    Outcome o = start(true, true, 0x120000);
    EXPECT_EQ(o.bkp, FSE_NOT_READY);
    EXPECT_EQ(o.ext, FSE_NOT_READY);
    EXPECT_NE(o.log.find("Backup partition is too big, probably old partition table, size: "),
              std::string::npos)
        << o.log;
}

TEST(StorageStartup, FormatAfterFailedMountBringsTheVolumeUp) {
    storage_test::card().present = true;
    storage_test::prepare_board(true);
    host_fatfs_inject_no_filesystem(1, true);
    mivo_test::core_start();
    Storage* storage = storage_test::start_service();
    run_as("test", [&] {
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        SDInfo info;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        // Formatted with FatFs's own choice for its size: FAT16, upper-case label.
        EXPECT_EQ(info.fs_type, FST_FAT16);
        EXPECT_STREQ(info.label, "NORVANE SD");
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_STREQ(info.product_name, "ORLMC");
        SDInfo bkp;
        EXPECT_EQ(storage_sd_info(storage, "/bkp", &bkp), FSE_OK);
        EXPECT_STREQ(bkp.label, "");
        return 0;
    });
}

} // namespace
