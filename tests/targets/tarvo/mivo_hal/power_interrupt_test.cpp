/*
 * Exercises idle sleep, resets, the coprocessor's reset pulse, interrupt attachment and the fault
 * handlers. The cases call the HAL or an exception handler directly and read the outcome from the
 * simulated pins, interrupt controller and system registers. A reset shows as a process exit code
 * and a halt as a death with a message, so both run in a child process and leave the parent's
 * state as it was. For interrupts, a case sets the line pending and waits for the controller to go
 * idle before it looks at what the handler recorded.
 */
#include <gtest/gtest.h>

#include <string>

#include <atomic>
#include <chrono>
#include <unistd.h>
#include <vector>

#include "core/log.h"

#include "FreeRTOS.h"
#include "mcu_core.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"
#include "mcu_rcc.h"
#include "mivo_core_test.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_power.h"

// FreeRTOS's tickless idle hook, declared here so that a case can call it in the idle task's
// place. It needs C linkage for the name to resolve.
extern "C" void vPortSuppressTicksAndSleep(TickType_t expected_idle_ticks);

namespace {

// Parameterised cases are named by their index: their values hold pointers.
using case_name = mivo_test::CaseIndexName;

class PowerTest : public mivo_test::CoreTest {};

TEST_F(PowerTest, IdleHookWaitsOnlyWhileTheCounterIsNotZero) {
    ASSERT_EQ(mivo_hal_power_get_insomnia(), 0);
    const uint32_t before = mivo_hal_power_host_wait_count();
    // With the counter at 0 the hook returns without a wait being counted; after one enter, the
    // same call counts exactly one.
    vPortSuppressTicksAndSleep(5);
    EXPECT_EQ(mivo_hal_power_host_wait_count(), before);
    EXPECT_TRUE(mivo_hal_power_sleep_available());
    mivo_hal_power_insomnia_enter();
    EXPECT_FALSE(mivo_hal_power_sleep_available());
    vPortSuppressTicksAndSleep(5);
    EXPECT_EQ(mivo_hal_power_host_wait_count(), before + 1);
    mivo_hal_power_insomnia_exit();
    EXPECT_TRUE(mivo_hal_power_sleep_available());
}

TEST_F(PowerTest, InsomniaCounterBoundsHalt) {
    // The counter starts at 0, so an exit without an enter would take it below zero. At the other
    // end the halt must come within 256 enters; the loop runs in the child, so the parent's
    // counter does not move.
    EXPECT_DEATH(mivo_hal_power_insomnia_exit(), "mivo_check failed");
    EXPECT_DEATH(
        {
            for(int i = 0; i < 256; i++)
                mivo_hal_power_insomnia_enter();
        },
        "mivo_check failed");
}

TEST_F(PowerTest, ResetEndsTheRunWithTheSoftwareResetCode) {
    EXPECT_EXIT(mivo_hal_power_reset(), ::testing::ExitedWithCode(80), "");
}

// Holds one edge together with the modes of both lines at that moment. They must be sampled then,
// because both lines are back in analog mode by the time the case can look.
struct PinEvent {
    unsigned port, pin;
    bool level;
    McuGpioMode rst_mode, swo_mode;
    std::chrono::steady_clock::time_point when;
};

std::vector<PinEvent> events;

// Ports count from A as 0, so (0, 4) is the reset line PA4 and (2, 7) the boot-select line PC7.
void record(unsigned port, unsigned pin, bool level, void*) {
    events.push_back({port, pin, level, mcu_gpio_get_config(0, 4).mode,
                      mcu_gpio_get_config(2, 7).mode, std::chrono::steady_clock::now()});
}

class CoprocessorResetTest : public mivo_test::CoreTest,
                             public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mcu_gpio_reset_state();
        events.clear();
        // Added after the pin state is reset and the list emptied, so that just the pulse's own
        // edges are recorded.
        observer_ = mcu_gpio_add_observer(record, nullptr);
    }
    void TearDown() override {
        // Left registered, the observer would go on recording pin changes made by later tests.
        mcu_gpio_remove_observer(observer_);
    }
    int observer_ = 0;
};

TEST_P(CoprocessorResetTest, ResetPulseOnItsTwoLines) {
    const bool to_bootloader = GetParam();
    mivo_test::run_in_thread([&] {
        mivo_hal_power_reset_917(to_bootloader);
        return 0;
    });
    // Reset (PA4) goes low once and comes back; boot-select (PC7) is low
    // through the pulse only for the bootloader.
    std::vector<std::pair<unsigned, bool>> seen;
    // Port and pin fold into one number: PA4 is 4 and PC7 is 2 * 16 + 7 = 39.
    for(const auto& e : events)
        seen.push_back({e.port * 16 + e.pin, e.level});
    std::vector<std::pair<unsigned, bool>> expected;
    // Order matters as much as level: boot-select falls before reset does and is released after
    // reset has risen, so it is low for the whole pulse.
    if(to_bootloader)
        expected.push_back({2 * 16 + 7, false});
    expected.push_back({4, false});
    expected.push_back({4, true});
    if(to_bootloader)
        expected.push_back({2 * 16 + 7, true}); // released to analog: the board pull-up
    EXPECT_EQ(seen, expected);
    // PC7 must already be driven when reset falls, in both modes. In the normal mode it makes no
    // edge of its own, so this sampled mode is the one sign of it.
    for(const auto& e : events) {
        if(e.port == 0 && e.pin == 4 && !e.level) {
            EXPECT_EQ(e.swo_mode, McuGpioModeOutput);
        }
    }
    EXPECT_EQ(mcu_gpio_get_config(0, 4).mode, McuGpioModeAnalog);
    EXPECT_EQ(mcu_gpio_get_config(2, 7).mode, McuGpioModeAnalog);
    // The pulse is at least 20 ms; the boot-select line stays low 150 ms longer.
    using std::chrono::milliseconds;
    const auto& first = events.front();
    // In the bootloader mode event 0 is the boot-select edge, which moves the falling edge of
    // reset to index 1.
    const size_t reset_low = to_bootloader ? 1 : 0;
    EXPECT_GE(events[reset_low + 1].when - events[reset_low].when, milliseconds(20));
    if(to_bootloader) {
        // 20 ms of pulse plus 150 ms of hold, measured from the moment boot-select went low.
        EXPECT_GE(events.back().when - first.when, milliseconds(170));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CoprocessorResetTest, ::testing::Bool());

// Atomic because the handler may run on a different thread from the case that reads the results.
std::atomic<int> isr_calls{0};
std::atomic<int32_t> isr_context_seen{0};

// The context pointer carries a small integer instead of an address, to show that it arrives
// unchanged.
void counting_isr(void* context) {
    isr_calls++;
    isr_context_seen = static_cast<int32_t>(reinterpret_cast<intptr_t>(context));
}

class InterruptTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_interrupt_install_vectors();
        // A null handler detaches, and is accepted on an empty slot too. Attaching to a taken slot
        // halts, so a handler left by an earlier case has to go first.
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, MivoHalInterruptPriorityNormal,
                                      nullptr, nullptr);
        isr_calls = 0;
    }
};

TEST_F(InterruptTest, AttachRaisesOnItsLineAtItsPriority) {
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, MivoHalInterruptPriorityKamiSama,
                                  counting_isr, reinterpret_cast<void*>(42));
    // The controller's priority is 10 minus the HAL's value: 6 gives 4 here, and the lowest, -3,
    // gives 13 further down. On this controller a smaller number is more urgent.
    EXPECT_EQ(mcu_nvic_get_priority(61), 4);
    EXPECT_TRUE(mcu_nvic_is_enabled(61));
    mcu_nvic_set_pending(61);
    mcu_nvic_wait_idle();
    EXPECT_EQ(isr_calls.load(), 1);
    EXPECT_EQ(isr_context_seen.load(), 42);
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, MivoHalInterruptPriorityNormal, nullptr,
                                  nullptr);
    // Detaching must also disable the line; an interrupt on an enabled line with an empty slot
    // halts.
    EXPECT_FALSE(mcu_nvic_is_enabled(61));
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, MivoHalInterruptPriorityLowest,
                                  counting_isr, nullptr);
    EXPECT_EQ(mcu_nvic_get_priority(61), 13);
}

// The priority is a plain int so that the table can hold values the HAL must refuse.
struct PriorityCase {
    int priority;
    bool accepted;
};

class InterruptPriorityTest : public InterruptTest,
                              public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(InterruptPriorityTest, OnlyTheSchemeIsAccepted) {
    const PriorityCase c = GetParam();
    auto attach = [&] {
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart2,
                                      static_cast<MivoHalInterruptPriority>(c.priority),
                                      counting_isr, nullptr);
    };
    if(c.accepted) {
        attach();
        EXPECT_EQ(mcu_nvic_get_priority(62), 10 - c.priority);
        // Frees the slot for the next parameter, whose attach would halt on a taken one.
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart2, MivoHalInterruptPriorityNormal,
                                      nullptr, nullptr);
    } else {
        EXPECT_DEATH(attach(), "mivo_check failed");
    }
}

// Tests both sides of each limit: -3 and 3 pass while -4 and 4 halt, and 6 passes on its own
// between 5 and 7.
INSTANTIATE_TEST_SUITE_P(Priorities, InterruptPriorityTest,
                         ::testing::Values(PriorityCase{-4, false}, PriorityCase{-3, true},
                                           PriorityCase{0, true}, PriorityCase{3, true},
                                           PriorityCase{4, false}, PriorityCase{5, false},
                                           PriorityCase{6, true}, PriorityCase{7, false}),
                         case_name());

TEST_F(InterruptTest, MisuseHalts) {
    // Attached in the parent, so the child of the next death test starts with the slot taken.
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, MivoHalInterruptPriorityNormal,
                                  counting_isr, nullptr);
    EXPECT_DEATH(mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1,
                                               MivoHalInterruptPriorityNormal, counting_isr,
                                               nullptr),
                 "mivo_check failed");
    EXPECT_DEATH(mivo_hal_interrupt_set_isr_ex(
                     MivoHalInterruptIdMax, MivoHalInterruptPriorityNormal, counting_isr, nullptr),
                 "mivo_check failed");
    // An interrupt on a line whose slot is empty.
    EXPECT_DEATH(
        {
            mcu_nvic_enable(63);
            mcu_nvic_set_pending(63);
            mcu_nvic_wait_idle();
        },
        "mivo_check failed");
}

TEST_F(InterruptTest, NamesOfExceptionsAndLines) {
    EXPECT_STREQ(mivo_hal_interrupt_get_name(2), "NMI");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(4), "MemMgmt");
    // An exception without a name gives null, so callers must check before they print it.
    EXPECT_EQ(mivo_hal_interrupt_get_name(7), nullptr);
    EXPECT_STREQ(mivo_hal_interrupt_get_name(16 + 61), "USART1");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(16 + 126), "USART6");
}

// Writes straight to descriptor 2, since text held in a stdio buffer could be lost when the
// process dies.
void stderr_handler(const uint8_t* data, size_t size, void*) {
    (void)!write(2, data, size);
}

// The fault reports go to the log's handlers (the debug port on the
// device); the death tests read standard error.
void log_to_stderr() {
    mivo_log_add_handler(MivoLogHandler{stderr_handler, nullptr});
}

// The first two fields are planted in the fault registers; report is a regular expression that has
// to match somewhere in the child's output.
struct FaultCase {
    uint32_t cfsr;
    uint32_t address;
    const char* report;
};

class MemFaultTest : public mivo_test::CoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MemFaultTest, ReportNamesCauseAndAddress) {
    const FaultCase c = GetParam();
    mcu_scb()->cfsr = c.cfsr;
    mcu_scb()->mmfar = c.address;
    EXPECT_DEATH(
        {
            log_to_stderr();
            MemManage_Handler();
        },
        c.report);
}

// Address 0x10 is reported as a null dereference, so small offsets from null count as well. The
// last case lacks MMARVALID, and its report goes from the cause directly to the colour reset with
// no address line between.
INSTANTIATE_TEST_SUITE_P(
    Faults, MemFaultTest,
    ::testing::Values(FaultCase{MCU_CFSR_DACCVIOL | MCU_CFSR_MMARVALID, 0x10,
                                "Mem fault:\r\n - data access violation\r\n -- at 0x00000010\r\n "
                                "-- NULL pointer dereference"},
                      FaultCase{MCU_CFSR_MSTKERR | MCU_CFSR_MMARVALID, 0x20001000,
                                "stacking for exception entry\r\n -- at 0x20001000\r\n -- MPU "
                                "fault, possibly stack overflow"},
                      FaultCase{MCU_CFSR_IACCVIOL, 0,
                                "instruction access violation\r\n\033\\[0m\r\n"}),
    case_name());

TEST(FaultReportTest, BusAndUsageFaultsHaltWithTheirNames) {
    mivo_test::core_start();
    mcu_scb()->cfsr = MCU_CFSR_PRECISERR | MCU_CFSR_BFARVALID;
    mcu_scb()->bfar = 0;
    log_to_stderr();
    EXPECT_DEATH(BusFault_Handler(),
                 "Bus fault:\r\n - precise data access\r\n -- at 0x00000000\r\n -- NULL");
    // The memory, bus and usage faults share this register, so the bus bits are replaced before
    // the usage fault is raised.
    mcu_scb()->cfsr = MCU_CFSR_DIVBYZERO;
    EXPECT_DEATH(UsageFault_Handler(), "Usage fault\r\n - division by zero\r\n");
    EXPECT_DEATH(HardFault_Handler(), "HardFault");
    EXPECT_DEATH(FPU_IRQHandler(), "FpuFault");
}

} // namespace

namespace {

class ClockFailureTest : public mivo_test::CoreTest {};

TEST_F(ClockFailureTest, HseFailureResets) {
    mcu_rcc_clocks()->hse_css_flag = true;
    EXPECT_EXIT(NMI_Handler(), ::testing::ExitedWithCode(82), "");
    // The exit took place in the child, so the flag is still set here and must be cleared by hand.
    mcu_rcc_clocks()->hse_css_flag = false;
    NMI_Handler(); // nothing flagged: nothing happens
}

TEST_F(ClockFailureTest, LseFailureResetsOnlyWhenTheCrystalStopped) {
    McuClocks* clocks = mcu_rcc_clocks();
    clocks->lse_on = true;
    clocks->lse_css = true;
    clocks->lse_css_failure = true;
    mivo_test::LogCapture capture;
    TAMP_IRQHandler();
    EXPECT_NE(
        capture.text().find("[E][MivoHalInterrupt] \033[0mLSE CSS fired: but LSE is alive\r\n"),
        std::string::npos);
    EXPECT_TRUE(clocks->lse_css);
    // The first call may have used up the failure flag, so it is raised again. This time the
    // oscillator is off as well, which turns the logged message into a reset.
    clocks->lse_css_failure = true;
    clocks->lse_on = false;
    EXPECT_EXIT(TAMP_IRQHandler(), ::testing::ExitedWithCode(82), "");
}

} // namespace
