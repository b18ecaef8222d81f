/*
 * Exercises the FatFs calls on volumes kept in a host directory, over a disk layer that reports
 * readiness and a sector count but moves no data. The fixture gives a case its own root directory;
 * make_volumes partitions the card, formats drives 0: and 1: and mounts them, and the cases then
 * go through the f_ calls. Two globals steer the disk: card_sectors has to be set before
 * make_volumes, while card_ready can be flipped midway to pull the card. Some cases look behind
 * the calls at the host directory, through drive.txt and vol1, to check what was stored or left
 * untouched.
 */
#include "diskio.h"
#include "ff.h"
#include "host_fatfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// The disk under the stand-in: a card of a settable size that can go away.
namespace {
// In 512-byte sectors. make_volumes needs more than 0x80000 of them, because its subtraction is
// unsigned and would wrap.
DWORD card_sectors = 1000000;
// While false, both status calls answer STA_NOINIT and the size query fails.
bool card_ready = true;
} // namespace

// The drive number is ignored: both volumes sit on the same card.
extern "C" DSTATUS disk_initialize(BYTE) {
    return card_ready ? 0 : STA_NOINIT;
}
extern "C" DSTATUS disk_status(BYTE) {
    return card_ready ? 0 : STA_NOINIT;
}
// Succeeds without filling the buffer, so no case can depend on sector contents.
extern "C" DRESULT disk_read(BYTE, BYTE*, DWORD, UINT) {
    return RES_OK;
}
extern "C" DRESULT disk_write(BYTE, const BYTE*, DWORD, UINT) {
    return RES_OK;
}
// Answers the sector count alone; code that comes to need another command needs a branch here.
extern "C" DRESULT disk_ioctl(BYTE, BYTE cmd, void* buff) {
    if(cmd != GET_SECTOR_COUNT || !card_ready)
        return RES_ERROR;
    *static_cast<DWORD*>(buff) = card_sectors;
    return RES_OK;
}

namespace {

// googletest builds a new fixture object for each case, so the volumes start out zeroed; the card
// globals outlive it and are reset in SetUp.
class FatfsTest : public testing::Test {
  protected:
    void SetUp() override {
        card_sectors = 1000000;
        card_ready = true;
        root = testing::TempDir() + "fatfs_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        // A directory left by an earlier process with the same id would bring its drive.txt and
        // files into this case.
        fs::remove_all(root);
        host_fatfs_set_root(root.c_str());
        // Beside the volumes, and a case's own: cases run side by side.
        outside = root + "/fatfs_outside";
        fs::create_directories(outside);
        std::ofstream(outside + "/secret.txt") << "outside";
    }
    // f_mount registers the address of vol0 and vol1, so the drives must let go of them before the
    // fixture is destroyed.
    void TearDown() override {
        f_unmount("0:");
        f_unmount("1:");
    }

    // Partitions the card and makes both filesystems, then mounts them.
    void make_volumes(BYTE opt1 = FM_EXFAT) {
        BYTE work[FF_MAX_SS];
        // Partition sizes in sectors: the default card of 1000000 splits into 524288 for 0: and
        // 475712 for 1:.
        DWORD sizes[4] = {0x80000, card_sectors - 0x80000, 0, 0};
        ASSERT_EQ(f_fdisk(0, sizes, work), FR_OK);
        // Formatting needs the partitions from f_fdisk, and the mounts need the formatted volumes.
        // Option 1 mounts at once instead of on first use, so a bad volume shows up here.
        ASSERT_EQ(f_mkfs("0:", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
        ASSERT_EQ(f_mkfs("1:", opt1, 0, work, sizeof(work)), FR_OK);
        ASSERT_EQ(f_mount(&vol0, "0:", 1), FR_OK);
        ASSERT_EQ(f_mount(&vol1, "1:", 1), FR_OK);
    }

    // Returns the error of the open or else of the write. The mode is added to FA_WRITE; by
    // default an existing file is replaced.
    FRESULT write_file(const char* path, const std::string& data, BYTE mode = FA_CREATE_ALWAYS) {
        FIL f;
        FRESULT res = f_open(&f, path, FA_WRITE | mode);
        if(res != FR_OK)
            return res;
        UINT bw = 0;
        res = f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw);
        f_close(&f);
        return res;
    }

    std::string read_file(const char* path) {
        FIL f;
        if(f_open(&f, path, FA_READ) != FR_OK)
            return "<none>";
        std::string out(f_size(&f), '\0');
        UINT br = 0;
        f_read(&f, out.data(), static_cast<UINT>(out.size()), &br);
        f_close(&f);
        return out;
    }

    // The end of a directory is FR_OK with an empty name, so the loop has to test both; an error
    // ends it too.
    std::vector<std::string> list(const char* path) {
        DIR d;
        std::vector<std::string> out;
        EXPECT_EQ(f_opendir(&d, path), FR_OK);
        FILINFO fno;
        while(f_readdir(&d, &fno) == FR_OK && fno.fname[0] != 0)
            out.push_back(fno.fname);
        f_closedir(&d);
        return out;
    }

    std::string root;
    std::string outside;
    FATFS vol0{};
    FATFS vol1{};
};

// The first mount must fail because nothing has partitioned the card. Afterwards drive.txt holds
// the two partition sizes, first 0x80000 = 524288, then 1000000 - 524288 = 475712.
TEST_F(FatfsTest, FreshCardHasNoFilesystemUntilPartitioned) {
    EXPECT_EQ(f_mount(&vol1, "1:", 1), FR_NO_FILESYSTEM);
    make_volumes();
    std::ifstream table(root + "/drive.txt");
    uint64_t p1 = 0, p2 = 0;
    table >> p1 >> p2;
    EXPECT_EQ(p1, 524288u);
    EXPECT_EQ(p2, 475712u);
    EXPECT_EQ(vol0.fs_type, FS_EXFAT);
    EXPECT_EQ(vol1.fs_type, FS_EXFAT);
}

// The size that counts is what remains for 1: after the first 0x80000 sectors: 0x4000 sectors (8
// MiB) give FAT12, 500000 FAT16, 0x1000000 (8 GiB) FAT32 and 0x4000000 (32 GiB) exFAT. The last
// row shows that FM_EXFAT overrides the choice by size.
TEST_F(FatfsTest, MakeFilesystemChoosesTypeBySize) {
    struct Case {
        DWORD card;
        BYTE opt;
        BYTE type;
    } cases[] = {
        {0x80000 + 0x4000, FM_ANY, FS_FAT12},    {0x80000 + 500000, FM_ANY, FS_FAT16},
        {0x80000 + 0x1000000, FM_ANY, FS_FAT32}, {0x80000 + 0x4000000, FM_ANY, FS_EXFAT},
        {0x80000 + 500000, FM_EXFAT, FS_EXFAT},
    };
    for(const Case& c : cases) {
        card_sectors = c.card;
        make_volumes(c.opt);
        EXPECT_EQ(vol1.fs_type, c.type) << c.card;
    }
}

TEST_F(FatfsTest, FreeSpaceFollowsFiles) {
    make_volumes();
    DWORD free_before = 0;
    FATFS* fs = nullptr;
    ASSERT_EQ(f_getfree("1:", &free_before, &fs), FR_OK);
    // n_fatent counts two reserved entries besides the clusters, hence the 2 taken off.
    uint64_t total = uint64_t{fs->n_fatent - 2} * fs->csize * 512;
    EXPECT_LE(total, uint64_t{475712} * 512);
    // The filesystem's own structures may cost some space, but less than a tenth of the partition.
    EXPECT_GT(total, uint64_t{475712} * 512 * 9 / 10);
    EXPECT_EQ(free_before, fs->n_fatent - 2);
    size_t cluster = fs->csize * 512u;
    // One byte more than a cluster takes up a second one, so the free count drops by exactly 2.
    ASSERT_EQ(write_file("1:/a.bin", std::string(cluster + 1, 'x')), FR_OK);
    DWORD free_after = 0;
    ASSERT_EQ(f_getfree("1:", &free_after, &fs), FR_OK);
    EXPECT_EQ(free_before - free_after, 2u);
}

TEST_F(FatfsTest, LabelsLandOnTheirVolume) {
    make_volumes(FM_ANY); // /ext of this card becomes FAT16
    TCHAR label[34] = "x";
    ASSERT_EQ(f_setlabel("0:Norvane SD"), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "Norvane SD"); // exFAT keeps the case
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    // The buffer still holds the other drive's label, so an empty label has to be written out, not
    // just left unset.
    EXPECT_STREQ(label, "");
    ASSERT_EQ(f_setlabel("1:Norvane SD"), FR_OK);
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "NORVANE SD"); // FAT upper-cases
    // Twelve characters, one more than the 11 a FAT label can hold.
    EXPECT_EQ(f_setlabel("1:twelve chars"), FR_INVALID_NAME);
    // Formatting empties the volume and its label.
    BYTE work[FF_MAX_SS];
    ASSERT_EQ(write_file("0:/keep.txt", "k"), FR_OK);
    // Formats a mounted drive; the calls after it work without a new f_mount.
    ASSERT_EQ(f_mkfs("0:", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    EXPECT_EQ(list("0:/").size(), 0u);
}

TEST_F(FatfsTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    make_volumes();
    ASSERT_EQ(f_mkdir("1:/Apps_Data"), FR_OK);
    // A name differing in case alone counts as the same entry.
    EXPECT_EQ(f_mkdir("1:/apps_data"), FR_EXIST);
    ASSERT_EQ(write_file("1:/APPS_DATA/Vorn.JSON", "{}"), FR_OK);
    EXPECT_EQ(read_file("1:/apps_data/vorn.json"), "{}");
    // The listing gives the spelling used at creation, whichever spelling the path had.
    EXPECT_EQ(list("1:/apps_data"), std::vector<std::string>{"Vorn.JSON"});
    ASSERT_EQ(write_file("1:/Привет.txt", "ru"), FR_OK);
    // Case folding covers Cyrillic letters as well as ASCII.
    EXPECT_EQ(read_file("1:/пРИВЕТ.TXT"), "ru");
}

// The error tells where a path fails: FR_INVALID_NAME for a malformed one, FR_NO_PATH when a
// parent is missing or is a file, FR_NO_FILE when just the last part is missing.
TEST_F(FatfsTest, PathRules) {
    make_volumes();
    ASSERT_EQ(f_mkdir("1:/dir"), FR_OK);
    ASSERT_EQ(write_file("1:/dir/f.txt", "data"), FR_OK);
    struct Case {
        const char* path;
        FRESULT stat;
    } cases[] = {
        {"1:/dir/f.txt", FR_OK},
        {"1://dir//f.txt", FR_OK}, // doubled separators fold
        {"1:\\dir\\f.txt", FR_OK},
        {"1:/dir/f.txt. ", FR_OK}, // trailing dots and blanks are dropped
        {"1:/dir/../dir/f.txt", FR_INVALID_NAME},
        {"1:/./dir", FR_INVALID_NAME},
        {"1:/dir/f*.txt", FR_INVALID_NAME},
        {"1:/dir/f?.txt", FR_INVALID_NAME},
        {"1:/dir/a:b", FR_INVALID_NAME},
        {"dir/a:b", FR_INVALID_DRIVE}, // only a drive number may precede a colon
        {"1:/", FR_INVALID_NAME},      // the root has no entry to stat
        {"1:", FR_INVALID_NAME},
        {"1:/missing/f.txt", FR_NO_PATH},
        {"1:/dir/missing", FR_NO_FILE},
        {"1:/dir/f.txt/x", FR_NO_PATH},
        {"2:/dir", FR_INVALID_DRIVE},
        {"C:/dir", FR_INVALID_DRIVE},
    };
    for(const Case& c : cases) {
        FILINFO fno;
        EXPECT_EQ(f_stat(c.path, &fno), c.stat) << c.path;
    }
}

TEST_F(FatfsTest, NothingOutsideTheVolumeIsReached) {
    make_volumes();
    std::string vol = root + "/vol1";
    // The links are planted through the host, straight into the directory that backs 1:.
    fs::create_symlink(outside, vol + "/link_dir");
    fs::create_symlink(outside + "/secret.txt", vol + "/link_file");
    const char* refused[] = {
        "1:/link_dir/secret.txt",
        "1:/link_file",
        "1:/../fatfs_outside/secret.txt",
        "1:/..",
        "1:../vol0",
    };
    for(const char* path : refused) {
        FIL f;
        // FA_OPEN_ALWAYS would create a missing file, so a refusal here also means that nothing
        // gets created.
        EXPECT_NE(f_open(&f, path, FA_READ | FA_WRITE | FA_OPEN_ALWAYS), FR_OK) << path;
        EXPECT_NE(f_unlink(path), FR_OK) << path;
    }
    // An absolute host path is a path inside the volume.
    FILINFO fno;
    EXPECT_EQ(f_stat(("1:" + outside + "/secret.txt").c_str(), &fno), FR_NO_PATH);
    // Links are left out of the listing too, so the volume looks empty.
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});
    std::ifstream in(outside + "/secret.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "outside");
    EXPECT_TRUE(fs::is_symlink(vol + "/link_file"));
}

TEST_F(FatfsTest, OpenModes) {
    make_volumes();
    ASSERT_EQ(write_file("1:/f.txt", "hello"), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "1:/f.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(f_open(&f, "1:/nope.txt", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "1:/no/f.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    ASSERT_EQ(f_mkdir("1:/d"), FR_OK);
    // A directory is not a file to open: plain reading reports it as missing, while a mode that
    // could create it is denied.
    EXPECT_EQ(f_open(&f, "1:/d", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "1:/d", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);

    ASSERT_EQ(f_open(&f, "1:/f.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    // Appending starts at the end, after the 5 bytes of "hello".
    EXPECT_EQ(f_tell(&f), 5u);
    UINT n = 0;
    ASSERT_EQ(f_write(&f, "!", 1, &n), FR_OK);
    char buf[8];
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_DENIED);
    f_close(&f);
    EXPECT_EQ(read_file("1:/f.txt"), "hello!");

    // Truncation happens even without write access, as FatFs does.
    ASSERT_EQ(f_open(&f, "1:/f.txt", FA_READ | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    f_close(&f);
}

TEST_F(FatfsTest, SeekClipsOrExtends) {
    make_volumes();
    ASSERT_EQ(write_file("1:/f.bin", "12345"), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "1:/f.bin", FA_READ), FR_OK);
    // Without write access a seek past the end stops at the size, 5.
    ASSERT_EQ(f_lseek(&f, 100), FR_OK);
    EXPECT_EQ(f_tell(&f), 5u);
    // Preset to a nonzero value, so that the 0 seen below must come from f_read.
    UINT n = 9;
    char buf[4];
    EXPECT_EQ(f_read(&f, buf, 4, &n), FR_OK);
    EXPECT_EQ(n, 0u);
    f_close(&f);
    ASSERT_EQ(f_open(&f, "1:/f.bin", FA_READ | FA_WRITE), FR_OK);
    // With write access the same seek grows the file to 100 bytes; f_truncate then cuts it at the
    // current position, 2.
    ASSERT_EQ(f_lseek(&f, 100), FR_OK);
    EXPECT_EQ(f_size(&f), 100u);
    ASSERT_EQ(f_lseek(&f, 2), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 2u);
    f_close(&f);
    EXPECT_EQ(read_file("1:/f.bin"), "12");
}

TEST_F(FatfsTest, DirectoriesListAndRemove) {
    make_volumes();
    ASSERT_EQ(f_mkdir("1:/d"), FR_OK);
    ASSERT_EQ(f_mkdir("1:/d/sub/"), FR_OK); // a trailing separator is accepted
    ASSERT_EQ(write_file("1:/d/b.txt", "b"), FR_OK);
    ASSERT_EQ(write_file("1:/d/A.txt", "a"), FR_OK);
    // Order goes by name, not by creation: sub was made first and A.txt last.
    EXPECT_EQ(list("1:/d"), (std::vector<std::string>{"A.txt", "b.txt", "sub"}));
    EXPECT_EQ(f_unlink("1:/d"), FR_DENIED);

    // Removing entries while walking skips nothing; a rewind starts again.
    DIR d;
    ASSERT_EQ(f_opendir(&d, "1:/d"), FR_OK);
    FILINFO fno;
    int seen = 0;
    while(f_readdir(&d, &fno) == FR_OK && fno.fname[0] != 0) {
        seen++;
        EXPECT_EQ(f_unlink(("1:/d/" + std::string(fno.fname)).c_str()), FR_OK);
    }
    EXPECT_EQ(seen, 3);
    // A null FILINFO rewinds the directory; the next read finds it empty because the loop removed
    // all three entries.
    ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fno), FR_OK);
    EXPECT_EQ(fno.fname[0], 0);
    f_closedir(&d);
    EXPECT_EQ(f_unlink("1:/d"), FR_OK);
    EXPECT_EQ(f_opendir(&d, "1:/d"), FR_NO_PATH);
}

TEST_F(FatfsTest, RenameStaysOnItsDriveAndOutOfItsSubtree) {
    make_volumes();
    ASSERT_EQ(f_mkdir("1:/a"), FR_OK);
    ASSERT_EQ(f_mkdir("1:/a/b"), FR_OK);
    EXPECT_EQ(f_rename("1:/a", "1:/a/b/c"), FR_INVALID_NAME);
    EXPECT_EQ(f_rename("1:/a", "0:/a"), FR_INVALID_DRIVE);
    // A target without a drive number stays on the source's drive, and the subdirectory moves
    // along.
    ASSERT_EQ(f_rename("1:/a", "/z"), FR_OK);
    FILINFO fno;
    EXPECT_EQ(f_stat("1:/z/b", &fno), FR_OK);
}

TEST_F(FatfsTest, MountFailuresAndStaleHandles) {
    make_volumes();
    ASSERT_EQ(write_file("1:/f.txt", "x"), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "1:/f.txt", FA_READ), FR_OK);
    card_ready = false;
    FILINFO fno;
    EXPECT_EQ(f_stat("1:/f.txt", &fno), FR_NOT_READY);
    card_ready = true;
    EXPECT_EQ(f_stat("1:/f.txt", &fno), FR_OK); // mounted again on use
    char c;
    UINT n;
    // The remount does not revive handles opened before the card went away.
    EXPECT_EQ(f_read(&f, &c, 1, &n), FR_INVALID_OBJECT);
    f_close(&f);

    // The injected fault lasts until 1: is formatted, after which the mount succeeds.
    host_fatfs_inject_no_filesystem(1, true);
    EXPECT_EQ(f_mount(&vol1, "1:", 1), FR_NO_FILESYSTEM);
    BYTE work[FF_MAX_SS];
    ASSERT_EQ(f_mkfs("1:", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
    EXPECT_EQ(f_mount(&vol1, "1:", 1), FR_OK);
    EXPECT_EQ(f_unmount("1:"), FR_OK);
    EXPECT_EQ(f_stat("1:/f.txt", &fno), FR_NOT_ENABLED);
}

TEST_F(FatfsTest, FactoryFormatMakesBothVolumesOnce) {
    ASSERT_TRUE(host_fatfs_factory_format(root.c_str(), 1000000));
    ASSERT_EQ(f_mount(&vol0, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&vol1, "1:", 1), FR_OK);
    EXPECT_EQ(vol0.fs_type, FS_EXFAT);
    EXPECT_EQ(vol1.sectors, 475712u);
    ASSERT_EQ(write_file("1:/kept.txt", "kept"), FR_OK);
    // A card that has its table already is left alone.
    ASSERT_TRUE(host_fatfs_factory_format(root.c_str(), 1000000));
    EXPECT_EQ(read_file("1:/kept.txt"), "kept");
    // A card of 0x80000 sectors has nothing left for the second volume.
    EXPECT_FALSE(host_fatfs_factory_format((root + "/small").c_str(), 0x80000));
}

} // namespace
