/*
 * Checks the USB-C power delivery port driver against an emulated peripheral, with the test
 * playing the far end of the cable. What the driver sends arrives in partner(), which stores it in
 * sent; what it receives is pushed in with the mcu_ucpd_deliver calls. With no interrupt enabled,
 * a test reads mivo_hal_ucpd_irq_status() and clears it itself; with one enabled, isr() clears the
 * status, so the test waits on seen_status instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mcu_ucpd.h"
#include "wait_until.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_ucpd.h"

namespace {

struct Sent {
    McuUcpdPartnerEvent event;
    std::vector<uint8_t> data;
};

std::mutex sent_mutex;
std::vector<Sent> sent;

void partner(McuUcpdPartnerEvent event, uint8_t, const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(sent_mutex);
    sent.push_back({event, std::vector<uint8_t>(data, data + size)});
}

// Bits are only added during a test, so an event stays visible here after isr() has cleared it in
// the driver.
std::atomic<uint32_t> seen_status{0};
std::atomic<unsigned> isr_calls{0};

// Records and clears what it was called for, as a driver would.
void isr(void*) {
    uint32_t status = mivo_hal_ucpd_irq_status();
    seen_status |= status;
    isr_calls++;
    mivo_hal_ucpd_irq_clear(status);
}

class UcpdTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            mivo_hal_interrupt_install_vectors();
            mivo_hal_bus_init_early();
            mivo_hal_resources_init_early();
        });
        mcu_ucpd_reset_state();
        mcu_ucpd_set_partner(partner, nullptr);
        sent.clear();
        seen_status = 0;
        // InitWritesTheConfiguration expects these four values back in this order: half-bit
        // divider, inter-frame gap, transition window and prescaler.
        const MivoHalUcpdConfig config = {13, 14, 9, 1};
        mivo_hal_ucpd_init(&config);
        mivo_hal_ucpd_set_isr(isr, nullptr);
    }
    void TearDown() override {
        // The handler goes before the port is shut down, so that isr() is not there to be called
        // during the shutdown.
        mivo_hal_ucpd_set_isr(nullptr, nullptr);
        mivo_hal_ucpd_deinit();
    }
};

TEST_F(UcpdTest, InitWritesTheConfiguration) {
    McuUcpdConfig c = mcu_ucpd_get_config();
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.sink_front_end);
    EXPECT_TRUE(c.dead_battery_released);
    EXPECT_EQ(c.half_bit_clock_divider, 13);
    EXPECT_EQ(c.inter_frame_gap, 14);
    EXPECT_EQ(c.transition_window, 9);
    EXPECT_EQ(c.kernel_clock_prescaler, 1);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusUCPD1));
}

TEST_F(UcpdTest, CcChangeRaisesTheTypeCEventOnlyWhileTheDetectorsAreOn) {
    mivo_hal_ucpd_irq_enable(MivoHalUcpdIrqTypeCEvent);
    mcu_ucpd_set_cc_levels(0, 2);
    // That nothing happens cannot be waited for, so the test gives a wrong event 20 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen_status.load() & MivoHalUcpdIrqTypeCEvent, 0u);
    // The change waits for the detectors, then comes as one event.
    mivo_hal_ucpd_detectors_enable(true);
    ASSERT_TRUE(
        mivo_test::wait_until([] { return (seen_status.load() & MivoHalUcpdIrqTypeCEvent) != 0; }));
    MivoHalUcpdCcLevel cc1, cc2;
    mivo_hal_ucpd_get_cc_levels(&cc1, &cc2);
    // The levels set above, 0 and 2, read back as none and 1.5 A.
    EXPECT_EQ(cc1, MivoHalUcpdCcLevelNone);
    EXPECT_EQ(cc2, MivoHalUcpdCcLevel1500ma);
}

TEST_F(UcpdTest, ReceivesIntoTheArmedBufferInOrder) {
    mivo_hal_ucpd_select_line(1);
    mcu_ucpd_set_cc_levels(3, 0);
    uint8_t buffer[32] = {};
    mivo_hal_ucpd_rx_start(buffer, sizeof(buffer));
    {
        std::lock_guard<std::mutex> g(sent_mutex);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].event, McuUcpdPartnerListening);
    }
    const uint8_t first[] = {0x61, 0x11, 1, 2, 3, 4};
    const uint8_t second[] = {0x63, 0x03};
    mcu_ucpd_deliver(0, first, sizeof(first));
    // The buffer already holds the first message, so this one must wait and not overwrite it.
    mcu_ucpd_deliver(0, second, sizeof(second));
    EXPECT_NE(mivo_hal_ucpd_irq_status() & MivoHalUcpdIrqRxMsgEnd, 0u);
    // Stopping gives the size of the received message: 6 bytes here, 2 for the second one.
    EXPECT_EQ(mivo_hal_ucpd_rx_stop(), sizeof(first));
    EXPECT_EQ(std::memcmp(buffer, first, sizeof(first)), 0);
    // The next one waits for the buffer to be armed again.
    mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqRxMsgEnd);
    mivo_hal_ucpd_rx_start(buffer, sizeof(buffer));
    EXPECT_EQ(mivo_hal_ucpd_rx_stop(), sizeof(second));
    EXPECT_EQ(std::memcmp(buffer, second, sizeof(second)), 0);
    EXPECT_EQ(mivo_hal_ucpd_rx_ordered_set(), MivoHalUcpdOrderedSetSop);
}

TEST_F(UcpdTest, NothingIsReceivedWithTheReceiverOff) {
    // A line is chosen but the receiver is not started, so neither the message nor the hard reset
    // may leave a status bit.
    mivo_hal_ucpd_select_line(1);
    const uint8_t msg[] = {0x63, 0x03};
    mcu_ucpd_deliver(0, msg, sizeof(msg));
    mcu_ucpd_deliver_hard_reset();
    EXPECT_EQ(mivo_hal_ucpd_irq_status(), 0u);
}

TEST_F(UcpdTest, TransmitEndsSentOrDiscarded) {
    const uint8_t msg[] = {0x42, 0x10, 1, 2, 3, 4};
    mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, msg, sizeof(msg));
    EXPECT_NE(mivo_hal_ucpd_irq_status() & MivoHalUcpdIrqTxMsgSent, 0u);
    {
        std::lock_guard<std::mutex> g(sent_mutex);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].event, McuUcpdPartnerMessage);
        EXPECT_EQ(sent[0].data, std::vector<uint8_t>(msg, msg + sizeof(msg)));
    }
    mivo_hal_ucpd_irq_clear(0xFFFFFFFFU);
    // With false the discard is reported in the interrupt status; with true, further down, the
    // message vanishes and no bit is set.
    mcu_ucpd_discard_next(1, false);
    mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, msg, sizeof(msg));
    // Equality, not a bit test: the discarded message must not also count as sent.
    EXPECT_EQ(mivo_hal_ucpd_irq_status(), static_cast<uint32_t>(MivoHalUcpdIrqTxMsgDiscarded));
    mivo_hal_ucpd_irq_clear(0xFFFFFFFFU);
    mcu_ucpd_discard_next(1, true);
    mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, msg, sizeof(msg));
    EXPECT_EQ(mivo_hal_ucpd_irq_status(), 0u);
    std::lock_guard<std::mutex> g(sent_mutex);
    EXPECT_EQ(sent.size(), 1u) << "discarded messages never reach the cable";
}

TEST_F(UcpdTest, HardResetBothWays) {
    // These two are enabled, so isr() runs and clears them, and the test looks at seen_status.
    mivo_hal_ucpd_irq_enable(MivoHalUcpdIrqRxHardReset | MivoHalUcpdIrqHardResetSent);
    mivo_hal_ucpd_send_hard_reset();
    ASSERT_TRUE(mivo_test::wait_until(
        [] { return (seen_status.load() & MivoHalUcpdIrqHardResetSent) != 0; }));
    {
        std::lock_guard<std::mutex> g(sent_mutex);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().event, McuUcpdPartnerHardReset);
    }
    uint8_t buffer[32];
    mivo_hal_ucpd_select_line(2);
    mivo_hal_ucpd_rx_start(buffer, sizeof(buffer));
    mcu_ucpd_deliver_hard_reset();
    ASSERT_TRUE(mivo_test::wait_until(
        [] { return (seen_status.load() & MivoHalUcpdIrqRxHardReset) != 0; }));
}

TEST_F(UcpdTest, CorruptMessageReportsAnError) {
    mivo_hal_ucpd_select_line(1);
    mcu_ucpd_set_cc_levels(3, 0);
    uint8_t buffer[32];
    mivo_hal_ucpd_rx_start(buffer, sizeof(buffer));
    mcu_ucpd_deliver_corrupt();
    uint32_t status = mivo_hal_ucpd_irq_status();
    // A corrupt message still ends the reception, so the end bit comes together with the error bit
    // and must not be taken alone as success.
    EXPECT_NE(status & MivoHalUcpdIrqRxMsgEnd, 0u);
    EXPECT_NE(status & MivoHalUcpdIrqRxError, 0u);
}

using UcpdDeathTest = UcpdTest;

TEST_F(UcpdDeathTest, BadArgumentsHalt) {
    // 40 bytes are more than the port accepts, and 1 byte is less than the two-byte header of a
    // power delivery message.
    const uint8_t msg[40] = {};
    // EXPECT_EXIT runs the call in a child process, so the halt ends that child and its exit code
    // can be checked.
    EXPECT_EXIT(mivo_hal_ucpd_select_line(3), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "");
    EXPECT_EXIT(mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, msg, sizeof(msg)),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    EXPECT_EXIT(mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, msg, 1),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

} // namespace
