// Battery percentage, battery temperature and the state names.
#include <cmath>
#include <cstdint>

#include "power_i.h"

#include "core/log.h"

// Turns battery voltage and current into a percentage, thermistor readings into degrees, and
// voltage into the Normal, Low and Critical states. The conversions are pure functions of their
// arguments. Only the state part touches Power: power_process_battery_state picks the next state
// from the present one, and battery_state_transition stores it and publishes the events.
#define TAG "Power"

namespace {

// Battery voltage in mV at every 5 % from 0 to 100, so entry 10 is 50 %. Under the higher load the
// voltage sags, so kLoadHigh reaches a given percentage at a lower voltage.
constexpr uint16_t kLoadLow[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                   3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr uint16_t kLoadHigh[21] = {2600, 2852, 3003, 3104, 3199, 3282, 3347,
                                    3405, 3459, 3511, 3563, 3614, 3662, 3706,
                                    3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr uint16_t kChargeLow[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609,
                                     3657, 3697, 3736, 3777, 3820, 3868, 3911,
                                     3947, 3990, 4043, 4086, 4110, 4146, 4240};
// The repeated 4300 entries never become a divisor: below 4300 the search in get_percent stops at
// the 4200 to 4300 step, and from 4300 up it returns 100.
constexpr uint16_t kChargeHigh[21] = {3000, 3465, 3533, 3578, 3621, 3666, 3714,
                                      3759, 3799, 3845, 3892, 3937, 3980, 4020,
                                      4063, 4116, 4175, 4200, 4300, 4300, 4300};

// The currents in mA that the low and high tables stand for; they anchor the interpolation and do
// not clamp it.
constexpr float kLowCurrent = 300.0f;
constexpr float kHighCurrent = 2500.0f;

// Linear interpolation inside the first step that ends above v. With kLoadLow, 3045 mV lies
// halfway between 2973 (5 %) and 3117 (10 %), giving 7.5. Tables must not decrease.
float get_percent(const uint16_t* table, float v) {
    if(v <= table[0])
        return 0.0f;
    for(int i = 0; i < 20; i++) {
        if(v < table[i + 1]) {
            return 5.0f * static_cast<float>(i) +
                   5.0f * (v - table[i]) / static_cast<float>(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

constexpr float kNtcPullUp = 5230.0f;
constexpr float kNtcParallel = 31600.0f;
constexpr float kNtcNominal = 10000.0f;
constexpr float kNtcBeta = 3380.0f;
constexpr float kKelvin = 273.15f;
constexpr float kTemperatureMin = -40.0f;
constexpr float kTemperatureMax = 125.0f;

void battery_state_transition(Power* power, PowerBatteryState next) {
    static constexpr PowerEventType stop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                              PowerEventBatteryCriticalStop};
    static constexpr PowerEventType start[] = {
        PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
    if(next == power->battery_state)
        return;
    MIVO_LOG_D(TAG, "Battery state transition: %s -> %s",
               power_battery_state_to_string(power->battery_state),
               power_battery_state_to_string(next));
    // The event tables are indexed by the state, so their order must follow PowerBatteryState. A
    // stored state beyond Critical has no stop event and must not index them.
    if(power->battery_state <= PowerBatteryStateCritical)
        power_publish(power, stop[power->battery_state]);
    power->battery_state = next;
    power_publish(power, start[next]);
}

} // namespace

extern "C" {

uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool charging) {
    // While the charger reports charging but the current is zero or negative, the load tables
    // apply.
    bool charge_tables = charging && current_ma > 0;
    const uint16_t* low = charge_tables ? kChargeLow : kLoadLow;
    const uint16_t* high = charge_tables ? kChargeHigh : kLoadHigh;
    float p_low = get_percent(low, voltage_mv);
    float p_high = get_percent(high, voltage_mv);
    float current = std::fabs(static_cast<float>(current_ma));
    // Blends the two tables by current. Discharging at 3707 mV and 1400 mA gives 50 and about
    // 65.1, a factor of 0.5, and so 57. Below 300 mA the factor is negative: 0 mA gives 47.
    float p = p_low + (p_high - p_low) * (current - kLowCurrent) / (kHighCurrent - kLowCurrent);
    // Catches NaN as well as negative results, which must not reach the cast to uint8_t.
    if(!(p > 0.0f))
        return 0;
    if(p > 100.0f)
        return 100;
    return static_cast<uint8_t>(p);
}

float power_ntc_resistance_from_percent(float thermistor_percent) {
    // From here p is the share of the voltage across the pull-up. The next line finds the
    // resistance of the lower half and takes out the parallel resistor; 59.2 % gives about 10
    // kOhm, which is 25 degrees.
    float p = 1.0f - thermistor_percent / 100.0f;
    return 1.0f / (p / ((1.0f - p) * kNtcPullUp) - 1.0f / kNtcParallel);
}

float power_ntc_temperature_from_resistance(float resistance_ohm) {
    // The beta equation in kelvin; at the nominal resistance the logarithm is zero and the result
    // is 25.
    return 1.0f / (std::log(resistance_ohm / kNtcNominal) / kNtcBeta + 1.0f / (25.0f + kKelvin)) -
           kKelvin;
}

float power_get_temperature_battery_celsius(float thermistor_percent) {
    // Readings at the ends of the divider mean a shorted (0 %) or open NTC;
    // the formula divides by zero or goes negative there, so they are kept
    // to the ends of the range instead of reaching the reports as NaN.
    if(!(thermistor_percent > 0.0f))
        return kTemperatureMax;
    float r = power_ntc_resistance_from_percent(thermistor_percent);
    // From about 85.8 % up, the parallel resistor alone accounts for the reading, and the result
    // is infinite or negative.
    if(!std::isfinite(r) || r <= 0.0f)
        return kTemperatureMin;
    float t = power_ntc_temperature_from_resistance(r);
    if(!std::isfinite(t))
        return kTemperatureMin;
    if(t < kTemperatureMin)
        return kTemperatureMin;
    if(t > kTemperatureMax)
        return kTemperatureMax;
    return t;
}

const char* power_battery_state_to_string(PowerBatteryState state) {
    switch(state) {
        case PowerBatteryStateNormal:
            return "Normal";
        case PowerBatteryStateLow:
            return "Low";
        case PowerBatteryStateCritical:
            return "Critical";
    }
    return "Unknown";
}

} // extern "C"

extern "C" {

void power_process_battery_state(Power* power, uint32_t v, bool charging) {
    PowerBatteryState next = power->battery_state;
    // Charging means Normal at whatever voltage.
    if(charging) {
        next = PowerBatteryStateNormal;
    } else {
        switch(power->battery_state) {
            case PowerBatteryStateNormal:
                // The lower limit is tested first, since 3099 also meets the limit for Low.
                if(v <= 3099)
                    next = PowerBatteryStateCritical;
                else if(v <= 3299)
                    next = PowerBatteryStateLow;
                break;
            // Leaving a state takes a higher voltage than entering it, so a voltage near a limit
            // does not flip the state. Low begins at 3299 mV, holds at 3400 and ends at 3501.
            case PowerBatteryStateLow:
                if(v > 3500)
                    next = PowerBatteryStateNormal;
                else if(v <= 3099)
                    next = PowerBatteryStateCritical;
                break;
            case PowerBatteryStateCritical:
                if(v > 3500)
                    next = PowerBatteryStateNormal;
                else if(v > 3300)
                    next = PowerBatteryStateLow;
                break;
        }
    }
    battery_state_transition(power, next);
}

} // extern "C"
