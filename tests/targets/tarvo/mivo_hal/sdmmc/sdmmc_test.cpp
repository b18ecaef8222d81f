/*
 * Drives the SD/MMC block driver against an emulated card and checks its results, its log, the
 * commands the card received and the image file behind it. CardKindTest brings up several kinds of
 * card; BlockTest starts with a card already up and an empty command record, and RangeTest and
 * FaultTest build on it with parameters. Driver time-outs count on the cycle counter, so
 * CycleCounterHold stops it where an interrupt should end the wait, and it runs where the time-out
 * itself is tested. A failed transfer leaves the card dead until mivo_hal_sdmmc_init_card() runs
 * again, while an out-of-range request does not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "core/log.h"
#include "mcu_nvic.h"
#include "mivo_hal_cortex.h"
#include "wait_until.h"

namespace {

// Holds the cycle counter the driver's time-outs count on, so a wait that
// an interrupt ends cannot expire first however late the interrupt runs. A
// broken build that never ends the wait gets the counter back after a
// generous limit, and its time-out then shows in the test's checks.
class CycleCounterHold {
  public:
    CycleCounterHold() {
        mcu_dwt_enable(false);
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_for returns false only when done_ is still false at the limit; a release that
            // came before the wait began is seen at once.
            if(!released_.wait_for(lock, mivo_test::case_limit, [this] { return done_; }))
                mcu_dwt_enable(true);
        });
    }
    // Joining is needed because destroying a thread that can still be joined ends the program;
    // release() comes first so that the join returns promptly instead of after the limit.
    ~CycleCounterHold() {
        release();
        watchdog_.join();
    }
    // May be called early, from another thread, and more than once: done_ makes later calls do
    // nothing, so the destructor's call is harmless after it.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if(!done_) {
            done_ = true;
            mcu_dwt_enable(true);
            released_.notify_all();
        }
    }
    CycleCounterHold(const CycleCounterHold&) = delete;
    CycleCounterHold& operator=(const CycleCounterHold&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread watchdog_;
};

// One card to insert with what the driver must report for it; log_line is a piece of text that
// bring-up must leave in the log.
struct KindCase {
    const char* name;
    McuSdCardKind kind;
    uint32_t blocks;          // asked of the card
    uint32_t expected_blocks; // what its registers can tell
    MivoHalSdType type;
    MivoHalSdVersion version;
    MivoHalSdSpeed speed;
    const char* product;
    const char* log_line;
};

// gtest would otherwise print the raw bytes of the struct when a case fails.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class CardKindTest : public CardFixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CardKindTest, BringUpReportsTheGeometryAndIdentity) {
    const KindCase& c = GetParam();
    insert(c.kind, c.blocks);
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_test::LogCapture log;
    ASSERT_TRUE(mivo_hal_sdmmc_init_card()) << log.text();
    EXPECT_TRUE(mivo_hal_sd_alive());
    MivoHalSdInfo info{};
    mivo_hal_sdmmc_get_card_info(&info);
    EXPECT_EQ(info.logical_block_count, c.expected_blocks);
    EXPECT_EQ(info.logical_block_count, mcu_sd_card_blocks());
    EXPECT_EQ(info.logical_block_size, 512U);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.speed, c.speed);
    // The identity numbers are the same for all cases, so only the product name comes from the
    // parameter.
    EXPECT_EQ(info.manufacturer_id, 0x9B);
    EXPECT_STREQ(info.oem_id, "OR");
    EXPECT_STREQ(info.product_name, c.product);
    EXPECT_EQ(info.product_revision_major, 1);
    EXPECT_EQ(info.product_revision_minor, 2);
    EXPECT_EQ(info.product_serial_number, 0x1234ABCDU);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_EQ(info.manufacturing_year, 2024);
    EXPECT_EQ(mcu_sdmmc()->bus_width, 4);
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    mivo_log_set_level(MivoLogLevelInfo);

    // Data lands in the right block whatever the addressing of the card.
    const uint32_t last = info.logical_block_count - 1;
    // Taken only now, so that bring-up ran with the counter moving.
    CycleCounterHold hold;
    auto bytes = random_bytes(512, 7);
    std::vector<uint32_t> buffer(128);
    std::memcpy(buffer.data(), bytes.data(), 512);
    ASSERT_TRUE(mivo_hal_sdmmc_write_blocks(buffer.data(), last, 1, 1000));
    // For the card of 0x400000 blocks, last is 0x3FFFFF and its byte offset 0x7FFFFE00, just under
    // 2 GiB.
    EXPECT_EQ(image_block(last), bytes);
    std::vector<uint32_t> back(128);
    ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(back.data(), last, 1, 1000));
    EXPECT_EQ(std::memcmp(back.data(), bytes.data(), 512), 0);
}

// The two version 1 cases share a kind and differ in size: 0x30000 blocks are 96 MiB, 0x400000 are
// 2 GiB. The lambda at the end names each instance after its case, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CardKindTest,
    ::testing::Values(KindCase{"MmcHighCapacity", McuSdCardMmcHighCapacity, 0x40000, 0x40000,
                               MivoHalSdTypeMMCHighCapacity, MivoHalSdVersion2x, MivoHalSdSpeedHigh,
                               "ORLMC", "Found high capacity MMC"},
                      KindCase{"MmcLowCapacity", McuSdCardMmcLowCapacity, 0x10000, 0x10000,
                               MivoHalSdTypeMMCLowCapacity, MivoHalSdVersion2x, MivoHalSdSpeedHigh,
                               "ORLMC", "Found low capacity MMC"},
                      KindCase{"SdVersion2", McuSdCardSdhc, 0x40000, 0x40000, MivoHalSdTypeHCXC,
                               MivoHalSdVersion2x, MivoHalSdSpeedHigh, "ORLSD",
                               "Response to CMD8, assume SD card v2.x"},
                      KindCase{"SdVersion1", McuSdCardSdsc, 0x30000, 0x30000, MivoHalSdTypeSC,
                               MivoHalSdVersion1x, MivoHalSdSpeedNormal, "ORLSD",
                               "No response to CMD8, assume SD card v1.x"},
                      KindCase{"SdVersion1TwoGigabytes", McuSdCardSdsc, 0x400000, 0x400000,
                               MivoHalSdTypeSC, MivoHalSdVersion1x, MivoHalSdSpeedNormal, "ORLSD",
                               "MMC init failed, trying SD card"}),
    [](const auto& info) { return std::string(info.param.name); });

// The card has 0x4000 blocks, 8 MiB, so valid block numbers run from 0 to 0x3FFF.
class BlockTest : public CardFixture {
  protected:
    void SetUp() override {
        CardFixture::SetUp();
        insert(McuSdCardMmcHighCapacity, 0x4000);
        ASSERT_TRUE(mivo_hal_sdmmc_init_card());
        // Bring-up sends commands of its own; clearing them leaves commands() with only what the
        // test causes.
        mcu_sd_card_commands_clear();
    }
    std::vector<uint8_t> commands() {
        // The first call only asks for the count, which sizes the buffer for the second.
        std::vector<uint8_t> out(mcu_sd_card_commands(nullptr, 0));
        mcu_sd_card_commands(out.data(), out.size());
        return out;
    }
};

// A write and a read of 64 blocks must each go as one multi-block command, 25 for the write and 18
// for the read, and each must end with a stop, 12. The single-block write, 24, may not appear.
TEST_F(BlockTest, MultiBlockTransfersGoWholeAndEndWithAStop) {
    const auto bytes = random_bytes(64 * 512, 11);
    std::vector<uint32_t> buffer(bytes.size() / 4);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    CycleCounterHold hold;
    ASSERT_TRUE(mivo_hal_sdmmc_write_blocks(buffer.data(), 100, 64, 1000));
    for(uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(image_block(100 + i),
                  std::vector<uint8_t>(bytes.begin() + i * 512, bytes.begin() + (i + 1) * 512));
    std::vector<uint32_t> back(buffer.size());
    ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(back.data(), 100, 64, 1000));
    EXPECT_EQ(back, buffer);
    const auto sent = commands();
    ASSERT_GE(sent.size(), 4U);
    EXPECT_EQ(sent[0], 25);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 18), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 12), 2)
        << "one stop after each multi-block transfer";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 24), 0);
}

TEST_F(BlockTest, OddBufferGoesBlockByBlockWithTheSameData) {
    const auto bytes = random_bytes(3 * 512, 3);
    std::vector<uint8_t> storage(3 * 512 + 8);
    // One byte into the storage the address is no longer word aligned, which keeps the driver from
    // moving all three blocks at once.
    uint8_t* odd = storage.data() + 1;
    std::memcpy(odd, bytes.data(), bytes.size());
    CycleCounterHold hold;
    ASSERT_TRUE(mivo_hal_sdmmc_write_blocks(reinterpret_cast<const uint32_t*>(odd), 7, 3, 1000));
    std::vector<uint32_t> aligned(3 * 128);
    ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(aligned.data(), 7, 3, 1000));
    EXPECT_EQ(std::memcmp(aligned.data(), bytes.data(), bytes.size()), 0);
    // Cleared so that the compare below cannot pass on the bytes left from the write.
    std::memset(odd, 0, bytes.size());
    ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(reinterpret_cast<uint32_t*>(odd), 7, 3, 1000));
    EXPECT_EQ(std::memcmp(odd, bytes.data(), bytes.size()), 0);
    const auto sent = commands();
    // Single-block write 24 and single-block read 17 come once per block for the odd buffer; the
    // aligned read adds the one stop.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 24), 3);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 17), 3);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 12), 1)
        << "only the aligned read is multi-block";
}

// A handler of another line that keeps the dispatcher until let go.
std::atomic<bool> dispatcher_held{false};
// Atomic, since the dispatcher, the releasing thread and the test thread share these flags.
std::atomic<bool> dispatcher_released{false};

// Sets its flag before it starts to spin, so a waiter that sees dispatcher_held knows the
// dispatcher is kept here.
void hold_dispatcher(void*) {
    dispatcher_held = true;
    while(!dispatcher_released.load())
        std::this_thread::yield();
}

TEST_F(BlockTest, ATransferWhoseInterruptIsDispatchedLateStillSucceeds) {
    // The dispatcher is kept busy from before the read until the cycle
    // counter has gone far past the read's time-out after its flags were
    // unmasked, as a loaded host may keep it: the driver's wait must not
    // expire, since on the device the handler runs as soon as it is unmasked.
    constexpr uint32_t timeout_ms = 20;
    std::vector<uint32_t> buffer(128);
    // Before the hold: the handler keeps the interrupt lock, which the log takes.
    mivo_test::LogCapture log;
    dispatcher_held = false;
    dispatcher_released = false;
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdLPTIM4, hold_dispatcher, nullptr);
    mcu_nvic_set_pending(MCU_IRQ_LPTIM4);
    // The read must not start until the handler is really running, or its interrupt could be
    // dispatched on time and the test would prove nothing.
    ASSERT_TRUE(mivo_test::wait_until([] { return dispatcher_held.load(); }));
    // The result of the wait for the mask is not used, so the dispatcher is let go even when that
    // wait gives up.
    std::thread releaser([] {
        // The driver unmasks the flags once the command has moved the data.
        mivo_test::wait_until([] { return mcu_sdmmc_get_mask() != 0; });
        // Ten times the time-out: 10 * 20 * 1000 is 200000 microseconds, or 200 ms.
        const MivoHalCortexTimer late = mivo_hal_cortex_timer_get(10 * timeout_ms * 1000);
        while(!mivo_hal_cortex_timer_is_expired(late))
            std::this_thread::yield();
        dispatcher_released = true;
    });
    const bool ok = mivo_hal_sdmmc_read_blocks(buffer.data(), 5, 1, timeout_ms);
    // Joined before the handler is taken away, so dispatcher_released is certainly set and the
    // handler can return.
    releaser.join();
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdLPTIM4, nullptr, nullptr);
    EXPECT_TRUE(ok) << log.text();
    EXPECT_TRUE(mivo_hal_sd_alive());
}

// A count of zero is a success that sends no command to the card.
TEST_F(BlockTest, ZeroBlocksTouchNothing) {
    uint32_t word = 0;
    EXPECT_TRUE(mivo_hal_sdmmc_read_blocks(&word, 0, 0, 1000));
    EXPECT_TRUE(mivo_hal_sdmmc_write_blocks(&word, 0, 0, 1000));
    EXPECT_TRUE(commands().empty());
}

struct RangeCase {
    const char* name;
    uint32_t block;
    uint32_t count;
    bool ok;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeTest : public BlockTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, OutOfRangeFailsButKeepsTheCardAlive) {
    const RangeCase& c = GetParam();
    std::vector<uint32_t> buffer(128 * 2);
    mivo_test::LogCapture log;
    {
        CycleCounterHold hold;
        EXPECT_EQ(mivo_hal_sdmmc_read_blocks(buffer.data(), c.block, c.count, 1000), c.ok);
    }
    EXPECT_TRUE(mivo_hal_sd_alive());
    // Both sides are booleans: the message must be there when the request is refused and absent
    // when it is not.
    EXPECT_EQ(log.text().find("Address out of range") != std::string::npos, !c.ok) << log.text();
    if(!c.ok) {
        EXPECT_TRUE(commands().empty());
    }
}

// In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a plain check of block + count against 0x4000 would
// accept the Wrapping case.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest,
                         ::testing::Values(RangeCase{"LastBlock", 0x3FFF, 1, true},
                                           RangeCase{"LastTwo", 0x3FFE, 2, true},
                                           RangeCase{"OnePast", 0x4000, 1, false},
                                           RangeCase{"Straddling", 0x3FFF, 2, false},
                                           RangeCase{"Wrapping", 0xFFFFFFFFU, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    McuSdFault fault;
    bool write;
    uint32_t count;
    const char* log_line;
    bool reported_by_interrupt; // else only the time-out ends the transfer
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public BlockTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FailedTransferLeavesTheCardDeadUntilBroughtUpAgain) {
    const FaultCase& c = GetParam();
    std::vector<uint32_t> buffer(128 * 4);
    // The fault is set for one time, so the recovery read at the end runs without it.
    mcu_sd_card_set_fault(c.fault, 1);
    mivo_test::LogCapture log;
    std::optional<CycleCounterHold> hold;
    // The stall cases need the counter to run, since nothing but the time-out ends them; the
    // optional builds the hold in place because it cannot be copied.
    if(c.reported_by_interrupt)
        hold.emplace();
    const bool ok = c.write ? mivo_hal_sdmmc_write_blocks(buffer.data(), 16, c.count, 50)
                            : mivo_hal_sdmmc_read_blocks(buffer.data(), 16, c.count, 50);
    // The counter runs again before the card is brought up.
    hold.reset();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(mivo_hal_sd_alive());
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    ASSERT_TRUE(mivo_hal_sdmmc_init_card());
    CycleCounterHold read_hold;
    EXPECT_TRUE(mivo_hal_sdmmc_read_blocks(buffer.data(), 16, c.count, 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"ReadCrc", McuSdFaultReadCrc, false, 1,
                                "DMA operation error 0x00000002 for 1 blocks at 0x00000010", true},
                      FaultCase{"WriteCrcMulti", McuSdFaultWriteCrc, true, 4,
                                "DMA operation error 0x00000002 for 4 blocks at 0x00000010", true},
                      FaultCase{"ReadStall", McuSdFaultDataStall, false, 2,
                                "DMA operation timeout for 2 blocks at 0x00000010", false},
                      FaultCase{"WriteStall", McuSdFaultDataStall, true, 1,
                                "DMA operation timeout for 1 blocks at 0x00000010", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, CardStuckProgrammingIsLoggedAndTheWriteStands) {
    std::vector<uint32_t> buffer(128, 0xA5A5A5A5U);
    mcu_sd_card_set_fault(McuSdFaultBusyAfterWrite, 1);
    mivo_test::LogCapture log;
    // The counter stands until the driver asks the card for its state, which
    // it does only once the transfer's interrupt came: then the wait for the
    // card to finish programming is the one that runs out.
    CycleCounterHold hold;
    // Lets the watch thread end when the write returns, even if the driver never sent command 13.
    std::atomic<bool> writing{true};
    std::atomic<bool> polled{false};
    std::thread watch([&] {
        while(writing.load()) {
            const auto sent = commands();
            if(std::find(sent.begin(), sent.end(), 13) != sent.end()) {
                polled = true;
                hold.release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The write returns true though the card stays busy: the block was already stored, as the
    // image check shows.
    EXPECT_TRUE(mivo_hal_sdmmc_write_blocks(buffer.data(), 3, 1, 20));
    writing = false;
    watch.join();
    EXPECT_TRUE(polled.load());
    EXPECT_NE(log.text().find(
                  "sdmmc_wait_for_transfer_state failed after DMA for 1 blocks at 0x00000003"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(image_block(3), std::vector<uint8_t>(512, 0xA5));
}

// With no card both attempts run in turn, first MMC and then SD, and each leaves its own line in
// the log.
TEST_F(CardFixture, NoCardLogsBothFailuresAndStaysDead) {
    mcu_sd_card_remove();
    mivo_test::LogCapture log;
    EXPECT_FALSE(mivo_hal_sdmmc_init_card());
    EXPECT_FALSE(mivo_hal_sd_alive());
    EXPECT_NE(log.text().find("MMC init failed, trying SD card"), std::string::npos);
    EXPECT_NE(log.text().find("SD card init failed"), std::string::npos);
    EXPECT_NE(log.text().find("sdmmc_mmc_power_on failed with error 0x10000000"), std::string::npos)
        << log.text();
}

using CardDeathTest = CardFixture;

TEST_F(CardDeathTest, NullInfoHalts) {
    // EXPECT_DEATH runs the call in a child process, so the halt does not end the test run, and
    // looks for the text in the child's stderr.
    EXPECT_DEATH(mivo_hal_sdmmc_get_card_info(nullptr), "mivo_check failed");
}

} // namespace
