// The power service's charger: its set-up, interrupt, periodic readings
// and the commands the service sends it, each with the I2C bus held.
#include "power_i.h"

#include <cinttypes>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "drivers/bq25798.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "toolbox/dsp.h"

// Keeps the service's picture of the charger current and passes settings on to it.
// power_charger_init sets up the interrupt and the chip; afterwards the interrupt wakes
// power_charger_on_interrupt through a semaphore, and power_update_info takes the regular
// readings, publishes changes and starts USB PD. The flag charger_alive gates this traffic: while
// it is false, only the probe in power_update_info talks to the chip. Both paths share
// usb_connected, so whichever sees a change first publishes it.
#define TAG "Power"

namespace {

constexpr uint16_t kChargeVoltageLimit = 4200;
// A stored voltage below this counts as no history for the filter.
constexpr float kFilterFloorMv = 2500.0f;
constexpr float kFilterAlpha = 0.9f;
// Updates between two looks for a charger that did not answer.
constexpr uint8_t kChargerProbeEvery = 5;

MivoHalI2cBusHandle* const charger_bus = &mivo_hal_i2c_handle_1;

// Holds I2C bus 1 for one group of charger accesses.
class Bus {
  public:
    Bus() {
        mivo_hal_i2c_acquire(charger_bus);
    }
    // Releasing in the destructor covers the early returns taken while the bus is held.
    ~Bus() {
        mivo_hal_i2c_release(charger_bus);
    }
    // A copy would release the bus a second time.
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// Code 7 is left out: power_update_info reports it as fully charged, not as charging.
bool charging_from(uint8_t chg_stat) {
    return chg_stat == 1 || chg_stat == 2 || chg_stat == 3 || chg_stat == 4 || chg_stat == 6;
}

// Compared with charging_from, codes 1 and 2 are missing and 7 is added; this decides when USB PD
// may start.
bool past_pre_charge(uint8_t chg_stat) {
    return chg_stat == 3 || chg_stat == 4 || chg_stat == 6 || chg_stat == 7;
}

// Runs in the interrupt, so it only signals; the I2C transfers are left to
// power_charger_on_interrupt in the event loop.
void interrupt_callback(void* context) {
    mivo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// Start configuration of an answering charger, with the bus held.
bool charger_configure(Power* power) {
    // The reset comes first because it would undo settings written before it. If it fails,
    // bq25798_set_cfg is skipped.
    bool ok = bq25798_reset(charger_bus) && bq25798_set_cfg(charger_bus);
    // The call stands before "&& ok" so that the limit is still written after an earlier failure,
    // while the failure stays in the result.
    ok = bq25798_set_charge_current_limit(charger_bus,
                                          static_cast<uint16_t>(power->charger_current_limit)) &&
         ok;
    ok = bq25798_set_charge_voltage_limit(charger_bus, kChargeVoltageLimit) && ok;
    return ok;
}

// A charger that did not answer at start is looked for again on every
// update and set up once it answers.
void charger_probe(Power* power) {
    // After an attempt the counter is 4, the next four updates count it down to 0, and the fifth
    // tries again.
    if(power->charger_probe_wait > 0) {
        power->charger_probe_wait--;
        return;
    }
    // Set before the attempt, so an absent charger and a failed configuration both wait their
    // turn.
    power->charger_probe_wait = kChargerProbeEvery - 1;
    Bus bus;
    if(!bq25798_init(charger_bus))
        return;
    MIVO_LOG_I(TAG, "Charger is ready");
    // An answer alone is not enough: if the configuration fails, the charger stays not alive and a
    // later probe repeats both steps.
    power->state.charger_alive = charger_configure(power);
    if(!power->state.charger_alive)
        MIVO_LOG_E(TAG, "Charger configuration failed");
}

void charger_read_failed(Power* power) {
    // Logs the first of a run of failures; a complete reading in power_update_info arms it again.
    if(!power->charger_read_failing)
        MIVO_LOG_E(TAG, "Charger read failed");
    power->charger_read_failing = true;
}

} // namespace

extern "C" {

void power_charger_init(Power* power) {
    // The semaphore is subscribed before the pin's callback is added, so the event loop is already
    // listening when the first interrupt releases it.
    mivo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore,
                                        MivoEventLoopEventIn, power_charger_on_interrupt, power);
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, interrupt_callback, power);

    MIVO_LOG_I(TAG, "Initializing charger");
    Bus bus;
    Bq25798ChargerStatus status = {};
    // Stays false if the charger is absent or the read fails; USB and battery then both count as
    // not present.
    bool status_read = false;
    if(bq25798_init(charger_bus)) {
        MIVO_LOG_I(TAG, "Charger is ready");
        power->state.charger_alive = charger_configure(power);
        if(!power->state.charger_alive)
            MIVO_LOG_E(TAG, "Charger configuration failed");
        status_read = bq25798_get_charger_status(charger_bus, &status);
    } else {
        MIVO_LOG_E(TAG, "Charger is absent");
    }
    // The starting USB state is stored without an event, whereas battery presence is published
    // either way.
    power->state.usb_connected = status_read && status.vbus_present;
    if(status_read && status.vbat_present_stat) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        MIVO_LOG_I(TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        MIVO_LOG_I(TAG, "Battery is not present");
    }
}

void power_charger_on_interrupt(void* object, void* context) {
    (void)object;
    auto* power = static_cast<Power*>(context);
    // The loop calls this when the semaphore is available, so a zero timeout is enough. It is
    // taken before the charger_alive test so that the signal is used up in either case.
    mivo_check(mivo_semaphore_acquire(power->gpio_semaphore, 0) == MivoStatusOk);
    if(!power->state.charger_alive)
        return;
    Bus bus;
    uint32_t flags = 0;
    if(!bq25798_get_charger_irq_flags(charger_bus, &flags)) {
        charger_read_failed(power);
        return;
    }
    MIVO_LOG_D(TAG, "Charger Interrupt flags: %08" PRIX32, flags);
    // Bit positions within flags, for the debug log only; bits 11, 13 and 23 have no name here.
    static constexpr struct {
        uint8_t bit;
        const char* name;
    } names[] = {
        {0, "\tVbus present"},
        {1, "\tAC1 present"},
        {2, "\tAC2 present"},
        {3, "\tPower good"},
        {4, "\tPoor source"},
        {5, "\tWatchdog"},
        {6, "\tVindpm Votg"},
        {7, "\tIindpm Iotg"},
        {8, "\tBC1.2 done"},
        {9, "\tVbat present"},
        {10, "\tThermal regulation"},
        {12, "\tVbus status"},
        {14, "\tICO status"},
        {15, "\tCharge status"},
        {16, "\tTop off timer"},
        {17, "\tPre charge timer"},
        {18, "\tTrickle charge timer"},
        {19, "\tFast charge timer"},
        {20, "\tVsys min regulation"},
        {21, "\tADC done"},
        {22, "\tDP DM done"},
        {24, "\tThermal shutdown"},
        {25, "\tThermal warm"},
        {26, "\tThermal cool"},
        {27, "\tThermal cold"},
        {28, "\tVbat OTG low"},
    };
    for(const auto& n : names) {
        if(flags & (1UL << n.bit))
            MIVO_LOG_D(TAG, "%s", n.name);
    }
    Bq25798ChargerStatus status;
    // The flags say what changed and the status says how it stands now, so both are needed to tell
    // plugging in from unplugging.
    if(!bq25798_get_charger_status(charger_bus, &status)) {
        charger_read_failed(power);
        return;
    }
    if(flags & Bq25798ChargerFlagVbusPresent) {
        // Written at each reported plug-in, even when usb_connected was already true.
        if(status.vbus_present)
            bq25798_set_input_current_limit(charger_bus,
                                            static_cast<uint16_t>(power->input_current_limit));
        bool connected = status.vbus_present;
        // power_update_info may have noticed the change already, in which case no second event
        // goes out.
        if(connected != power->state.usb_connected) {
            power->state.usb_connected = connected;
            power_publish(power, PowerEventUsbConnectionStateUpdate);
        }
    }
    bq25798_adc_enable(charger_bus, true);
}

void power_update_info(Power* power) {
    if(!power->state.charger_alive) {
        // A charger that is set up here is read in this same update.
        charger_probe(power);
        if(!power->state.charger_alive)
            return;
    }
    Bq25798ChargerStatus status;
    Bq25798ChargerFault fault;
    Bq25798AdcValues adc;
    {
        // The inner block gives the bus back before events are published and USB PD is started.
        Bus bus;
        // A failed read keeps the last snapshot: one bad transfer must not
        // stop battery monitoring, power off or the command line.
        if(!bq25798_get_charger_status(charger_bus, &status) ||
           !bq25798_get_charger_fault(charger_bus, &fault) ||
           !bq25798_get_adc_values(charger_bus, &adc)) {
            charger_read_failed(power);
            return;
        }
    }
    if(power->charger_read_failing)
        MIVO_LOG_I(TAG, "Charger reads again");
    power->charger_read_failing = false;
    static_assert(sizeof(status) == sizeof(power->info.debug.charger_status));
    static_assert(sizeof(fault) == sizeof(power->info.debug.charger_fault));
    // The raw register bytes are copied as they are, which is why the sizes are asserted: 5 bytes
    // of status and 2 of faults.
    std::memcpy(power->info.debug.charger_status, &status, sizeof(status));
    std::memcpy(power->info.debug.charger_fault, &fault, sizeof(fault));

    if(!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        MIVO_LOG_I(TAG, "Battery is ready");
    } else if(power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        MIVO_LOG_I(TAG, "Battery is not present");
    }
    // Normally the interrupt has seen the change first; a missed edge
    // must not leave the followers of the event behind.
    if(power->state.usb_connected != static_cast<bool>(status.vbus_present)) {
        power->state.usb_connected = status.vbus_present;
        power_publish(power, PowerEventUsbConnectionStateUpdate);
    }

    float reading = static_cast<float>(adc.bat_v);
    // Without history the reading is taken whole; filtering up from a low start would show a far
    // too low voltage for several updates.
    if(power->info.voltage_battery < kFilterFloorMv)
        power->info.voltage_battery = reading;
    else
        power->info.voltage_battery =
            dsp_low_pass(reading, power->info.voltage_battery, kFilterAlpha);

    bool charging = charging_from(status.chg_stat);
    if(charging != power->info.is_charging) {
        power->info.is_charging = charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }
    // Uses the filtered voltage but the unfiltered current, and the charging state found just
    // above.
    uint8_t charge = power_get_battery_charge(power->info.voltage_battery, adc.bat_i, charging);
    if(charge != power->info.charge) {
        power->info.charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
    }
    power->info.is_full_charged = status.chg_stat == 7;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = static_cast<float>(adc.usb_v);
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    // The limits and the enable flag reported are the service's own settings, not values read back
    // from the chip.
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    // Trickling along in codes 1 or 2 does not start USB PD, although it counts as charging.
    if(!power->state.pd_initialized && past_pre_charge(status.chg_stat)) {
        MIVO_LOG_I(TAG, "Initializing USB PD");
        // The sink's queue is served by this thread: when it is full the
        // start is tried again at the next update.
        power->state.pd_initialized = power_usb_pd_start(power->usb_pd);
    }
    // Comes last because it needs the new filtered voltage. The cast drops the fraction, so 3299.8
    // mV counts as 3299 and is Low.
    power_process_battery_state(power, static_cast<uint32_t>(power->info.voltage_battery),
                                charging);
}

// Writes the given value to the chip without storing it in Power.
void power_charger_set_input_current_limit(Power* power, uint32_t current_ma) {
    if(!power->state.charger_alive)
        return;
    Bus bus;
    if(!bq25798_set_input_current_limit(charger_bus, static_cast<uint16_t>(current_ma)))
        MIVO_LOG_E(TAG, "Input current limit not set");
}

// Takes the setting from charger_enabled, so the caller must store it there first.
void power_charger_apply_charge_enable(Power* power) {
    if(!power->state.charger_alive)
        return;
    Bus bus;
    if(!bq25798_charge_enable(charger_bus, power->charger_enabled))
        MIVO_LOG_E(TAG, "Charge enable not set");
}

// With no charger alive the stored limit is not lost: charger_configure writes the same field once
// the chip answers.
void power_charger_apply_charge_current(Power* power) {
    if(!power->state.charger_alive)
        return;
    Bus bus;
    if(!bq25798_set_charge_current_limit(charger_bus,
                                         static_cast<uint16_t>(power->charger_current_limit)))
        MIVO_LOG_E(TAG, "Charge current limit not set");
}

// False means either that no charger is alive or that the command failed, so a caller can act on
// it.
bool power_charger_power_reset(Power* power) {
    if(!power->state.charger_alive)
        return false;
    Bus bus;
    return bq25798_power_switch(charger_bus, Bq25798PowerReset);
}

bool power_charger_power_off(Power* power) {
    if(!power->state.charger_alive)
        return false;
    Bus bus;
    return bq25798_power_switch(charger_bus, Bq25798PowerOff);
}

} // extern "C"
