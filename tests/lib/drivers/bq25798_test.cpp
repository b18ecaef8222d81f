/*
 * Exercises the charger driver against a simulated chip whose registers, faults and readings are
 * set through the chips_bq25798 calls. Each test holds the bus from SetUp on, calls the driver,
 * then compares its results, the chip's registers or the log of register writes. Interrupt
 * behaviour is observed twice, as level changes on the pin and as a firmware callback. Calls that
 * power off, reset or halt end the process, so they run as death tests unless a power hook records
 * the action instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/bq25798.h"
#include "chips_fixture.h"
#include "mcu_board.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"

namespace {

// The first call, with no buffer, only yields the count; the second fills a vector of that size.
// No driver call may come between the two, or the size would no longer fit the log.
std::vector<ChipsRegisterWrite> writes() {
    std::vector<ChipsRegisterWrite> all(chips_bq25798_writes(nullptr, 0));
    chips_bq25798_writes(all.data(), all.size());
    return all;
}

// Renders writes in order as hex pairs, such as 09=40 10=88, so a whole sequence can be compared
// as one string and a mismatch shows which write differs.
std::string text(const std::vector<ChipsRegisterWrite>& list) {
    std::string out;
    for(const ChipsRegisterWrite& w : list) {
        char item[16];
        std::snprintf(item, sizeof(item), "%s%02X=%02X", out.empty() ? "" : " ", w.reg, w.value);
        out += item;
    }
    return out;
}

int falling_edges = 0;

// Counts high-to-low changes on port 2, pin 6 and ignores other pins. The previous level is
// static, so it carries over between tests; it starts high, which lets a first low level count as
// an edge.
void count_irq(unsigned port, unsigned pin, bool level, void*) {
    static bool last = true;
    if(port != 2 || pin != 6)
        return;
    if(last && !level)
        falling_edges++;
    last = level;
}

// Acquires the bus once for the whole test, because the driver calls here are made under an
// acquisition held by their caller. TearDown releases it only if a handle is still current.
class ChargerTest : public ChipsFixture {
  protected:
    void SetUp() override {
        ChipsFixture::SetUp();
        mivo_hal_i2c_acquire(i2c);
    }
    void TearDown() override {
        if(mivo_hal_i2c_bus_1.current_handle != nullptr)
            mivo_hal_i2c_release(i2c);
    }
};

// The power service's start, under one acquisition.
TEST_F(ChargerTest, StartSequenceWritesTheConfiguration) {
    // Must exist before init, which logs the part line checked below.
    mivo_test::LogCapture log;
    ASSERT_TRUE(bq25798_init(i2c));
    ASSERT_TRUE(bq25798_reset(i2c));
    ASSERT_TRUE(bq25798_set_cfg(i2c));
    Bq25798ChargerStatus status{};
    ASSERT_TRUE(bq25798_get_charger_status(i2c, &status));
    // The register counts in steps of 10: 1500 / 10 = 150 = 0x0096, logged high byte first as
    // 03=00 04=96.
    ASSERT_TRUE(bq25798_set_charge_current_limit(i2c, 1500));
    // 4200 / 10 = 420 = 0x01A4, logged as 01=01 02=A4.
    ASSERT_TRUE(bq25798_set_charge_voltage_limit(i2c, 4200));
    EXPECT_NE(log.text().find("[bq25798] \033[0mret: 1 pn: 3 rev: 1"), std::string::npos)
        << log.text();
    // 16-bit registers show as their two bytes; the read-modify-writes start
    // from the defaults the reset restored.
    EXPECT_EQ(text(writes()),
              "09=40 10=88 28=FE 29=FF 2A=FF 2B=FF 2E=80 11=00 12=10 14=B4 17=72 18=34 06=00 07=32 "
              "03=00 04=96 01=01 02=A4");
    EXPECT_EQ(chips_bq25798_register(0x10) & 0x07, 0) << "watchdog off";
    EXPECT_EQ(chips_bq25798_register(0x14), 0xB4);
}

// The info byte holds the revision in its low three bits and the part number in the three above.
// 0x19 is 011 001, part 3 revision 1, while 0x11 is 010 001, part 2, which init refuses. When the
// chip is silent the byte is never read, so the log shows zeros whatever info holds.
struct PartCase {
    const char* name;
    uint8_t info;
    bool answering;
    bool accepted;
    const char* line;
};

void PrintTo(const PartCase& c, std::ostream* os) {
    *os << c.name;
}

class ChargerPartTest : public ChargerTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P(ChargerPartTest, PartNumberDecidesAndIsLogged) {
    const PartCase& c = GetParam();
    chips_bq25798_set_register(0x48, c.info);
    chips_bq25798_set_answering(c.answering);
    mivo_test::LogCapture log;
    EXPECT_EQ(bq25798_init(i2c), c.accepted);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Parts, ChargerPartTest,
    ::testing::Values(PartCase{"Rev1", 0x19, true, true, "ret: 1 pn: 3 rev: 1"},
                      PartCase{"Rev7", 0x1F, true, true, "ret: 1 pn: 3 rev: 7"},
                      PartCase{"OtherPart", 0x11, true, false, "ret: 1 pn: 2 rev: 1"},
                      PartCase{"Silent", 0x19, false, false, "ret: 0 pn: 0 rev: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChargerTest, AdcWordsConvertToTheReadings) {
    // The negative current checks that the word is converted as signed; read as unsigned it would
    // come out as a large positive value.
    chips_bq25798_set_battery(3850, -420, true);
    chips_bq25798_set_usb(true, 5000, 900);
    chips_bq25798_set_system_voltage(3900);
    chips_bq25798_set_temperature(55.5f, 31.5f);
    Bq25798AdcValues values{};
    ASSERT_TRUE(bq25798_adc_enable(i2c, true));
    ASSERT_TRUE(bq25798_get_adc_values(i2c, &values));
    EXPECT_EQ(values.bat_v, 3850);
    EXPECT_EQ(values.bat_i, -420);
    EXPECT_EQ(values.usb_v, 5000);
    EXPECT_EQ(values.usb_i, 900);
    EXPECT_EQ(values.sys_v, 3900);
    EXPECT_NEAR(values.temp_bat_pct, 55.5, 0.1);
    EXPECT_FLOAT_EQ(values.temp_charger, 31.5f);
    // The ADC switched off keeps its last words.
    ASSERT_TRUE(bq25798_adc_enable(i2c, false));
    // The battery drops to 3600 with the ADC off, so the driver must still report the 3850
    // converted earlier.
    chips_bq25798_set_battery(3600, 0, true);
    ASSERT_TRUE(bq25798_get_adc_values(i2c, &values));
    EXPECT_EQ(values.bat_v, 3850);
}

TEST_F(ChargerTest, StatusAndFaultBitsLandInTheirFields) {
    chips_bq25798_set_usb(true, 5000, 500);
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatTaper);
    // One mask carries both faults, 0x440. vbat_ovp is checked as zero below to show that a bit
    // does not spill into another field.
    chips_bq25798_set_faults(1U << 6 | 1U << 10); // VBUS over-voltage, thermal shutdown
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    ASSERT_TRUE(bq25798_get_charger_status(i2c, &status));
    ASSERT_TRUE(bq25798_get_charger_fault(i2c, &fault));
    EXPECT_EQ(status.vbus_present, 1);
    EXPECT_EQ(status.power_good, 1);
    EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatTaper);
    EXPECT_EQ(status.vbat_present_stat, 1);
    EXPECT_EQ(fault.vbus_ovp, 1);
    EXPECT_EQ(fault.therm_shut, 1);
    EXPECT_EQ(fault.vbat_ovp, 0);
}

TEST_F(ChargerTest, UnmaskedFlagPulsesTheInterruptAndFlagsClearOnRead) {
    // The pull-up keeps the line high while the charger is not pulling it low, which the level
    // check after the pulse relies on.
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInput, GpioPullUp, GpioSpeedLow);
    const int observer = mcu_gpio_add_observer(count_irq, nullptr);
    // Cleared after the pin setup, so an edge caused by configuring the pin is not counted.
    falling_edges = 0;
    ASSERT_TRUE(bq25798_set_cfg(i2c));
    chips_bq25798_set_battery(3900, 0, false); // masked flag: no pulse
    EXPECT_EQ(falling_edges, 0);
    chips_bq25798_set_usb(true, 5000, 500);
    EXPECT_EQ(falling_edges, 1);
    EXPECT_TRUE(mcu_gpio_read(2, 6)) << "released after the pulse";
    uint32_t flags = 0;
    ASSERT_TRUE(bq25798_get_charger_irq_flags(i2c, &flags));
    // The battery flag is expected although the battery change gave no pulse: the mask holds back
    // the interrupt, not the latched flag. Reading clears the flags, so the second read returns 0.
    EXPECT_EQ(flags,
              static_cast<uint32_t>(Bq25798ChargerFlagVbusPresent | Bq25798ChargerFlagPowerGood |
                                    Bq25798ChargerFlagVbatPresent | Bq25798ChargerFlagVbusStatus));
    ASSERT_TRUE(bq25798_get_charger_irq_flags(i2c, &flags));
    EXPECT_EQ(flags, 0U);
    mcu_gpio_remove_observer(observer);
}

// Global because the callback is a lambda without captures; it is raised from the interrupt and
// read by the test.
std::atomic<int> irq_calls{0};

TEST_F(ChargerTest, UsbPlugReachesTheFirmwareAsAFallingEdgeInterrupt) {
    irq_calls = 0;
    mivo_hal_interrupt_install_vectors();
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(
        &gpio_bq25798_irq, [](void*) { irq_calls++; }, nullptr);
    ASSERT_TRUE(bq25798_set_cfg(i2c));
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatFast); // masked
    // The interrupt may still be pending when the chip call returns, so each count is read only
    // after the controller is idle.
    mcu_nvic_wait_idle();
    EXPECT_EQ(irq_calls.load(), 0);
    chips_bq25798_set_usb(true, 5000, 500);
    mcu_nvic_wait_idle();
    EXPECT_EQ(irq_calls.load(), 1);
    // The flags were not read since the plug-in, yet unplugging must still give a new edge.
    chips_bq25798_set_usb(false, 0, 0);
    mcu_nvic_wait_idle();
    EXPECT_EQ(irq_calls.load(), 2) << "unplugging raises the flag again";
    mivo_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
}

// The register counts in steps of 10, so 3300 becomes 330. 5000 is held at the same 330 rather
// than halting, unlike the charge limits, and 1234 becomes 123 because the remainder is dropped.
TEST_F(ChargerTest, InputCurrentLimitIsClampedToWhatTheRegisterTakes) {
    ASSERT_TRUE(bq25798_set_input_current_limit(i2c, 3300));
    EXPECT_EQ((chips_bq25798_register(0x06) << 8) | chips_bq25798_register(0x07), 330);
    ASSERT_TRUE(bq25798_set_input_current_limit(i2c, 5000));
    EXPECT_EQ((chips_bq25798_register(0x06) << 8) | chips_bq25798_register(0x07), 330);
    ASSERT_TRUE(bq25798_set_input_current_limit(i2c, 1234));
    EXPECT_EQ((chips_bq25798_register(0x06) << 8) | chips_bq25798_register(0x07), 123);
}

// 0xFF and 0xDF differ only in bit 5 (0x20). Starting from all ones shows that the other seven
// bits survive both the clearing and the setting.
TEST_F(ChargerTest, ChargeEnableChangesOnlyItsBit) {
    chips_bq25798_set_register(0x0F, 0xFF);
    ASSERT_TRUE(bq25798_charge_enable(i2c, false));
    EXPECT_EQ(chips_bq25798_register(0x0F), 0xDF);
    ASSERT_TRUE(bq25798_charge_enable(i2c, true));
    EXPECT_EQ(chips_bq25798_register(0x0F), 0xFF);
}

// The expected byte keeps the preset 0x40, sets bit 0 and puts the mode in the bits above it: ship
// mode gives 0x40 | 2 << 1 | 1 = 0x45. Only ship mode and system reset reach the power hook.
struct SwitchCase {
    const char* name;
    Bq25798PowerSwitch mode;
    uint8_t written;
    int action; // -1: none
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class ChargerSwitchTest : public ChargerTest, public ::testing::WithParamInterface<SwitchCase> {};

int power_action = -1;

TEST_P(ChargerSwitchTest, PowerSwitchActsAtOnce) {
    const SwitchCase& c = GetParam();
    power_action = -1;
    // With a hook installed the action is recorded and the test goes on; without one the same call
    // ends the process, as the exit test below expects.
    chips_bq25798_set_power_hook(
        [](unsigned mode, void*) { power_action = static_cast<int>(mode); }, nullptr);
    chips_bq25798_set_register(0x11, 0x40);
    ASSERT_TRUE(bq25798_power_switch(i2c, c.mode));
    const auto all = writes();
    // Stops the test before back() is called on an empty vector, which is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().reg, 0x11);
    EXPECT_EQ(all.back().value, c.written);
    EXPECT_EQ(power_action, c.action);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChargerSwitchTest,
                         ::testing::Values(SwitchCase{"Idle", Bq25798PowerIdle, 0x41, -1},
                                           SwitchCase{"Shutdown", Bq25798PowerShutdown, 0x43, -1},
                                           SwitchCase{"ShipMode", Bq25798PowerOff, 0x45, 2},
                                           SwitchCase{"SystemReset", Bq25798PowerReset, 0x47, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

using ChargerDeathTest = ChargerTest;

// EXPECT_EXIT runs its statement in a child process, so the test survives the power-off and can go
// on to the reset. The two are told apart by exit code.
TEST_F(ChargerDeathTest, ShipModeEndsTheRunAndSystemResetRestartsIt) {
    EXPECT_EXIT(bq25798_power_switch(i2c, Bq25798PowerOff),
                ::testing::ExitedWithCode(McuResetReasonPowerOff), "");
    EXPECT_EXIT(bq25798_power_switch(i2c, Bq25798PowerReset),
                ::testing::ExitedWithCode(McuResetReasonPowerCycle), "");
}

// A failed read of a control register must not be followed by a write of
// whatever the buffer held.
TEST_F(ChargerTest, FailedReadSkipsTheWriteOfEveryReadModifyWrite) {
    chips_bq25798_set_read_failure(true);
    chips_bq25798_writes_clear();
    EXPECT_FALSE(bq25798_charge_enable(i2c, true));
    // Returning at all shows that the power-off was never written, since that write would act at
    // once.
    EXPECT_FALSE(bq25798_power_switch(i2c, Bq25798PowerOff));
    EXPECT_FALSE(bq25798_set_cfg(i2c));
    EXPECT_TRUE(writes().empty()) << text(writes());
    Bq25798ChargerStatus status{};
    uint32_t flags = 0;
    Bq25798AdcValues values{};
    EXPECT_FALSE(bq25798_get_charger_status(i2c, &status));
    EXPECT_FALSE(bq25798_get_charger_irq_flags(i2c, &flags));
    EXPECT_FALSE(bq25798_get_adc_values(i2c, &values));
}

// The arguments stay within the accepted ranges, so each false comes from the silent bus and not
// from a halted check.
TEST_F(ChargerTest, SilentChargerFailsEveryCallWithoutHalting) {
    chips_bq25798_set_answering(false);
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    uint32_t flags = 0;
    Bq25798AdcValues values{};
    EXPECT_FALSE(bq25798_init(i2c));
    EXPECT_FALSE(bq25798_reset(i2c));
    EXPECT_FALSE(bq25798_set_cfg(i2c));
    EXPECT_FALSE(bq25798_adc_enable(i2c, true));
    EXPECT_FALSE(bq25798_get_charger_status(i2c, &status));
    EXPECT_FALSE(bq25798_get_charger_fault(i2c, &fault));
    EXPECT_FALSE(bq25798_get_charger_irq_flags(i2c, &flags));
    EXPECT_FALSE(bq25798_get_adc_values(i2c, &values));
    EXPECT_FALSE(bq25798_set_input_current_limit(i2c, 500));
    EXPECT_FALSE(bq25798_set_charge_current_limit(i2c, 1500));
    EXPECT_FALSE(bq25798_set_charge_voltage_limit(i2c, 4200));
    EXPECT_FALSE(bq25798_charge_enable(i2c, true));
    EXPECT_FALSE(bq25798_power_switch(i2c, Bq25798PowerIdle));
}

// 4201 is one above the 4200 that the start sequence sets successfully, and 4 is the first value
// past the four modes. A null handle or result pointer halts as well, instead of returning false
// as a bus failure does.
TEST_F(ChargerDeathTest, ValuesOutsideTheSystemsOwnSettingsHalt) {
    Bq25798AdcValues values{};
    EXPECT_DEATH(bq25798_set_charge_current_limit(i2c, 5001), "mivo_check failed");
    EXPECT_DEATH(bq25798_set_charge_voltage_limit(i2c, 4201), "mivo_check failed");
    EXPECT_DEATH(bq25798_power_switch(i2c, static_cast<Bq25798PowerSwitch>(4)),
                 "mivo_check failed");
    EXPECT_DEATH(bq25798_init(nullptr), "mivo_check failed");
    EXPECT_DEATH(bq25798_get_adc_values(i2c, nullptr), "mivo_check failed");
    EXPECT_DEATH(bq25798_get_adc_values(nullptr, &values), "mivo_check failed");
}

} // namespace
