/*
 * Exercises the pin driver, its edge interrupts, the display power line and the DMA channel
 * allocator on a model of the chip. Tests drive a pin from outside, the model raises the interrupt
 * on another thread, and the driver calls the callback registered for that line, which mostly just
 * counts. Waiting until the interrupt controller is idle is what makes the count fit to read. The
 * DMA tests need no interrupts: they take channels until none are left and give them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mcu_board.h"
#include "mcu_dma.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"
#include "mivo_core_test.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "wait_until.h"

namespace {

// Atomic because the callbacks run on the thread that plays the interrupts while the test reads
// the count.
std::atomic<int> edge_calls{0};

void count_edge(void*) {
    edge_calls++;
}

// Expects its own pin as the context, and removes the callback while the driver is still in the
// middle of calling it.
void remove_itself(void* context) {
    edge_calls++;
    mivo_hal_gpio_remove_int_callback(static_cast<const GpioPin*>(context));
}

class GpioTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mcu_gpio_reset_state();
        mivo_hal_interrupt_install_vectors();
        mivo_hal_resources_init_early();
        edge_calls = 0;
    }
    void TearDown() override {
        // Goes through all three pins whichever of them the test used, so removal has to accept a
        // pin that has no callback. One left behind would go on counting in the next test.
        for(const GpioPin* pin : {&gpio_917_irq, &gpio_bq25798_irq, &gpio_front_display_power_en})
            mivo_hal_gpio_remove_int_callback(pin);
    }
    // Sets the level from outside and returns once the interrupts it caused have been handled, so
    // callers can check the count at once. It must not be used while a handler is held up, because
    // the controller would not become idle.
    static void drive(const GpioPin& pin, McuGpioDrive level) {
        mcu_gpio_drive_external(static_cast<unsigned>(mcu_gpio_port_index(pin.port)),
                                mivo_hal_gpio_get_pin_num(&pin), level);
        mcu_nvic_wait_idle();
    }
};

TEST_F(GpioTest, EdgeInterruptReachesTheCallback) {
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
    drive(gpio_bq25798_irq, McuGpioDriveLow);
    EXPECT_EQ(edge_calls.load(), 0) << "masked until a callback is added";
    // Letting go brings the pulled-up line high again, so the next low is a new falling edge. The
    // edge seen while masked is not delivered later: the count after that is one, not two.
    drive(gpio_bq25798_irq, McuGpioDriveNone);
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_edge, nullptr);
    drive(gpio_bq25798_irq, McuGpioDriveLow);
    EXPECT_EQ(edge_calls.load(), 1);
    drive(gpio_bq25798_irq, McuGpioDriveNone); // rising: not a trigger
    EXPECT_EQ(edge_calls.load(), 1);
    mivo_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
    drive(gpio_bq25798_irq, McuGpioDriveLow);
    EXPECT_EQ(edge_calls.load(), 1);
}

TEST_F(GpioTest, BothPendingFlagsRunTheCallbackTwiceUnlessItRemovedItself) {
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_edge, nullptr);
    mcu_exti()->rising_pending |= 1U << 6;
    mcu_exti()->falling_pending |= 1U << 6;
    mivo_hal_gpio_exti_irq(6);
    EXPECT_EQ(edge_calls.load(), 2);
    mivo_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
    // The callback is now gone after the first flag. The handler must look it up again for the
    // second one, so the count goes from 2 to 3 and not to 4.
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, remove_itself,
                                   const_cast<GpioPin*>(&gpio_bq25798_irq));
    mcu_exti()->rising_pending |= 1U << 6;
    mcu_exti()->falling_pending |= 1U << 6;
    mivo_hal_gpio_exti_irq(6);
    EXPECT_EQ(edge_calls.load(), 3);
}

TEST_F(GpioTest, OutputModeMasksOnlyTheLineOfItsOwnPort) {
    mivo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_917_irq, count_edge, nullptr);
    const GpioPin pb0 = {GPIOB, 1U << 0};
    mivo_hal_gpio_init_simple(&pb0, GpioModeOutputPushPull);
    EXPECT_TRUE(mcu_exti()->interrupt_mask & 1U);
    // A flag left pending by hand, to show that turning the owning pin into an output clears it
    // along with the mask and the trigger.
    mcu_exti()->falling_pending |= 1U;
    mivo_hal_gpio_init_simple(&gpio_917_irq, GpioModeOutputOpenDrain);
    EXPECT_FALSE(mcu_exti()->interrupt_mask & 1U);
    EXPECT_FALSE(mcu_exti()->falling_pending & 1U);
    EXPECT_FALSE(mcu_exti()->falling_trigger & 1U);
}

TEST_F(GpioTest, OpenDrainLineIsWiredAnd) {
    // The shared co-processor line: either side pulls it low.
    mivo_hal_gpio_write(&gpio_917_irq, true);
    // The output value is already high when the mode changes, so the driver lets go of the line at
    // once.
    mivo_hal_gpio_init_simple(&gpio_917_irq, GpioModeOutputOpenDrain);
    EXPECT_TRUE(mivo_hal_gpio_read(&gpio_917_irq));
    drive(gpio_917_irq, McuGpioDriveLow);
    EXPECT_FALSE(mivo_hal_gpio_read(&gpio_917_irq));
    drive(gpio_917_irq, McuGpioDriveNone);
    // Nobody outside holds the line now, so the low level read next comes from our own side.
    mivo_hal_gpio_write(&gpio_917_irq, false);
    EXPECT_FALSE(mivo_hal_gpio_read(&gpio_917_irq));
}

TEST_F(GpioTest, DisplayPowerLineReportsEveryChangeOfTheRealLevel) {
    mivo_hal_display_power_pin_init();
    mivo_hal_display_power_pin_attach_callback(count_edge, nullptr);
    EXPECT_TRUE(mivo_hal_display_power_pin_read());
    drive(gpio_front_display_power_en, McuGpioDriveLow); // the power stage holds it
    EXPECT_FALSE(mivo_hal_display_power_pin_read());
    drive(gpio_front_display_power_en, McuGpioDriveNone);
    // One call for the fall and one for the rise; switching the line off and on below adds two
    // more, which makes four.
    EXPECT_EQ(edge_calls.load(), 2);
    mivo_hal_display_power_disable();
    // The level is changed by the driver here and not through drive(), so the wait for the
    // interrupt has to be written out.
    mcu_nvic_wait_idle();
    EXPECT_FALSE(mivo_hal_display_power_pin_read());
    mivo_hal_display_power_enable();
    mcu_nvic_wait_idle();
    EXPECT_TRUE(mivo_hal_display_power_pin_read());
    EXPECT_EQ(edge_calls.load(), 4);
}

// A pulse from the board's control interface: each drive returns only once
// the line's interrupt has read the level it set, as on the device, where the
// interrupt comes microseconds after the edge. Here the interrupts are held
// up behind another line's handler while the pulse is given.
TEST_F(GpioTest, ControlPulseIsSeenAtBothLevelsHoweverLateTheInterrupt) {
    // Static because the callbacks are plain function pointers: a lambda can become one only if it
    // captures nothing, and statics need no capture. They outlive the test, so they are reset
    // below for a repeated run.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool blocker_entered = false;
    static bool blocker_released = false;
    static std::vector<bool> levels;
    blocker_entered = blocker_released = false;
    levels.clear();
    mivo_hal_display_power_pin_init();
    mivo_hal_display_power_pin_attach_callback(
        [](void*) {
            std::lock_guard<std::mutex> lock(mutex);
            levels.push_back(mivo_hal_display_power_pin_read());
        },
        nullptr);
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(
        &gpio_bq25798_irq,
        [](void*) {
            std::unique_lock<std::mutex> lock(mutex);
            blocker_entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can set the flag while this handler keeps
            // the other interrupts back.
            changed.wait(lock, [] { return blocker_released; });
        },
        nullptr);
    // Called directly and not through drive(), which would wait for a handler that ends only when
    // this test releases it.
    mcu_gpio_drive_external(static_cast<unsigned>(mcu_gpio_port_index(gpio_bq25798_irq.port)),
                            mivo_hal_gpio_get_pin_num(&gpio_bq25798_irq), McuGpioDriveLow);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The pulse may start only when the blocking handler has been entered; before that, its
        // interrupts could be handled at once and nothing would be late.
        changed.wait(lock, [] { return blocker_entered; });
    }

    std::atomic<bool> pulsed{false};
    // Runs on its own thread because each command may wait for the held-up interrupt, which this
    // thread has yet to let go.
    std::thread pulse([&] {
        char reply[64] = {};
        mcu_board_run_command("pin B12 low", reply, sizeof(reply));
        mcu_board_run_command("pin B12 release", reply, sizeof(reply));
        pulsed = true;
    });
    // The interrupts go on once the pulse has been given or waits for them.
    ASSERT_TRUE(
        mivo_test::wait_until([&] { return pulsed.load() || mcu_nvic_handled_waiters() > 0; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        blocker_released = true;
        changed.notify_all();
    }
    pulse.join();
    // Besides letting go of the pin, this waits until the interrupts are done, so the list of
    // levels is complete when it is read.
    drive(gpio_bq25798_irq, McuGpioDriveNone);
    std::lock_guard<std::mutex> lock(mutex);
    // Had the pulse run ahead of its interrupts, the callback would have found the line high again
    // and the low level would be missing.
    EXPECT_EQ(levels, (std::vector<bool>{false, true}));
}

TEST_F(GpioTest, MisuseHalts) {
    mivo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_917_irq, count_edge, nullptr);
    const GpioPin pb0 = {GPIOB, 1U << 0};
    EXPECT_DEATH(mivo_hal_gpio_add_int_callback(&pb0, count_edge, nullptr), "mivo_check failed");
    // The value 3 has two bits set, while a pin must name exactly one.
    const GpioPin two_bits = {GPIOA, 3};
    EXPECT_DEATH(mivo_hal_gpio_init_simple(&two_bits, GpioModeInput), "Invalid argument");
    const GpioPin no_port = {nullptr, 1};
    EXPECT_DEATH(mivo_hal_gpio_init_simple(&no_port, GpioModeInput), "Invalid argument");
    // An alternate function mode cannot be set through the call that takes no function number.
    EXPECT_DEATH(
        mivo_hal_gpio_init(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow),
        "mivo_check failed");
    EXPECT_DEATH(mivo_hal_gpio_init_simple(&gpio_i2c_scl, static_cast<GpioMode>(12)),
                 "Fatal Error");
    EXPECT_DEATH(mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, nullptr, nullptr),
                 "mivo_check failed");
}

TEST(GpioPinNumberTest, LowestSetBit) {
    const GpioPin empty = {GPIOA, 0};
    // An empty mask gives 16, one past the highest pin number 15, so it cannot be mistaken for a
    // pin.
    EXPECT_EQ(mivo_hal_gpio_get_pin_num(&empty), 16);
    EXPECT_EQ(mivo_hal_gpio_get_pin_num(&gpio_917_irq), 0);
    EXPECT_EQ(mivo_hal_gpio_get_pin_num(&gpio_front_display_power_en), 12);
}

class DmaTest : public mivo_test::CoreTest {};

TEST_F(DmaTest, ChannelsElevenDownToZeroThenNone) {
    uint32_t channels[12];
    for(uint32_t i = 0; i < 12; i++) {
        ASSERT_TRUE(mivo_hal_dma_allocate_gpdma_channel(&channels[i]));
        // Channels are handed out from the top: the first call gives 11 and the twelfth gives 0.
        EXPECT_EQ(channels[i], 11 - i);
        EXPECT_EQ(mivo_hal_dma_get_gpdma_interrupt_id(channels[i]),
                  static_cast<MivoHalInterruptId>(MivoHalInterruptIdGPDMA1Channel0 + channels[i]));
    }
    // The 99 must survive, which shows that a failed call leaves the caller's variable alone.
    uint32_t extra = 99;
    EXPECT_FALSE(mivo_hal_dma_allocate_gpdma_channel(&extra));
    EXPECT_EQ(extra, 99U);
    // Freeing a channel configures it anew, seen as a rise in this count, so no settings pass to
    // the next user.
    const uint32_t resets = mcu_dma_channel(7)->configure_count;
    mivo_hal_dma_free_gpdma_channel(7);
    EXPECT_GT(mcu_dma_channel(7)->configure_count, resets);
    EXPECT_DEATH(mivo_hal_dma_get_gpdma_interrupt_id(7), "GPDMA channel is not allocated");
    EXPECT_DEATH(mivo_hal_dma_get_gpdma_interrupt_id(16), "Invalid GPDMA channel");
    uint32_t again = 0;
    EXPECT_TRUE(mivo_hal_dma_allocate_gpdma_channel(&again));
    // Number 7 is the only free channel, so it must come back although the order starts at 11.
    EXPECT_EQ(again, 7U);
    // The pool is shared by the whole process, so all twelve go back for the tests that follow.
    for(uint32_t c = 0; c < 12; c++)
        mivo_hal_dma_free_gpdma_channel(c);
}

} // namespace
