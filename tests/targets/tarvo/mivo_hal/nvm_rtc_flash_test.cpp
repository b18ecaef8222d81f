/*
 * Drives the backup-memory record, the real-time clock, the one-time-programmable flash area and
 * the random generator through their mivo_hal calls, then checks the result on the simulated chip:
 * raw bytes, registers, lock state and read counts. The fixtures start the core first and then put
 * the block under test in a known state. Refusals come in two forms: a false return, after which
 * the case goes on to check that state is unchanged, and a halt with "mivo_check failed", which is
 * run as a death test so that its effects stay in a child process.
 */
#include <gtest/gtest.h>

#include <string>

#include <cstring>
#include <ctime>

#include "core/log.h"
#include "host_kernel.h"
#include "mcu_backup.h"
#include "mcu_flash.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_flash.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_random.h"
#include "mivo_hal_rtc.h"

namespace {

// Parameterised cases are named by their index: their values hold pointers.
using case_name = mivo_test::CaseIndexName;

// Compares field by field, so padding bytes in the struct can play no part.
bool same(const DateTime& a, const DateTime& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.day == b.day &&
           a.month == b.month && a.year == b.year && a.weekday == b.weekday;
}

// The first two fields are planted as the record's header; kept says whether the flags and boot
// mode behind it must survive the early init.
struct NvmCase {
    uint32_t magic;
    uint32_t version;
    bool kept;
};

class NvmTest : public mivo_test::CoreTest, public ::testing::WithParamInterface<NvmCase> {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The NVM init is left to the case, because the record has to be in the SRAM before it
        // runs.
        mivo_hal_bus_init_early();
    }
};

TEST_P(NvmTest, RecordWithAnotherMagicOrVersionIsReset) {
    const NvmCase c = GetParam();
    uint8_t* sram = mcu_backup_sram();
    // Flags are bit numbers, hence the shift; the boot mode is stored as a plain value in the word
    // after them.
    const uint32_t words[6] = {
        c.magic, c.version, 1U << MivoHalNvmFlagDebug, MivoHalNvmBootModeUpdate, 0, 0};
    std::memcpy(sram, words, sizeof(words));
    mivo_hal_nvm_init_early();
    uint32_t after[6];
    std::memcpy(after, sram, sizeof(after));
    // The header must be valid on both paths: a kept record already has it, and a reset one gets
    // it rewritten, so 0xDEADBEEF becomes 0xB00B0005.
    EXPECT_EQ(after[0], 0xB00B0005U);
    EXPECT_EQ(after[1], 1U);
    EXPECT_EQ(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug), c.kept);
    EXPECT_EQ(mivo_hal_nvm_get_boot_mode(),
              c.kept ? MivoHalNvmBootModeUpdate : MivoHalNvmBootModeNormal);
    // The Debug flag sets the log level at boot.
    EXPECT_EQ(mivo_log_get_level(), c.kept ? MivoLogLevelDebug : MivoLogLevelInfo);
}

// One matching record, then a wrong version, a wrong magic, and zeroed memory where both differ.
INSTANTIATE_TEST_SUITE_P(Records, NvmTest,
                         ::testing::Values(NvmCase{0xB00B0005U, 1, true},
                                           NvmCase{0xB00B0005U, 2, false},
                                           NvmCase{0xDEADBEEFU, 1, false}, NvmCase{0, 0, false}),
                         case_name());

TEST(NvmLayoutTest, FlagsAndBootModeAtTheirOffsets) {
    mivo_test::core_start();
    mivo_hal_nvm_reset();
    mivo_hal_nvm_set_flag(MivoHalNvmFlagStorageFormatInternal);
    mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeUpdate);
    const uint8_t* sram = mcu_backup_sram();
    // Words are little-endian, so 0xB00B0005 is stored as 05 00 0B B0. The flag is bit 2, giving 4
    // at offset 8, and the boot mode gives 1 at offset 12. A change to this layout would misread
    // records kept across a reset.
    const uint8_t expected[24] = {0x05, 0x00, 0x0B, 0xB0, 1, 0, 0, 0, 4, 0, 0, 0,
                                  1,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(sram, expected, sizeof(expected)));
    mivo_hal_nvm_reset_flag(MivoHalNvmFlagStorageFormatInternal);
    EXPECT_FALSE(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagStorageFormatInternal));
    EXPECT_DEATH(mivo_hal_nvm_set_flag(MivoHalNvmFlagCount), "mivo_check failed");
}

void set_clock_in_interrupt() {
    HostKernelIsrScope in_interrupt(16 + 61);
    const DateTime value = {0, 0, 0, 1, 1, 2030, 2};
    mivo_hal_rtc_set_datetime(&value);
}

class RtcTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The loss must come before the init calls, which look for the marker in the backup
        // registers; with it gone they load the default date.
        mcu_backup_domain_lose();
        mcu_rtc_set_host_time(1700000000);
        mivo_hal_bus_init_early();
        mivo_hal_rtc_init_early();
        mivo_hal_rtc_init();
    }
    void TearDown() override {
        // The host time is not held by the fixture, so it is put back after each case.
        mcu_rtc_set_host_time(0);
    }
};

TEST_F(RtcTest, LostBackupDomainGivesTheDefaultDateAndTheMarker) {
    DateTime now;
    mivo_hal_rtc_get_datetime(&now);
    EXPECT_EQ(now.year, 2025);
    EXPECT_EQ(now.month, 1);
    EXPECT_EQ(now.day, 1);
    EXPECT_EQ(now.hour, 0);
    EXPECT_EQ(now.weekday, 3);
    EXPECT_EQ(mcu_backup_register_read(0), 0x10F1U);
    // A second start with the marker present keeps the time.
    mcu_rtc_set_host_time(1700000000 + 3600);
    // The host time has moved by 3600 seconds, so hour 0 becomes 1. Had the default date been
    // loaded again, the hour would still read 0.
    mivo_hal_rtc_init_early();
    mivo_hal_rtc_init();
    mivo_hal_rtc_get_datetime(&now);
    EXPECT_EQ(now.hour, 1);
}

TEST_F(RtcTest, LastSecondOfTheCenturyRoundTripsAndTimeRuns) {
    const DateTime last = {23, 59, 59, 31, 12, 2099, 4};
    ASSERT_TRUE(mivo_hal_rtc_set_datetime(&last));
    DateTime read;
    mivo_hal_rtc_get_datetime(&read);
    EXPECT_TRUE(same(read, last));
    // One second before 2100 in UTC. The value is beyond a signed 32-bit integer but still fits an
    // unsigned one.
    EXPECT_EQ(mivo_hal_rtc_get_timestamp(), 4102444799U);
    mcu_rtc_set_host_time(1700000000 + 2);
    mivo_hal_rtc_get_datetime(&read);
    // The two year digits wrap; the weekday goes on.
    EXPECT_EQ(read.year, 2000);
    EXPECT_EQ(read.month, 1);
    EXPECT_EQ(read.day, 1);
    EXPECT_EQ(read.second, 1);
    EXPECT_EQ(read.weekday, 5);
}

class RtcRefusalTest : public RtcTest, public ::testing::WithParamInterface<DateTime> {};

TEST_P(RtcRefusalTest, OutOfRangeFieldsAreRefusedAndTheClockStays) {
    DateTime before;
    mivo_hal_rtc_get_datetime(&before);
    const DateTime bad = GetParam();
    EXPECT_FALSE(mivo_hal_rtc_set_datetime(&bad));
    DateTime after;
    mivo_hal_rtc_get_datetime(&after);
    // The host time is not moved between the two reads, so a difference could come only from the
    // refused call.
    EXPECT_TRUE(same(before, after));
}

// The years fall outside 2000 to 2099; the other cases break one field each: month 13, hour 24,
// minute 60, day 0 and weekday 8.
INSTANTIATE_TEST_SUITE_P(
    Dates, RtcRefusalTest,
    ::testing::Values(DateTime{0, 0, 0, 1, 1, 2100, 5}, DateTime{0, 0, 0, 31, 12, 1999, 5},
                      DateTime{0, 0, 0, 1, 1, 2255, 1}, DateTime{0, 0, 0, 1, 13, 2030, 1},
                      DateTime{24, 0, 0, 1, 1, 2030, 1}, DateTime{0, 60, 0, 1, 1, 2030, 1},
                      DateTime{0, 0, 0, 0, 1, 2030, 1}, DateTime{0, 0, 0, 1, 1, 2030, 8}),
    case_name());

TEST_F(RtcTest, NullAndInterruptUseHalt) {
    EXPECT_DEATH(mivo_hal_rtc_get_datetime(nullptr), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_rtc_set_datetime(nullptr), "mivo_check failed");
    EXPECT_DEATH(
        {
            HostKernelIsrScope in_interrupt(16 + 61);
            DateTime now;
            mivo_hal_rtc_get_datetime(&now);
        },
        "mivo_check failed");
    EXPECT_DEATH(set_clock_in_interrupt(), "mivo_check failed");
}

class OtpTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Programming cannot be undone, so without this a block written by one case would be
        // refused in the next.
        mcu_flash_reset_state();
    }
};

TEST_F(OtpTest, LastBlockEndsExactlyAtTheEndOfTheArea) {
    uint8_t block[128];
    for(int i = 0; i < 128; i++)
        block[i] = static_cast<uint8_t>(i);
    // 0x0BFA0180 plus 128 is 0x0BFA0200, the end of the area. Its last word holds bytes 124 to
    // 127, which read little-endian as 0x7F7E7D7C.
    EXPECT_TRUE(mivo_hal_flash_program_otp(0x0BFA0180, block, sizeof(block)));
    EXPECT_EQ(mivo_hal_flash_read_otp_word(0x0BFA01FC), 0x7F7E7D7CU);
    EXPECT_TRUE(mcu_flash_is_locked());
}

TEST_F(OtpTest, ShortRemainderIsPaddedWithErasedBytes) {
    uint8_t data[20];
    std::memset(data, 0x11, sizeof(data));
    // Twenty bytes fill one 16-byte quad-word and four bytes of the next; the other twelve are
    // padding.
    EXPECT_TRUE(mivo_hal_flash_program_otp(0x0BFA0000, data, sizeof(data)));
    EXPECT_EQ(mivo_hal_flash_read_otp_word(0x0BFA0010), 0x11111111U);
    for(uint32_t address = 0x0BFA0014; address < 0x0BFA0020; address += 4)
        EXPECT_EQ(mivo_hal_flash_read_otp_word(address), 0xFFFFFFFFU);
    // Padding counts as programmed: the quad-word cannot be written again.
    const uint8_t more[4] = {0x22, 0x22, 0x22, 0x22};
    EXPECT_FALSE(mivo_hal_flash_program_otp(0x0BFA0010, more, sizeof(more)));
}

TEST_F(OtpTest, NonErasedWordRefusesTheWriteBeforeAnythingIsWritten) {
    const uint8_t one[4] = {0, 0, 0, 0};
    ASSERT_TRUE(mivo_hal_flash_program_otp(0x0BFA0040, one, sizeof(one)));
    uint8_t wide[32];
    std::memset(wide, 0x33, sizeof(wide));
    // The 32 bytes cover the quad-words at 0x30 and 0x40, and the second is taken. The first must
    // still read as erased, which shows that the whole range is checked before the first write.
    EXPECT_FALSE(mivo_hal_flash_program_otp(0x0BFA0030, wide, sizeof(wide)));
    EXPECT_EQ(mivo_hal_flash_read_otp_word(0x0BFA0030), 0xFFFFFFFFU);
}

TEST_F(OtpTest, FlashErrorIsReportedAsFalse) {
    const uint8_t data[16] = {};
    mcu_flash_inject_error(MCU_FLASH_PROGERR);
    EXPECT_FALSE(mivo_hal_flash_program_otp(0x0BFA0100, data, sizeof(data)));
    // The failure path must lock the flash again too.
    EXPECT_TRUE(mcu_flash_is_locked());
}

TEST_F(OtpTest, AddressRulesHalt) {
    const uint8_t data[32] = {};
    // In turn: a start that is not a multiple of 16, an end at offset 0x210 past the limit of
    // 0x200, a start 16 bytes below the area, and null data.
    EXPECT_DEATH(mivo_hal_flash_program_otp(0x0BFA0008, data, 8), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_flash_program_otp(0x0BFA0190, data, 128), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_flash_program_otp(0x0BF9FFF0, data, 16), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_flash_program_otp(0x0BFA0000, nullptr, 16), "mivo_check failed");
}

TEST_F(OtpTest, OptionByteIsClearedOnceWithAReset) {
    ASSERT_TRUE(mcu_flash_option_pa15_pupen());
    // The exit happens in the child, so the option is still set here and has to be cleared by hand
    // below. The flash keys come before the option keys, and the change before the start.
    EXPECT_EXIT(mivo_hal_flash_init(), ::testing::ExitedWithCode(81), "");
    mcu_flash_key(MCU_FLASH_KEY1);
    mcu_flash_key(MCU_FLASH_KEY2);
    mcu_flash_option_key(MCU_FLASH_OPTKEY1);
    mcu_flash_option_key(MCU_FLASH_OPTKEY2);
    mcu_flash_option_set_pa15_pupen(false);
    mcu_flash_option_start();
    mcu_flash_lock();
    mivo_hal_flash_init(); // clear already: returns
    EXPECT_FALSE(mcu_flash_option_pa15_pupen());
}

TEST_F(OtpTest, LockStateIsChecked) {
    // The flash begins locked. Locking twice and unlocking twice both halt, so callers must pair
    // the two calls.
    EXPECT_DEATH(mivo_hal_flash_lock(), "mivo_check failed");
    mivo_hal_flash_unlock();
    EXPECT_DEATH(mivo_hal_flash_unlock(), "mivo_check failed");
    mivo_hal_flash_lock();
}

class RandomTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_bus_init_early();
        mivo_hal_random_init();
    }
};

TEST_F(RandomTest, FillUsesOneWordPerFourBytes) {
    uint8_t buffer[5];
    const uint32_t before = mcu_rng_read_count();
    mivo_hal_random_fill_buf(buffer, sizeof(buffer));
    // Five bytes round up to two words, and the generator is switched off again afterwards.
    EXPECT_EQ(mcu_rng_read_count() - before, 2U);
    EXPECT_FALSE(mcu_rng_is_enabled());
}

TEST_F(RandomTest, SeedErrorDiscardsTwelveWords) {
    const uint32_t before = mcu_rng_read_count();
    mcu_rng_inject(MCU_RNG_SECS);
    (void)mivo_hal_random_get();
    // Twelve discarded words plus the one returned make 13. The MCU_RNG_CECS case discards
    // nothing, so a single read brings the total to 14.
    EXPECT_EQ(mcu_rng_read_count() - before, 13U);
    mcu_rng_inject(MCU_RNG_CECS);
    (void)mivo_hal_random_get();
    EXPECT_EQ(mcu_rng_read_count() - before, 14U);
}

TEST_F(RandomTest, WordsDiffer) {
    const uint32_t a = mivo_hal_random_get();
    const uint32_t b = mivo_hal_random_get();
    const uint32_t c = mivo_hal_random_get();
    // Fails only if three words in a row are equal; one repeated pair is tolerated.
    EXPECT_FALSE(a == b && b == c);
    uint8_t byte;
    EXPECT_DEATH(mivo_hal_random_fill_buf(nullptr, 4), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_random_fill_buf(&byte, 0), "mivo_check failed");
}

} // namespace
