// The power service's thread: its loop, the messages of the public calls,
// USB-PD contracts, off and reboots.
#include "power_i.h"

#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "mivo_hal.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_power.h"

#define TAG "Power"

namespace {

// Once four messages are waiting, a USB-PD report from another thread blocks in
// power_on_usb_pd_update until the loop takes one.
constexpr uint32_t kMessageQueueSize = 4;
constexpr uint32_t kTickMs = 1000;
// In mA, equal to the lowest passive current the sink reports. It holds until the first report
// replaces it.
constexpr uint32_t kInputCurrentStart = 500;

void power_tick_callback(void* context) {
    power_update_info(static_cast<Power*>(context));
}

// Takes one message per call with a zero timeout, so an empty queue returns to the loop at once
// instead of stalling the tick and the sink.
void power_message_callback(void* object, void* context) {
    PowerMessage message;
    if(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &message, 0) != MivoStatusOk)
        return;
    power_handle_message(static_cast<Power*>(context), &message);
}

// Runs in the power thread, either from a queued message or directly from power_on_usb_pd_update.
// Voltage and current are in mV and mA, so 9000 and 2000 are logged as 9.000V 2.000A.
void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    MIVO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", static_cast<double>(voltage) / 1000.0,
               static_cast<double>(current) / 1000.0);
    // A private copy taken under the sink's mutex, so the log, the count and the list below all
    // belong to the same moment.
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
    // This is the copy handed out for PowerMessageTypePdGetInfo. It changes only with a report, so
    // a list the sink has just parsed shows up here once a report follows.
    power->pd_info.voltage_set = voltage;
    power->pd_info.current_max = current;
    power->pd_info.cc_line = caps.cc_line;
    power->pd_info.cap_id = caps.cap_id_current;
    power->pd_info.passive_mode_current = caps.passive_mode_current;
    power->pd_info.cap_number = caps.cap_number;
    // Clears the whole array first, since the new list may be shorter: going from five entries to
    // two would otherwise leave three old ones behind the new count.
    std::memset(power->pd_info.cap, 0, sizeof(power->pd_info.cap));
    std::memcpy(power->pd_info.cap, caps.cap, sizeof(PowerPdCap) * caps.cap_number);

    // The sink first asks for 5 V whenever capabilities arrive, and this step then raises the
    // contract. With two capabilities, a report of 5000 mV asks for 9000 mV, where current 0 means
    // the capability's maximum. The report of 9000 mV that follows does not match, so the exchange
    // ends there. Passive reports carry no capabilities and ask for nothing. The request is only
    // queued, so the sink closes its current one first.
    if(voltage == 5000 && caps.cap_number > 1 && power->state.pd_initialized)
        power_usb_pd_request_power(power->usb_pd, 9000, 0);

    // Stored before it is sent, because the charger command does nothing while the charger is not
    // answering.
    power->input_current_limit = current;
    power_charger_set_input_current_limit(power, current);
}

void power_handle_reboot(Power* power, PowerRebootMode mode) {
    switch(mode) {
        case PowerRebootHardware: {
            if(power_charger_power_reset(power)) {
                // Leaves the accepted power reset time to take effect; still running after 100 ms
                // means the power was not cycled.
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
            // Only the 917 is reset, so this thread carries on and the caller's lock is released
            // as usual.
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
    // When the charger refuses, the service keeps running and the caller is not told; only the log
    // shows it.
    if(!power_charger_power_off(power))
        MIVO_LOG_E(TAG, "Charger did not take the power off");
}

} // namespace

extern "C" {

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    mivo_pubsub_publish(power->event_pubsub, &event);
}

// Runs in the power thread, so state and info are read here without a lock. Results are written
// through the caller's pointers, which must stay valid until the lock is released at the end.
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
            // Set before the call, which takes the value from this field.
            power->charger_enabled = *message->param_bool;
            power_charger_apply_charge_enable(power);
            break;
        case PowerMessageTypeSetChargeCurrent:
            power->charger_current_limit = static_cast<uint32_t>(*message->param_int);
            power_charger_apply_charge_current(power);
            break;
        case PowerMessageTypePdGetInfo:
            mivo_check(message->pd_info);
            *message->pd_info = power->pd_info;
            break;
        case PowerMessageTypePdRequest:
            // Without a ready battery and an initialised sink the request is dropped, and the
            // caller is released without an error.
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
    // Comes last, after results are written: a caller released earlier could read an unfilled
    // answer or drop the storage behind its pointer.
    api_lock_unlock(message->lock);
}

Power* power_alloc(void) {
    // The empty parentheses zero the structure, so only fields with another starting value are set
    // below.
    auto* power = new Power();
    power->event_loop = mivo_event_loop_alloc();
    power->gpio_semaphore = mivo_semaphore_alloc(1, 0);
    power->message_queue = mivo_message_queue_alloc(kMessageQueueSize, sizeof(PowerMessage));
    power->input_current_limit = kInputCurrentStart;
    power->charger_current_limit = POWER_CHARGE_CURRENT_START_MA;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    mivo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue,
                                            MivoEventLoopEventIn, power_message_callback, power);
    // Fills in usb_pd_queue, so it must precede the subscription. Serving that queue from this
    // loop keeps the sink's protocol work in the power thread.
    power->usb_pd = power_usb_pd_alloc(power, &power->usb_pd_queue);
    mivo_event_loop_subscribe_message_queue(power->event_loop, power->usb_pd_queue,
                                            MivoEventLoopEventIn, power_usb_pd_msg_handler,
                                            power->usb_pd);
    mivo_event_loop_tick_set(power->event_loop, kTickMs, power_tick_callback, power);
    power->event_pubsub = mivo_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    // Must be set before the loop runs: power_on_usb_pd_update compares against it to recognise
    // reports from this thread.
    power->thread_id = mivo_thread_get_current_id();
    MIVO_LOG_I(TAG, "Configuring interrupt source");
    power_charger_init(power);
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;

    // Published only after the charger's setup, so whoever opens the record finds that step done.
    mivo_record_create(RECORD_POWER, power);
    MIVO_LOG_I(TAG, "Running event loop");
    mivo_event_loop_run(power->event_loop);
    // The loop ends only when stopped from outside (tests); the record goes
    // once its last holder has closed it.
    while(!mivo_record_destroy(RECORD_POWER))
        mivo_delay_ms(10);
}

// Sources of events go first, then the subscriptions, then the objects they refer to.
void power_free(Power* power) {
    mivo_check(power);
    mivo_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
    mivo_event_loop_tick_set(power->event_loop, 0, nullptr, nullptr);
    mivo_event_loop_unsubscribe(power->event_loop, power->gpio_semaphore);
    mivo_event_loop_unsubscribe(power->event_loop, power->message_queue);
    mivo_event_loop_unsubscribe(power->event_loop, power->usb_pd_queue);
    // Also frees usb_pd_queue, which belongs to the sink, so it must already be unsubscribed and
    // is not freed again below.
    power_usb_pd_free(power->usb_pd);
    mivo_event_loop_free(power->event_loop);
    mivo_message_queue_free(power->message_queue);
    mivo_semaphore_free(power->gpio_semaphore);
    mivo_pubsub_free(power->event_pubsub);
    delete power;
}

int32_t power_srv_app(void* context) {
    (void)context;
    Power* power = power_alloc();
    power_run(power);
    power_free(power);
    return 0;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(power);
    // The sink runs in this service's thread: waiting there for room in
    // its own queue would never end, so its reports are handled at once.
    if(power->thread_id == mivo_thread_get_current_id()) {
        power_handle_pd_update(power, voltage_mv, current_ma);
        return;
    }
    // From another thread the report is queued without a lock to wait on; the call returns once
    // there is room, not once it is handled.
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage_mv;
    message.pd_mode.current = current_ma;
    mivo_check(mivo_message_queue_put(power->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
}

} // extern "C"
