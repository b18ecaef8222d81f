// The HAL parts the block device needs, once per process, and a card of a
// given kind over an image file of this case's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "mcu_core.h"
#include "mcu_sdmmc.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_sdmmc.h"

class CardFixture : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static std::once_flag once;
        // Only the first SetUp in the process runs this block; the counter, the emulated host and
        // the image path after it are set for each test.
        std::call_once(once, [] {
            mivo_hal_interrupt_install_vectors();
            mivo_hal_clock_init_early();
            mivo_hal_bus_init_early();
            mivo_hal_resources_init_early();
            mivo_hal_clock_init();
            mivo_hal_sdmmc_init(false);
        });
        mcu_dwt_enable(true);
        mcu_sdmmc_reset_state();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // A parameterised test has slashes in its names, as in Kinds/CardKindTest, which would be
        // taken for directories in the path.
        for(char& c : name)
            if(c == '/')
                c = '_';
        // The process id keeps test processes that run side by side off each other's image.
        image_ = ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".img";
    }
    void TearDown() override {
        mcu_sd_card_remove();
        std::remove(image_.c_str());
    }
    void insert(McuSdCardKind kind, uint32_t blocks) {
        // A failed assertion returns from this helper only, so the caller goes on without a card.
        ASSERT_TRUE(mcu_sd_card_insert(kind, image_.c_str(), blocks));
    }
    // Reads a block straight from the image file.
    std::vector<uint8_t> image_block(uint32_t block) const {
        std::vector<uint8_t> data(512);
        const int fd = ::open(image_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        // The cast comes before the multiplication, so offsets from block 0x800000 on, 4 GiB, do
        // not wrap in 32 bits.
        EXPECT_EQ(::pread(fd, data.data(), 512, static_cast<off_t>(block) * 512), 512);
        ::close(fd);
        return data;
    }
    static std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
        std::mt19937 generator(seed);
        std::vector<uint8_t> out(size);
        for(uint8_t& b : out)
            b = static_cast<uint8_t>(generator());
        return out;
    }
    std::string image_;
};
