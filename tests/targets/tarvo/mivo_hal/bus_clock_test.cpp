/*
 * Checks the HAL's bus gating, clock set-up, cycle-counter timers, jumps and memory-protection
 * regions against modelled registers. A case calls the HAL, then reads the result back from the
 * model through accessors such as mcu_rcc_bus, mcu_systick and mcu_mpu. The models keep their
 * state between calls, so fixtures reset what their cases depend on. Calls that must halt run in
 * child processes, so neither the halt nor their register changes reach the parent.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcu_core.h"
#include "mcu_rcc.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_mpu.h"

namespace {

// Parameterised cases are named by their index: their values hold pointers.
using case_name = mivo_test::CaseIndexName;

class BusTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The reset comes first, as the early set-up writes to the same registers that it clears.
        mcu_rcc_reset_state();
        mivo_hal_bus_init_early();
    }
};

TEST_F(BusTest, ApbPeripheralIsEnabledOnceUntilDisabled) {
    mivo_hal_bus_enable(MivoHalBusUSART1);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusUSART1));
    // Bit 14 is the peripheral's reset line: released while it is enabled, and asserted again by
    // the disable below.
    EXPECT_EQ(mcu_rcc_bus(McuBusGroupApb2)->reset & (1U << 14), 0U);
    mivo_hal_bus_disable(MivoHalBusUSART1);
    EXPECT_FALSE(mivo_hal_bus_is_enabled(MivoHalBusUSART1));
    EXPECT_NE(mcu_rcc_bus(McuBusGroupApb2)->reset & (1U << 14), 0U);
    mivo_hal_bus_enable(MivoHalBusUSART1);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusUSART1));
}

// The second enable is the point: MisuseHalts shows the same pair halting for SPI1, but here it
// must pass.
TEST_F(BusTest, AhbPeripheralsAreNotChecked) {
    mivo_hal_bus_enable(MivoHalBusGPIOA);
    mivo_hal_bus_enable(MivoHalBusGPIOA);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusGPIOA));
}

TEST_F(BusTest, IdsWithoutMaskAreIgnored) {
    // A copy, not a reference, so it keeps the values from before the calls.
    const McuBusRegisters before = *mcu_rcc_bus(McuBusGroupApb1First);
    for(MivoHalBus id : {MivoHalBusAPB1, MivoHalBusPKA, MivoHalBusOTFDEC1, MivoHalBusAHB1}) {
        // Enabled twice on purpose: an id that is tracked would halt on the second call.
        mivo_hal_bus_enable(id);
        mivo_hal_bus_enable(id);
        mivo_hal_bus_reset(id);
        mivo_hal_bus_disable(id);
    }
    EXPECT_EQ(mcu_rcc_bus(McuBusGroupApb1First)->enable, before.enable);
    EXPECT_EQ(mcu_rcc_bus(McuBusGroupApb1First)->reset, before.reset);
}

TEST_F(BusTest, ResetPulseLeavesThePeripheralRunning) {
    mivo_hal_bus_enable(MivoHalBusI2C1);
    mivo_hal_bus_reset(MivoHalBusI2C1);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusI2C1));
    // Bit 21 must be clear again, or the peripheral would stay held in reset though its clock
    // runs.
    EXPECT_EQ(mcu_rcc_bus(McuBusGroupApb1First)->reset & (1U << 21), 0U);
}

using BusDeathTest = BusTest;

// Each statement gets its own child process. The enable of SPI1 in the first one is unknown to the
// parent, so the reset below still meets a peripheral that is not enabled and halts.
TEST_F(BusDeathTest, MisuseHalts) {
    EXPECT_DEATH(
        {
            mivo_hal_bus_enable(MivoHalBusSPI1);
            mivo_hal_bus_enable(MivoHalBusSPI1);
        },
        "mivo_check failed");
    EXPECT_DEATH(mivo_hal_bus_reset(MivoHalBusSPI1), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_bus_disable(MivoHalBusSAI1), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_bus_enable(static_cast<MivoHalBus>(100)), "mivo_check failed");
}

class ClockTest : public mivo_test::CoreTest {};

TEST_F(ClockTest, KernelClocksAreReportedOnlyAsSetUp) {
    mcu_rcc_reset_state();
    mivo_hal_bus_init_early();
    mivo_hal_clock_init_early();
    EXPECT_EQ(mivo_hal_clock_get_system_freq(), 4000000U);
    // The tick is 1 ms and the counter includes zero: 4,000,000 / 1000 - 1 = 3999, and at 160 MHz
    // 160,000,000 / 1000 - 1 = 159,999.
    EXPECT_EQ(mcu_systick()->reload, 3999U);
    mivo_hal_clock_init();
    EXPECT_EQ(mivo_hal_clock_get_system_freq(), 160000000U);
    EXPECT_EQ(mcu_systick()->reload, 159999U);
    EXPECT_TRUE(mcu_systick()->interrupt);
    EXPECT_EQ(mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12), 160000000U);
    EXPECT_EQ(mivo_hal_clock_get_freq(MivoHalClockHwSAI1), 160000000U);
    EXPECT_DEATH(mivo_hal_clock_get_freq(static_cast<MivoHalClockHW>(2)), "Unknown hardware");
    // Makes the PLL differ from what the set-up wrote. The frequency must then halt instead of
    // still being reported as 160 MHz.
    mcu_rcc_clocks()->pll1.n = 12;
    EXPECT_DEATH(mivo_hal_clock_get_freq(MivoHalClockHwSAI1), "mivo_check failed");
}

class CortexTest : public mivo_test::CoreTest {
  protected:
    // A step left in place would keep moving the counter in later cases of the same process.
    void TearDown() override {
        mcu_dwt_set_step(0);
    }
};

// The model moves the counter on by 1000 cycles per read. The timer lasts 100 us x 160 = 16,000
// cycles, so checks at 1000 to 15,000 find it running and the sixteenth ends the loop, giving 15.
// Starting 4096 cycles before the wrap, this works only if elapsed time is an unsigned difference.
TEST_F(CortexTest, TimeoutsAreRightAcrossTheCounterWrap) {
    mivo_hal_cortex_init_early();
    mcu_dwt_set_step(1000);
    mcu_dwt_write(0xFFFFF000U);
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(100); // 16000 cycles
    EXPECT_EQ(timer.value, 16000U);
    int reads = 0;
    while(!mivo_hal_cortex_timer_is_expired(timer))
        reads++;
    EXPECT_EQ(reads, 15); // the counter wrapped on the way
}

TEST_F(CortexTest, DelayAndTimerLimitsOfTheCycleCounter) {
    // 0xFFFFFFFF / 160 = 26,843,545.6: the last accepted value is 26,843,544.
    EXPECT_EQ(mivo_hal_cortex_timer_get(26843544).value, 26843544U * 160U);
    // Refused although 26,843,545 x 160 = 4,294,967,200 would still fit in 32 bits: the limit
    // itself is excluded.
    EXPECT_DEATH(mivo_hal_cortex_timer_get(26843545), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_cortex_delay_us(26843545), "mivo_check failed");
}

TEST_F(CortexTest, JumpToAnUnknownTargetHalts) {
    EXPECT_DEATH(mivo_hal_cortex_jump(static_cast<MivoHalCortexJumpType>(3)), "Invalid parameter");
    // On the host a jump or reset ends the process, and the exit code tells which one was taken.
    EXPECT_EXIT(mivo_hal_cortex_jump(MivoHalCortexJumpDFU), ::testing::ExitedWithCode(83), "");
    EXPECT_EXIT(mivo_hal_cortex_system_reset(), ::testing::ExitedWithCode(80), "");
}

struct StackGuardCase {
    uint32_t base;
    uint32_t protected_start;
};

class StackGuardTest : public mivo_test::CoreTest,
                       public ::testing::WithParamInterface<StackGuardCase> {};

// The guard must lie inside the stack, so a base between multiples of 32 is rounded up: 0x20001004
// and 0x2000101F both give 0x20001020, while 0x20001000 stays. Limit equal to base means a single
// 32-byte block.
TEST_P(StackGuardTest, GuardStartsAtTheNextMultipleOf32) {
    const StackGuardCase c = GetParam();
    mivo_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c.base)));
    const McuMpuRegion& region = mcu_mpu()->regions[MivoHalMpuRegionStack];
    EXPECT_EQ(region.base, c.protected_start);
    EXPECT_EQ(region.limit, c.protected_start);
    EXPECT_TRUE(region.read_only);
    EXPECT_TRUE(mcu_mpu()->enabled);
}

INSTANTIATE_TEST_SUITE_P(Bases, StackGuardTest,
                         ::testing::Values(StackGuardCase{0x20001000, 0x20001000},
                                           StackGuardCase{0x20001004, 0x20001020},
                                           StackGuardCase{0x2000101F, 0x20001020}),
                         case_name());

TEST_F(CortexTest, MpuRegionsMustBeAligned) {
    mivo_hal_mpu_init();
    EXPECT_TRUE(mcu_mpu()->regions[MivoHalMpuRegionNull].privileged_only);
    // The last 32-byte block below 0x00100000, so the region ends with the first MiB.
    EXPECT_EQ(mcu_mpu()->regions[MivoHalMpuRegionNull].limit, 0x000FFFE0U);
    // Three ways to break the 32-byte rule: a base 16 bytes off, a size of zero, and a size of one
    // and a half blocks.
    EXPECT_DEATH(mivo_hal_mpu_protect_read_only(MivoHalMpuRegionStack, 0x20000010, 32),
                 "mivo_check failed");
    EXPECT_DEATH(mivo_hal_mpu_protect_no_access(MivoHalMpuRegionStack, 0x20000000, 0),
                 "mivo_check failed");
    EXPECT_DEATH(mivo_hal_mpu_protect_no_access(MivoHalMpuRegionStack, 0x20000000, 48),
                 "mivo_check failed");
}

} // namespace
