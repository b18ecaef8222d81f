// The power service's thread: charger polling, battery state, the charger
// interrupt, USB-PD contracts, off and reboots.
#include "power_i.h"

#include <cinttypes>
#include <cstring>

#include "bq25798.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "mivo_hal.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_power.h"
#include "toolbox/dsp.h"

#define TAG "Power"

namespace {

constexpr uint32_t kMessageQueueSize = 4;
constexpr uint32_t kTickMs = 1000;
constexpr uint32_t kInputCurrentStart = 500;
constexpr uint32_t kChargeCurrentStart = 1500;
constexpr uint16_t kChargeVoltageLimit = 4200;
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
    ~Bus() {
        mivo_hal_i2c_release(charger_bus);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    mivo_pubsub_publish(power->event_pubsub, &event);
}

bool charging_from(uint8_t chg_stat) {
    return chg_stat == 1 || chg_stat == 2 || chg_stat == 3 || chg_stat == 4 || chg_stat == 6;
}

bool past_pre_charge(uint8_t chg_stat) {
    return chg_stat == 3 || chg_stat == 4 || chg_stat == 6 || chg_stat == 7;
}

void interrupt_callback(void* context) {
    mivo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// Start configuration of an answering charger, with the bus held.
bool charger_configure(Power* power) {
    bool ok = bq25798_reset(charger_bus) && bq25798_set_cfg(charger_bus);
    ok = bq25798_set_charge_current_limit(charger_bus,
                                          static_cast<uint16_t>(power->charger_current_limit)) &&
         ok;
    ok = bq25798_set_charge_voltage_limit(charger_bus, kChargeVoltageLimit) && ok;
    return ok;
}

// A charger that did not answer at start is looked for again on every
// update and set up once it answers.
void charger_probe(Power* power) {
    if(power->charger_probe_wait > 0) {
        power->charger_probe_wait--;
        return;
    }
    power->charger_probe_wait = kChargerProbeEvery - 1;
    Bus bus;
    if(!bq25798_init(charger_bus))
        return;
    MIVO_LOG_I(TAG, "Charger is ready");
    power->state.charger_alive = charger_configure(power);
    if(!power->state.charger_alive)
        MIVO_LOG_E(TAG, "Charger configuration failed");
}

void charger_read_failed(Power* power) {
    if(!power->charger_read_failing)
        MIVO_LOG_E(TAG, "Charger read failed");
    power->charger_read_failing = true;
}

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
    if(power->battery_state <= PowerBatteryStateCritical)
        publish(power, stop[power->battery_state]);
    power->battery_state = next;
    publish(power, start[next]);
}

void power_on_interrupt(void* object, void* context) {
    (void)object;
    auto* power = static_cast<Power*>(context);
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
    if(!bq25798_get_charger_status(charger_bus, &status)) {
        charger_read_failed(power);
        return;
    }
    if(flags & Bq25798ChargerFlagVbusPresent) {
        if(status.vbus_present)
            bq25798_set_input_current_limit(charger_bus,
                                            static_cast<uint16_t>(power->input_current_limit));
        bool connected = status.vbus_present;
        if(connected != power->state.usb_connected) {
            power->state.usb_connected = connected;
            publish(power, PowerEventUsbConnectionStateUpdate);
        }
    }
    bq25798_adc_enable(charger_bus, true);
}

void power_tick_callback(void* context) {
    power_update_info(static_cast<Power*>(context));
}

void power_message_callback(void* object, void* context) {
    PowerMessage message;
    if(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &message, 0) != MivoStatusOk)
        return;
    power_handle_message(static_cast<Power*>(context), &message);
}

void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    MIVO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", static_cast<double>(voltage) / 1000.0,
               static_cast<double>(current) / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    MIVO_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", caps.cap_number,
               static_cast<double>(caps.passive_mode_current) / 1000.0);
    for(uint8_t i = 0; i < caps.cap_number; i++) {
        const PowerPdCap& cap = caps.cap[i];
        if(cap.is_fixed) {
            MIVO_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", cap.pdo_id,
                       static_cast<double>(cap.voltage_max) / 1000.0,
                       static_cast<double>(cap.current_max) / 1000.0);
        } else {
            MIVO_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", cap.pdo_id,
                       static_cast<double>(cap.voltage_min) / 1000.0,
                       static_cast<double>(cap.voltage_max) / 1000.0,
                       static_cast<double>(cap.current_max) / 1000.0);
        }
    }
    power->pd_info.voltage_set = voltage;
    power->pd_info.current_max = current;
    power->pd_info.cc_line = caps.cc_line;
    power->pd_info.cap_id = caps.cap_id_current;
    power->pd_info.passive_mode_current = caps.passive_mode_current;
    power->pd_info.cap_number = caps.cap_number;
    std::memset(power->pd_info.cap, 0, sizeof(power->pd_info.cap));
    std::memcpy(power->pd_info.cap, caps.cap, sizeof(PowerPdCap) * caps.cap_number);

    if(voltage == 5000 && caps.cap_number > 1 && power->state.pd_initialized)
        power_usb_pd_request_power(power->usb_pd, 9000, 0);

    power->input_current_limit = current;
    if(power->state.charger_alive) {
        Bus bus;
        if(!bq25798_set_input_current_limit(charger_bus, static_cast<uint16_t>(current)))
            MIVO_LOG_E(TAG, "Input current limit not set");
    }
}

void power_handle_reboot(Power* power, PowerRebootMode mode) {
    switch(mode) {
        case PowerRebootHardware: {
            bool asked = false;
            if(power->state.charger_alive) {
                Bus bus;
                asked = bq25798_power_switch(charger_bus, Bq25798PowerReset);
            }
            if(asked) {
                mivo_delay_ms(100);
                mivo_crash("Should never happen");
            }
            // Without the charger the power cannot be cycled: a full reset
            // is the nearest the device can do.
            MIVO_LOG_E(TAG, "Charger did not take the power reset");
            mivo_hal_power_reset_917(false);
            mivo_hal_power_reset();
        }
        case PowerRebootNormal:
            mivo_hal_power_reset_917(false);
            mivo_hal_power_reset();
        case PowerRebootNormalU5:
            mivo_hal_power_reset();
        case PowerRebootNormal917:
            mivo_hal_power_reset_917(false);
            break;
        case PowerRebootDfuU5:
            mivo_hal_deinit_early();
            mivo_hal_cortex_jump(MivoHalCortexJumpDFU);
        case PowerRebootDfu917:
            mivo_hal_power_reset_917(true);
            break;
    }
}

void power_handle_shutdown(Power* power) {
    bool done = false;
    if(power->state.charger_alive) {
        Bus bus;
        done = bq25798_power_switch(charger_bus, Bq25798PowerOff);
    }
    if(!done)
        MIVO_LOG_E(TAG, "Charger did not take the power off");
}

void api_call(Power* power, PowerMessage& message) {
    mivo_check(power);
    message.lock = api_lock_alloc_locked();
    mivo_check(mivo_message_queue_put(power->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
    api_lock_wait_unlock_and_free(message.lock);
}

} // namespace

extern "C" {

void power_process_battery_state(Power* power, uint32_t v, bool charging) {
    PowerBatteryState next = power->battery_state;
    if(charging) {
        next = PowerBatteryStateNormal;
    } else {
        switch(power->battery_state) {
            case PowerBatteryStateNormal:
                if(v <= 3099)
                    next = PowerBatteryStateCritical;
                else if(v <= 3299)
                    next = PowerBatteryStateLow;
                break;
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

void power_update_info(Power* power) {
    if(!power->state.charger_alive) {
        charger_probe(power);
        if(!power->state.charger_alive)
            return;
    }
    Bq25798ChargerStatus status;
    Bq25798ChargerFault fault;
    Bq25798AdcValues adc;
    {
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
    std::memcpy(power->info.debug.charger_status, &status, sizeof(status));
    std::memcpy(power->info.debug.charger_fault, &fault, sizeof(fault));

    if(!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        MIVO_LOG_I(TAG, "Battery is ready");
    } else if(power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        MIVO_LOG_I(TAG, "Battery is not present");
    }
    // Normally the interrupt has seen the change first; a missed edge
    // must not leave the followers of the event behind.
    if(power->state.usb_connected != static_cast<bool>(status.vbus_present)) {
        power->state.usb_connected = status.vbus_present;
        publish(power, PowerEventUsbConnectionStateUpdate);
    }

    float reading = static_cast<float>(adc.bat_v);
    if(power->info.voltage_battery < kFilterFloorMv)
        power->info.voltage_battery = reading;
    else
        power->info.voltage_battery =
            dsp_low_pass(reading, power->info.voltage_battery, kFilterAlpha);

    bool charging = charging_from(status.chg_stat);
    if(charging != power->info.is_charging) {
        power->info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }
    uint8_t charge = power_get_battery_charge(power->info.voltage_battery, adc.bat_i, charging);
    if(charge != power->info.charge) {
        power->info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }
    power->info.is_full_charged = status.chg_stat == 7;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = static_cast<float>(adc.usb_v);
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    if(!power->state.pd_initialized && past_pre_charge(status.chg_stat)) {
        MIVO_LOG_I(TAG, "Initializing USB PD");
        // The sink's queue is served by this thread: when it is full the
        // start is tried again at the next update.
        power->state.pd_initialized = power_usb_pd_start(power->usb_pd);
    }
    power_process_battery_state(power, static_cast<uint32_t>(power->info.voltage_battery),
                                charging);
}

void power_handle_message(Power* power, PowerMessage* message) {
    switch(message->type) {
        case PowerMessageTypeOff:
            power_handle_shutdown(power);
            break;
        case PowerMessageTypeReboot:
            power_handle_reboot(power, message->reboot_mode);
            break;
        case PowerMessageTypeGetInfo:
            mivo_check(message->power_info);
            *message->power_info = power->info;
            break;
        case PowerMessageTypeIsUsbConnected:
            *message->param_bool = power->state.usb_connected;
            break;
        case PowerMessageTypeIsBatteryReady:
            *message->param_bool = power->state.battery_ready;
            break;
        case PowerMessageTypeChargeEnable:
            power->charger_enabled = *message->param_bool;
            if(power->state.charger_alive) {
                Bus bus;
                if(!bq25798_charge_enable(charger_bus, power->charger_enabled))
                    MIVO_LOG_E(TAG, "Charge enable not set");
            }
            break;
        case PowerMessageTypeSetChargeCurrent:
            power->charger_current_limit = static_cast<uint32_t>(*message->param_int);
            if(power->state.charger_alive) {
                Bus bus;
                if(!bq25798_set_charge_current_limit(
                       charger_bus, static_cast<uint16_t>(power->charger_current_limit)))
                    MIVO_LOG_E(TAG, "Charge current limit not set");
            }
            break;
        case PowerMessageTypePdGetInfo:
            mivo_check(message->pd_info);
            *message->pd_info = power->pd_info;
            break;
        case PowerMessageTypePdRequest:
            if(power->state.battery_ready && power->state.pd_initialized)
                power_usb_pd_request_power(power->usb_pd,
                                           static_cast<uint32_t>(*message->param_int), 0);
            break;
        case PowerMessageTypeUsbPdUpdate:
            power_handle_pd_update(power, message->pd_mode.voltage, message->pd_mode.current);
            break;
        default:
            mivo_crash("Unknown power message");
    }
    api_lock_unlock(message->lock);
}

Power* power_alloc(void) {
    auto* power = new Power();
    power->event_loop = mivo_event_loop_alloc();
    power->gpio_semaphore = mivo_semaphore_alloc(1, 0);
    power->message_queue = mivo_message_queue_alloc(kMessageQueueSize, sizeof(PowerMessage));
    power->input_current_limit = kInputCurrentStart;
    power->charger_current_limit = kChargeCurrentStart;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    mivo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue,
                                            MivoEventLoopEventIn, power_message_callback, power);
    MivoMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(power, &pd_queue);
    mivo_event_loop_subscribe_message_queue(power->event_loop, pd_queue, MivoEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    mivo_event_loop_tick_set(power->event_loop, kTickMs, power_tick_callback, power);
    power->event_pubsub = mivo_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    power->thread_id = mivo_thread_get_current_id();
    MIVO_LOG_I(TAG, "Configuring interrupt source");
    mivo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore,
                                        MivoEventLoopEventIn, power_on_interrupt, power);
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, interrupt_callback, power);

    MIVO_LOG_I(TAG, "Initializing charger");
    {
        Bus bus;
        Bq25798ChargerStatus status = {};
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
        power->state.usb_connected = status_read && status.vbus_present;
        if(status_read && status.vbat_present_stat) {
            power->state.battery_ready = true;
            publish(power, PowerEventBatteryPresent);
            MIVO_LOG_I(TAG, "Battery is present");
        } else {
            power->state.battery_ready = false;
            publish(power, PowerEventBatteryNotPresent);
            MIVO_LOG_I(TAG, "Battery is not present");
        }
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;

    mivo_record_create(RECORD_POWER, power);
    MIVO_LOG_I(TAG, "Running event loop");
    mivo_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* context) {
    (void)context;
    Power* power = power_alloc();
    power_run(power);
    return 0;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    api_call(power, message);
}

bool power_off(Power* power) {
    mivo_check(power);
    if(power_is_usb_connected(power))
        return false;
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    mivo_check(mivo_message_queue_put(power->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
    return true;
}

bool power_is_usb_connected(Power* power) {
    bool value = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsUsbConnected;
    message.param_bool = &value;
    api_call(power, message);
    return value;
}

bool power_is_battery_ready(Power* power) {
    bool value = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsBatteryReady;
    message.param_bool = &value;
    api_call(power, message);
    return value;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage message = {};
    message.type = PowerMessageTypeChargeEnable;
    message.param_bool = &enable;
    api_call(power, message);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
    mivo_check(current_ma <= static_cast<int32_t>(kChargeCurrentStart));
    PowerMessage message = {};
    message.type = PowerMessageTypeSetChargeCurrent;
    message.param_int = &current_ma;
    api_call(power, message);
}

void power_get_info(Power* power, PowerInfo* info) {
    mivo_check(info);
    PowerMessage message = {};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = info;
    api_call(power, message);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    mivo_check(info);
    PowerMessage message = {};
    message.type = PowerMessageTypePdGetInfo;
    message.pd_info = info;
    api_call(power, message);
}

void power_set_pd_mode(Power* power, int32_t voltage_mv) {
    PowerMessage message = {};
    message.type = PowerMessageTypePdRequest;
    message.param_int = &voltage_mv;
    api_call(power, message);
}

MivoPubSub* power_get_pubsub(Power* power) {
    mivo_check(power);
    return power->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(power);
    // The sink runs in this service's thread: waiting there for room in
    // its own queue would never end, so its reports are handled at once.
    if(power->thread_id == mivo_thread_get_current_id()) {
        power_handle_pd_update(power, voltage_mv, current_ma);
        return;
    }
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage_mv;
    message.pd_mode.current = current_ma;
    mivo_check(mivo_message_queue_put(power->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
}

} // extern "C"
