/*
 * Runs the block driver from a thread after mivo_hal_sdmmc_init(true), so that transfers wait on
 * an event flag. One body covers success, a CRC error and a stall, and brings the card up again
 * after the CRC error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card_fixture.h"

namespace {

class KernelWaitTest : public CardFixture {
  protected:
    void SetUp() override {
        CardFixture::SetUp();
        mivo_hal_sdmmc_init(true);
        insert(McuSdCardSdhc, 0x10000);
    }
};

TEST_F(KernelWaitTest, TransfersCompleteAndFailOnTheEventFlag) {
    const auto bytes = random_bytes(8 * 512, 21);
    // Each step that goes wrong returns its own number, so a failing result names the step; 0
    // means all passed.
    const int32_t result = mivo_test::run_in_thread([&] {
        if(!mivo_hal_sdmmc_init_card())
            return 1;
        std::vector<uint32_t> buffer(bytes.size() / 4);
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        if(!mivo_hal_sdmmc_write_blocks(buffer.data(), 9, 8, 1000))
            return 2;
        std::vector<uint32_t> back(buffer.size());
        if(!mivo_hal_sdmmc_read_blocks(back.data(), 9, 8, 1000))
            return 3;
        if(back != buffer)
            return 4;
        mcu_sd_card_set_fault(McuSdFaultReadCrc, 1);
        if(mivo_hal_sdmmc_read_blocks(back.data(), 9, 1, 1000))
            return 5;
        if(mivo_hal_sd_alive())
            return 6;
        if(!mivo_hal_sdmmc_init_card())
            return 7;
        mcu_sd_card_set_fault(McuSdFaultDataStall, 1);
        if(mivo_hal_sdmmc_read_blocks(back.data(), 9, 1, 30))
            return 8;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Eight blocks from 9 end at block 16, which holds the last 512 bytes.
    EXPECT_EQ(image_block(16), std::vector<uint8_t>(bytes.begin() + 7 * 512, bytes.end()));
}

} // namespace
