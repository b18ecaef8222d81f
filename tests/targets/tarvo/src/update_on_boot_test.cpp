// Update-on-boot on a card with both volumes: what jumps and what returns.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/init.h"
#include "core/memmgr.h"
#include "fatfs.h"
#include "ff.h"
#include "host_fatfs.h"
#include "mcu_board.h"
#include "mcu_core.h"
#include "mcu_sdmmc.h"
#include "mcu_sram.h"
#include "mivo_hal.h"
#include "mivo_hal_version.h"
#include "update_on_boot.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The seed is fixed, so the same size and seed give the same bytes on each run and in each
// process. Death-test children and a second Card rely on that.
Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(size);
    for(uint8_t& b : out)
        b = static_cast<uint8_t>(generator());
    return out;
}

uint32_t zlib_crc(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// The buffer holds eight digits and the closing zero. Small values keep their leading zeros, so
// 0x5A gives "0000005A".
std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(value));
    return text;
}

// What the device would find on its card; each case starts from a good
// update and breaks one thing.
struct Card {
    // This is the path as the device writes it, while manifest_at and stage_at are host places for
    // the same files: /ext corresponds to vol1 and /bkp to vol0. A case that moves the update has
    // to change all three together.
    std::string pointer = "/ext/update/staging/update.json";
    bool pointer_present = true;
    // Where the manifest lies, under the eMMC folder.
    std::string manifest_at = "vol1/update/staging/update.json";
    bool manifest_present = true;
    // When set, this text is used as it stands, and version, target, stage_entry, crc and the
    // padding have no effect.
    std::optional<std::string> manifest; // none: made from the fields below
    int version = 1;
    int target = -1; // -1: the device's
    // A raw piece of JSON with its own trailing comma, so a case can drop the whole entry by
    // making it empty and still leave valid JSON.
    std::string stage_entry = "\"updater_stage\": \"stage.bin\",";
    std::string stage_at = "vol1/update/staging/stage.bin";
    bool stage_present = true;
    Bytes stage = random_bytes(3000, 7);
    // While false, the manifest gets the CRC of whatever stage holds when the card is laid, so a
    // case may swap the stage without touching crc.
    bool crc_given = false;
    uint32_t crc = 0;
    size_t manifest_pad_to = 0; // pads the manifest with blanks to this size
};

// Each test gets a host folder of its own as the eMMC and a freshly inserted card. lay() writes a
// Card's files into it, and the test then runs the boot code over them.
class UpdateOnBootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The core and early hardware set-up run once per process, while the calls after them
        // reset the state that tests leave behind.
        static std::once_flag once;
        std::call_once(once, [] {
            mivo_init();
            mivo_hal_init_early();
        });
        mcu_dwt_enable(true);
        mcu_sdmmc_reset_state();
        fatfs_deinit();
        // A death test's child works on its parent's folder.
        const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Names of parameterised tests contain slashes, which would turn the one folder name into
        // nested folders.
        for(char& c : name) {
            if(c == '/')
                c = '_';
        }
        // The process number keeps parallel runs apart. In a child it is the parent's number, so
        // both sides arrive at the same folder, and the child skips the removal below.
        dir_ = ::testing::TempDir() + name + "_" + std::to_string(child ? ::getppid() : ::getpid());
        if(!child)
            fs::remove_all(dir_);
        fs::create_directories(dir_);
        emmc_ = dir_ + "/emmc";
        host_fatfs_set_root(emmc_.c_str());
        ASSERT_TRUE(host_fatfs_factory_format(emmc_.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS));
        ASSERT_TRUE(mcu_sd_card_insert(McuSdCardMmcHighCapacity, (dir_ + "/emmc.img").c_str(),
                                       MCU_SD_CARD_DEFAULT_BLOCKS));
    }

    void TearDown() override {
        platform_boot_update_sys_deinit();
        mcu_sd_card_remove();
        fs::remove_all(dir_);
    }

    // Makes the parent folders and replaces any earlier file. The content is written by its
    // length, so an empty text or one with a zero byte inside arrives complete. A failed ASSERT
    // here ends put() only, not the calling test.
    void put(const std::string& at, const std::string& content) {
        const fs::path path = emmc_ + "/" + at;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << path;
    }

    static std::string manifest_text(const Card& card) {
        if(card.manifest)
            return *card.manifest;
        const int target = card.target >= 0 ? card.target : mivo_hal_version_get_hw_target();
        // Taken at the time of laying, after the case has made its changes; a case that wants a
        // mismatch has to fix crc beforehand.
        const uint32_t crc = card.crc_given ? card.crc : zlib_crc(card.stage);
        std::string text = "{\"version\": " + std::to_string(card.version) +
                           ", \"target\": " + std::to_string(target) +
                           ", \"updater_stage_crc32\": " + std::to_string(crc) + ", " +
                           card.stage_entry +
                           " \"updater_resources\": \"resources.ths\", \"updater_dfu\": \"\","
                           " \"update_name\": \"test update\"}";
        // Blanks after the closing brace are still valid JSON, so the size is the only thing that
        // changes. The text is never cut.
        if(text.size() < card.manifest_pad_to)
            text.append(card.manifest_pad_to - text.size(), ' ');
        return text;
    }

    // The pointer file goes to volume 1 in each case, even when its text names a manifest on /bkp.
    void lay(const Card& card) {
        if(card.pointer_present)
            put("vol1/.sys_update.txt", card.pointer);
        if(card.manifest_present)
            put(card.manifest_at, manifest_text(card));
        if(card.stage_present)
            put(card.stage_at, std::string(card.stage.begin(), card.stage.end()));
    }

    // The line a jump is expected to print. EXPECT_EXIT uses it as a pattern on the child's error
    // output, and it holds no characters with a special meaning there.
    static std::string jump_report(const Bytes& stage) {
        return "mcu: SRAM image of " + std::to_string(stage.size()) + " bytes, CRC-32 " +
               hex8(zlib_crc(stage));
    }

    std::string dir_;
    std::string emmc_;
};

// ---- A good update jumps ----------------------------------------------------

struct JumpCase {
    const char* name;
    void (*arrange)(Card&);
};

// GoogleTest picks this up to print the parameter, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const JumpCase& c, std::ostream* os) {
    *os << c.name;
}

// Cards that must still boot, several of them exactly on a limit: the largest and the smallest
// stage, the longest manifest and the longest pointer. The matching step past the limit stands in
// fail_cases.
const JumpCase jump_cases[] = {
    {"staging_on_ext", [](Card&) {}},
    {"recovery_on_bkp",
     [](Card& c) {
         c.pointer = "/bkp/recovery/update.json";
         c.manifest_at = "vol0/recovery/update.json";
         c.stage_at = "vol0/recovery/stage.bin";
     }},
    {"stage_of_exactly_2_MiB", [](Card& c) { c.stage = random_bytes(UPDATE_STAGE_MAX_SIZE, 11); }},
    {"stage_of_one_byte", [](Card& c) { c.stage = {0x5A}; }},
    {"manifest_of_exactly_2047_bytes", [](Card& c) { c.manifest_pad_to = 2047; }},
    {"pointer_of_exactly_255_bytes",
     [](Card& c) {
         // "/ext/" takes 5 characters and "/update.json" 12, so the folder gets 238 and the whole
         // pointer is 255 long.
         const std::string folder(255 - 5 - 12, 'd');
         c.pointer = "/ext/" + folder + "/update.json";
         c.manifest_at = "vol1/" + folder + "/update.json";
         c.stage_at = "vol1/" + folder + "/stage.bin";
     }},
    {"stage_in_a_subfolder_of_the_manifest",
     [](Card& c) {
         // The stage entry is taken relative to the manifest's folder, and it may contain a
         // subfolder.
         c.stage_entry = "\"updater_stage\": \"bin/stage.bin\",";
         c.stage_at = "vol1/update/staging/bin/stage.bin";
     }},
};

class UpdateOnBootJumpTest : public UpdateOnBootTest,
                             public ::testing::WithParamInterface<JumpCase> {};

TEST_P(UpdateOnBootJumpTest, CopiesTheCheckedStageToSramAndJumps) {
    Card card;
    GetParam().arrange(card);
    lay(card);
    // Checks the card itself: a pointer over the limit would make the case fail for a reason it is
    // not about.
    ASSERT_EQ(card.pointer.size() <= UPDATE_POINTER_PATH_MAX, true);
    // The report carries zlib's CRC of the stage: the bytes at 0x20000000
    // are the stage's.
    EXPECT_EXIT(platform_boot_to_update(), ::testing::ExitedWithCode(McuResetReasonJumpSram),
                jump_report(card.stage));
}

// The case name becomes part of the test name, so names in the table must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cards, UpdateOnBootJumpTest, ::testing::ValuesIn(jump_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Every failure returns, with nothing left behind -----------------------

struct FailCase {
    const char* name;
    void (*arrange)(Card&);
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

// Cards that must be turned down. For the pointer with a zero byte, the given length of 36 counts
// 31 characters of a good path, the zero and ".old"; without that length the string would end at
// the zero and the card would be a good one.
const FailCase fail_cases[] = {
    {"no_pointer_file", [](Card& c) { c.pointer_present = false; }},
    {"empty_pointer_file", [](Card& c) { c.pointer = ""; }},
    {"pointer_of_256_bytes",
     [](Card& c) {
         // The folder gets 239 characters here, so the pointer is 256 long. Manifest and stage lie
         // where it points, which leaves the length as the only reason to refuse.
         const std::string folder(256 - 5 - 12, 'd');
         c.pointer = "/ext/" + folder + "/update.json";
         c.manifest_at = "vol1/" + folder + "/update.json";
         c.stage_at = "vol1/" + folder + "/stage.bin";
     }},
    {"pointer_ending_in_a_line_end", [](Card& c) { c.pointer += "\n"; }},
    {"pointer_with_a_zero_byte",
     [](Card& c) { c.pointer = std::string("/ext/update/staging/update.json\0.old", 36); }},
    {"pointer_naming_no_volume", [](Card& c) { c.pointer = "update/staging/update.json"; }},
    {"pointer_to_a_look_alike_volume",
     [](Card& c) {
         // If only "/ext" were compared, the rest would read "ra/update.json" on volume 1. A
         // complete update lies exactly there, so such a match would jump and the test would
         // notice.
         c.pointer = "/extra/update.json";
         c.manifest_at = "vol1/ra/update.json";
         c.stage_at = "vol1/ra/stage.bin";
     }},
    {"missing_manifest", [](Card& c) { c.manifest_present = false; }},
    {"empty_manifest", [](Card& c) { c.manifest = ""; }},
    {"manifest_of_2048_bytes", [](Card& c) { c.manifest_pad_to = 2048; }},
    {"manifest_that_is_not_json",
     [](Card& c) { c.manifest = "{\"version\": 1, \"updater_stage\": "; }},
    {"manifest_of_version_2", [](Card& c) { c.version = 2; }},
    {"manifest_for_another_target",
     [](Card& c) { c.target = (mivo_hal_version_get_hw_target() + 1) & 0xFF; }},
    {"manifest_without_a_stage", [](Card& c) { c.stage_entry = ""; }},
    {"manifest_with_an_empty_stage", [](Card& c) { c.stage_entry = "\"updater_stage\": \"\","; }},
    {"missing_stage", [](Card& c) { c.stage_present = false; }},
    {"empty_stage",
     [](Card& c) {
         c.stage.clear();
         // The manifest then carries 0, which is also the CRC-32 of no bytes, so the CRC agrees
         // and the card has to be refused for the empty stage.
         c.crc_given = true;
     }},
    {"stage_one_byte_over_2_MiB",
     [](Card& c) { c.stage = random_bytes(UPDATE_STAGE_MAX_SIZE + 1, 3); }},
    {"stage_crc_off_by_one_bit",
     [](Card& c) {
         c.crc_given = true;
         // The stage is intact and only bit 16 of the manifest's CRC is flipped.
         c.crc = zlib_crc(c.stage) ^ 0x00010000U;
     }},
    {"stage_changed_by_one_bit",
     [](Card& c) {
         c.crc_given = true;
         // The CRC must be taken before the byte is changed; the other way round it would match
         // the changed stage. Index 1234 lies within the default 3000 bytes.
         c.crc = zlib_crc(c.stage);
         c.stage[1234] ^= 0x08;
     }},
};

class UpdateOnBootFailTest : public UpdateOnBootTest,
                             public ::testing::WithParamInterface<FailCase> {};

TEST_P(UpdateOnBootFailTest, ReturnsWithBothVolumesUnmountedAndTheHeapAsBefore) {
    Card card;
    GetParam().arrange(card);
    lay(card);
    // Measured after the card is laid, so the comparison covers the boot attempt alone.
    const size_t free_before = memmgr_get_free_heap();
    // The call has to come back: a jump ends the process, as the exit code in the jump test shows.
    platform_boot_to_update();
    EXPECT_EQ(memmgr_get_free_heap(), free_before) << "nothing kept from the heap";
    DWORD clusters = 0;
    FATFS* volume = nullptr;
    // FatFs answers for the free space of a mounted volume only, so anything but FR_OK shows that
    // the volume was released.
    EXPECT_NE(f_getfree("0:/", &clusters, &volume), FR_OK) << "volume 0 still mounted";
    EXPECT_NE(f_getfree("1:/", &clusters, &volume), FR_OK) << "volume 1 still mounted";
}

INSTANTIATE_TEST_SUITE_P(Cards, UpdateOnBootFailTest, ::testing::ValuesIn(fail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The card and the volumes -----------------------------------------------

TEST_F(UpdateOnBootTest, NoCardReturns) {
    lay(Card{});
    // The files stay in the host folder; only the card is gone, so its absence is what stops the
    // update.
    mcu_sd_card_remove();
    const size_t free_before = memmgr_get_free_heap();
    platform_boot_to_update();
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

TEST_F(UpdateOnBootTest, SecondVolumeWithoutFilesystemLeavesTheFirstUnmounted) {
    lay(Card{});
    // Volume 0 mounts and volume 1 does not, which is the case where the mount step has to undo
    // its first half before it returns false.
    host_fatfs_inject_no_filesystem(1, true);
    const size_t free_before = memmgr_get_free_heap();
    platform_boot_update_sys_init();
    EXPECT_FALSE(platform_boot_update_mount_fs());
    DWORD clusters = 0;
    FATFS* volume = nullptr;
    EXPECT_NE(f_getfree("0:/", &clusters, &volume), FR_OK);
    EXPECT_EQ(memmgr_get_free_heap(), free_before) << "both volume objects released";
    // Switched off by hand so that later tests in this process find a file system on volume 1
    // again.
    host_fatfs_inject_no_filesystem(1, false);
}

TEST_F(UpdateOnBootTest, StageLargerThanTheFreeHeapReturnsInsteadOfHalting) {
    Card card;
    card.stage = random_bytes(1024 * 1024, 5);
    lay(card);
    // Leave less than the stage as the largest free block.
    const size_t leave = 512 * 1024;
    // Shrinks the largest free block to about 512 KiB. The stage of 1 MiB is under the 2 MiB
    // limit, so its size is allowed and only the allocation can fail.
    void* ballast = memmgr_malloc(memmgr_heap_get_max_free_block() - leave);
    // Confirms the set-up, since a second large block elsewhere in the heap could still hold the
    // stage.
    ASSERT_LT(memmgr_heap_get_max_free_block(), card.stage.size());
    const size_t free_before = memmgr_get_free_heap();
    platform_boot_to_update();
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    memmgr_free(ballast);
}

// ---- The steps on their own -------------------------------------------------

struct PointerCase {
    const char* name;
    const char* text;
    const char* path; // null: refused
};

void PrintTo(const PointerCase& c, std::ostream* os) {
    *os << c.name;
}

// The four characters of the prefix become "1:/" or "0:/" and the rest keeps its own slash, hence
// the double one: "/ext/u.json" gives "1:/" plus "/u.json". A line end passes through this step
// unchanged; the whole boot with such a pointer is among the failing cases.
const PointerCase pointer_cases[] = {
    {"ext_becomes_volume_1", "/ext/update/staging/update.json", "1://update/staging/update.json"},
    {"bkp_becomes_volume_0", "/bkp/recovery/update.json", "0://recovery/update.json"},
    {"line_end_is_kept", "/ext/u.json\r\n", "1://u.json\r\n"},
    {"ext_without_separator_is_refused", "/ext", nullptr},
    {"another_prefix_is_refused", "/data/update.json", nullptr},
    {"drive_prefix_is_refused", "1:/update.json", nullptr},
};

class UpdateOnBootPointerTest : public UpdateOnBootTest,
                                public ::testing::WithParamInterface<PointerCase> {};

TEST_P(UpdateOnBootPointerTest, NamesTheManifestOnItsVolume) {
    put("vol1/.sys_update.txt", GetParam().text);
    // Here the steps run one by one, so the test does the set-up and the mount itself before it
    // reads the pointer file.
    platform_boot_update_sys_init();
    ASSERT_TRUE(platform_boot_update_mount_fs());
    MivoString* path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
    if(GetParam().path == nullptr) {
        EXPECT_EQ(path, nullptr);
    } else {
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(mivo_string_get_cstr(path), GetParam().path);
        // The caller owns the returned path and has to free it; a refused pointer gives null, and
        // nothing is to be freed.
        mivo_string_free(path);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, UpdateOnBootPointerTest, ::testing::ValuesIn(pointer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateOnBootTest, ManifestPathsLieInTheManifestFolder) {
    lay(Card{});
    platform_boot_update_sys_init();
    ASSERT_TRUE(platform_boot_update_mount_fs());
    UpdateManifest* manifest = platform_boot_load_update_config("1://update/staging/update.json");
    ASSERT_NE(manifest, nullptr);
    EXPECT_STREQ(mivo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathStage)),
                 "1://update/staging/stage.bin");
    EXPECT_STREQ(
        mivo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPathResources)),
        "1://update/staging/resources.ths");
    // The manifest's updater_dfu is "", and it stays empty instead of turning into the bare folder
    // path.
    EXPECT_TRUE(mivo_string_empty(updater_manifest_get_path(manifest, UpdateManifestPathDfu)));
    EXPECT_STREQ(updater_manifest_get_update_name(manifest), "test update");

    uint8_t* buffer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(platform_boot_load_and_verify_stage(manifest, &buffer, &size));
    // A second default Card has the same stage as the one laid above, because its bytes come from
    // a fixed seed.
    Card reference;
    ASSERT_EQ(size, reference.stage.size());
    EXPECT_EQ(Bytes(buffer, buffer + size), reference.stage);
    // After a successful load the buffer belongs to the caller and is released separately from the
    // manifest.
    memmgr_free(buffer);
    updater_manifest_free(manifest);
}

TEST_F(UpdateOnBootTest, JumpMovesTheImageToTheStartOfSram) {
    const Bytes stage = random_bytes(777, 21);
    auto* buffer = static_cast<uint8_t*>(memmgr_malloc(stage.size()));
    std::copy(stage.begin(), stage.end(), buffer);
    // The jump happens in a child process, so this process still owns the buffer and frees it
    // afterwards. No card is laid, because the step needs only the image in memory.
    EXPECT_EXIT({ platform_boot_jump_to_stage(buffer, stage.size()); },
                ::testing::ExitedWithCode(McuResetReasonJumpSram), jump_report(stage));
    memmgr_free(buffer);
}

} // namespace
