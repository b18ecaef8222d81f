// The power service's public calls: each is a message to its thread.
#include "power_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/event_flag.h"
#include "core/message_queue.h"

namespace {

// Turns each public call into a zeroed PowerMessage with a type and one argument, puts it on the
// service's queue and waits on the message's lock. Results and arguments travel as pointers into
// the caller's stack, so the wait is what keeps them valid while the service uses them. power_off
// queues its message without the lock, and power_get_pubsub sends none.
void api_call(Power* power, PowerMessage& message) {
    mivo_check(power);
    mivo::api_call(power->message_queue, message, message.lock);
}

} // namespace

extern "C" {

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    api_call(power, message);
}

bool power_off(Power* power) {
    mivo_check(power);
    // This test is itself a full round trip to the service, made before the off request is queued.
    if(power_is_usb_connected(power))
        return false;
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    // Waits for room in the queue but not for the handling, so true means the request was queued.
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
    // Checked in the caller's thread before anything is sent: 1500 passes, 1501 halts.
    mivo_check(current_ma <= static_cast<int32_t>(POWER_CHARGE_CURRENT_START_MA));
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

} // extern "C"
