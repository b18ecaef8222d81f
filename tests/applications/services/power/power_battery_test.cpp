/*
 * Checks the battery calculations and the battery state step without starting the whole power
 * service. The charge and state tests are table driven: a row holds the inputs and the expected
 * result, and its name becomes part of the test name. The charge and temperature functions are
 * called directly, while a state step needs a Power object, which is made in a separate thread
 * with its state preset. The events published during that step arrive through a pubsub
 * subscription and are compared, in order, with those in the row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "mivo_core_test.h"
#include "power_i.h"

namespace {

// One row: voltage in mV, current in mA with discharge negative, and the percent expected from
// them. The charging flag is separate from the sign of the current, so a row can say charging
// while no current flows.
struct ChargeCase {
    const char* name;
    float voltage;
    int32_t current;
    bool charging;
    uint8_t percent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChargeCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ChargeCase& c, std::ostream* os) {
    *os << c.name;
}

class BatteryCharge : public testing::TestWithParam<ChargeCase> {};

TEST_P(BatteryCharge, FromVoltageAndCurrent) {
    const ChargeCase& c = GetParam();
    EXPECT_EQ(power_get_battery_charge(c.voltage, c.current, c.charging), c.percent);
}

// At 3800 mV, 60 % at -300 mA and 75 % at -2500 mA give a slope of 15/2200 % per mA, so zero
// current lands at 60 - 300 * 15/2200, about 58 %. With the charging flag set, zero current still
// gives 58 %, while +300 mA gives 52 %. The last rows pin the clamp: a result past either end is
// held at 0 or 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryCharge,
    testing::Values(ChargeCase{"low_current_table", 3800, -300, false, 60},
                    ChargeCase{"high_current_table", 3800, -2500, false, 75},
                    ChargeCase{"no_current_extrapolates", 3800, 0, false, 58},
                    ChargeCase{"between_the_tables", 3700, -1000, false, 54},
                    ChargeCase{"charging_without_current_uses_load", 3800, 0, true, 58},
                    ChargeCase{"charge_tables", 3800, 300, true, 52},
                    ChargeCase{"at_the_first_value", 2600, -300, false, 0},
                    ChargeCase{"below_the_first_value", 2000, -300, false, 0},
                    ChargeCase{"at_the_last_value", 4200, -300, false, 100},
                    ChargeCase{"extrapolated_above_100", 4100, -5000, false, 100},
                    ChargeCase{"extrapolated_below_0", 3400, 20000, true, 0}),
    [](const testing::TestParamInfo<ChargeCase>& info) { return std::string(info.param.name); });

// The two steps of the conversion are checked apart and then chained, so a failure shows which
// step moved. The first need only come within 20 ohms, hence the looser tolerance on the chained
// value.
TEST(BatteryTemperature, NominalResistanceIs25Degrees) {
    EXPECT_NEAR(power_ntc_resistance_from_percent(59.22f), 10000.0f, 20.0f);
    EXPECT_NEAR(power_ntc_temperature_from_resistance(10000.0f), 25.0f, 0.01f);
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.22f), 25.0f, 0.1f);
    // Warmer thermistor, lower resistance, lower percent.
    EXPECT_GT(power_get_temperature_battery_celsius(40.0f), 25.0f);
}

// Results are held between -40 and 125 degrees: a percent of zero or less ends at the hot limit,
// 90 and 100 at the cold one.
TEST(BatteryTemperature, ShortedOrOpenThermistorStaysFinite) {
    EXPECT_EQ(power_get_temperature_battery_celsius(0.0f), 125.0f);
    EXPECT_EQ(power_get_temperature_battery_celsius(-1.0f), 125.0f);
    EXPECT_EQ(power_get_temperature_battery_celsius(90.0f), -40.0f);
    EXPECT_EQ(power_get_temperature_battery_celsius(100.0f), -40.0f);
    // Steps of 0.5 are exact in binary floating point, so the sweep runs from 0.5 to 99.5 without
    // drift.
    for(float t = 0.5f; t < 100.0f; t += 0.5f) {
        float c = power_get_temperature_battery_celsius(t);
        EXPECT_TRUE(std::isfinite(c)) << t;
        EXPECT_GE(c, -40.0f) << t;
        EXPECT_LE(c, 125.0f) << t;
    }
}

TEST(BatteryState, Names) {
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateNormal), "Normal");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateLow), "Low");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateCritical), "Critical");
    EXPECT_STREQ(power_battery_state_to_string(static_cast<PowerBatteryState>(3)), "Unknown");
}

// One step of the state machine: the state before, the inputs, then the state and events after. An
// empty event list means that the step must publish nothing.
struct StateCase {
    const char* name;
    PowerBatteryState from;
    uint32_t voltage;
    bool charging;
    PowerBatteryState to;
    std::vector<PowerEventType> events;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class BatteryStateMachine : public mivo_test::CoreTest,
                            public testing::WithParamInterface<StateCase> {};

// Pubsub callback. The context is the vector handed over at subscription, so it must still exist
// whenever an event is published.
void collect(void* message, void* context) {
    static_cast<std::vector<PowerEventType>*>(context)->push_back(
        static_cast<PowerEvent*>(message)->type);
}

TEST_P(BatteryStateMachine, Step) {
    const StateCase& c = GetParam();
    std::vector<PowerEventType> events;
    PowerBatteryState result = c.from;
    // The loop belongs to the thread that makes it.
    mivo_test::run_in_thread([&] {
        Power* power = power_alloc();
        // Presetting the state lets a row begin in Low or Critical without driving the voltage
        // there first. Subscribing before the single call under test means the vector holds that
        // step's events.
        power->battery_state = c.from;
        mivo_pubsub_subscribe(power->event_pubsub, collect, &events);
        power_process_battery_state(power, c.voltage, c.charging);
        result = power->battery_state;
        return 0;
    });
    EXPECT_EQ(result, c.to);
    EXPECT_EQ(events, c.events);
}

constexpr auto N = PowerBatteryStateNormal;
constexpr auto L = PowerBatteryStateLow;
constexpr auto C = PowerBatteryStateCritical;

// The rows sit on both sides of each threshold. Falling, Normal ends below 3300 mV and Low below
// 3100 mV; rising, Critical ends above 3300 mV and Low above 3500 mV. The 200 mV gap keeps a
// voltage near a threshold from toggling the state. A step may skip Low in either direction, and
// the stop event of the old state comes before the start event of the new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryStateMachine,
    testing::Values(StateCase{"normal_stays_at_3300", N, 3300, false, N, {}},
                    StateCase{"normal_low_at_3299",
                              N,
                              3299,
                              false,
                              L,
                              {PowerEventBatteryNormalStop, PowerEventBatteryLowStart}},
                    StateCase{"normal_critical_at_3099",
                              N,
                              3099,
                              false,
                              C,
                              {PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}},
                    StateCase{"low_stays_at_3500", L, 3500, false, L, {}},
                    StateCase{"low_normal_at_3501",
                              L,
                              3501,
                              false,
                              N,
                              {PowerEventBatteryLowStop, PowerEventBatteryNormalStart}},
                    StateCase{"low_stays_at_3100", L, 3100, false, L, {}},
                    StateCase{"low_critical_at_3099",
                              L,
                              3099,
                              false,
                              C,
                              {PowerEventBatteryLowStop, PowerEventBatteryCriticalStart}},
                    StateCase{"critical_stays_at_3300", C, 3300, false, C, {}},
                    StateCase{"critical_low_at_3301",
                              C,
                              3301,
                              false,
                              L,
                              {PowerEventBatteryCriticalStop, PowerEventBatteryLowStart}},
                    StateCase{"critical_normal_at_3501",
                              C,
                              3501,
                              false,
                              N,
                              {PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}},
                    StateCase{"charging_forces_normal",
                              C,
                              3000,
                              true,
                              N,
                              {PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}},
                    StateCase{"charging_normal_stays", N, 2900, true, N, {}}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

} // namespace
