/*
 * Runs the display's SPI bus handle against a model of the chip whose port 0 passes what it sends
 * to a sink. The fixture attaches that sink before a test and detaches it afterwards, and the sink
 * fills one shared record with the bytes and the chip select level seen with them. The tests
 * acquire the handle, transmit, release it, and then read the record or the port's registers.
 * Misuse is checked by expecting the process to halt.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "mcu_gpio.h"

namespace {

struct Received {
    std::vector<uint8_t> bytes;
    std::vector<bool> selected; // chip select low when the byte arrived
};

// Shared by the sink and the tests, so SetUp empties it before it attaches the sink; bytes from an
// earlier test would break the comparison of whole frames.
Received received;

void sink(uint8_t byte, void*) {
    received.bytes.push_back(byte);
    // The level has to be sampled as the byte arrives, because release raises PA6 again and a
    // later read would tell nothing about the transfer.
    received.selected.push_back(!mcu_gpio_read(0, 6)); // PA6
}

class SpiTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        received = Received{};
        mcu_spi_attach(0, sink, nullptr);
    }
    void TearDown() override {
        mcu_spi_attach(0, nullptr, nullptr);
    }
    MivoHalSpiBusHandle* const handle = &mivo_hal_spi_bus_handle_back_display;
};

TEST_F(SpiTest, AcquireAppliesThePresetAndSelectsTheDevice) {
    EXPECT_TRUE(mcu_gpio_read(0, 6)) << "deselected at rest";
    mivo_hal_spi_acquire(handle);
    const McuSpiConfig* spi = mcu_spi(0);
    EXPECT_TRUE(spi->enabled);
    EXPECT_TRUE(spi->started);
    EXPECT_TRUE(spi->master);
    EXPECT_EQ(spi->direction, 1); // transmit only
    EXPECT_EQ(spi->data_width, 8);
    EXPECT_TRUE(spi->clock_polarity);
    EXPECT_TRUE(spi->clock_phase);
    EXPECT_TRUE(spi->software_nss);
    EXPECT_TRUE(spi->internal_ss);
    EXPECT_EQ(spi->baud_prescaler, 2);
    EXPECT_FALSE(spi->lsb_first);
    EXPECT_FALSE(spi->crc);
    // Zero means that the preset was written while the port was still disabled, and that enabling
    // came last.
    EXPECT_EQ(spi->configure_while_enabled, 0U);
    EXPECT_FALSE(mcu_gpio_read(0, 6));
    mivo_hal_spi_release(handle);
    EXPECT_TRUE(mcu_gpio_read(0, 6));
    EXPECT_FALSE(mcu_spi(0)->enabled);
    EXPECT_FALSE(mivo_hal_bus_is_enabled(MivoHalBusSPI1));
}

TEST_F(SpiTest, EveryByteLeavesInOrderWhileSelected) {
    // The pattern differs from one block of 256 to the next: byte 0 is 0, but byte 256 is 256 ^ 1,
    // cut to 1. A lost or repeated block would therefore show.
    std::vector<uint8_t> frame(6400);
    for(size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i ^ (i >> 8));
    mivo_hal_spi_acquire(handle);
    EXPECT_TRUE(mivo_hal_spi_bus_tx(handle, frame.data(), frame.size(), 0));
    mivo_hal_spi_release(handle);
    EXPECT_EQ(received.bytes, frame);
    for(bool selected : received.selected)
        ASSERT_TRUE(selected);
    EXPECT_EQ(mcu_spi_status(0) & MCU_SPI_OVR, 0U);
}

TEST_F(SpiTest, SecondAcquireWaitsForTheFirstRelease) {
    mivo_hal_spi_acquire(handle);
    std::atomic<bool> acquired{false};
    MivoThread* other = nullptr;
    // The second acquire blocks, so it gets its own thread; waiting for it here would leave nobody
    // to release the bus.
    std::thread starter([&] {
        mivo_test::run_in_thread([&] {
            mivo_hal_spi_acquire(handle);
            acquired = true;
            mivo_hal_spi_release(handle);
            return 0;
        });
    });
    // Gives the other thread time to set the flag if acquire let it through early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    mivo_hal_spi_release(handle);
    starter.join();
    EXPECT_TRUE(acquired.load());
    (void)other;
}

using SpiDeathTest = SpiTest;

// Each death check runs its statement in a child process, so a bus acquired in there is not held
// here and the next check can acquire it again.
TEST_F(SpiDeathTest, MisuseHalts) {
    const uint8_t byte = 0;
    EXPECT_DEATH(mivo_hal_spi_acquire(nullptr), "mivo_check failed");
    // The arguments are valid; what halts is transmitting without having acquired the handle.
    EXPECT_DEATH(mivo_hal_spi_bus_tx(handle, &byte, 1, 0), "mivo_check failed");
    EXPECT_DEATH(
        {
            mivo_hal_spi_acquire(handle);
            mivo_hal_spi_bus_tx(handle, nullptr, 1, 0);
        },
        "mivo_check failed");
    EXPECT_DEATH(
        {
            mivo_hal_spi_acquire(handle);
            mivo_hal_spi_bus_tx(handle, &byte, 0, 0);
        },
        "mivo_check failed");
}

} // namespace
