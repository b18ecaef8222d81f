/**
 * @file ble_services.cpp
 * The five GATT services this side keeps: their characteristics and what
 * fills them.
 */
#include "ble_service_base.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "core/timer.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "device_name/device_name.h"
#include "mivo_hal_version.h"
#include "power/power.h"

#include <cstring>

namespace {

// Device Information -----------------------------------------------------------

enum : uint16_t {
    // These values index service->chars and match the row order of kDeviceInfoChars, so the enum
    // and the table must change together.
    kSerialNumber = 0,
    kHardwareRevision = 1,
    kSoftwareRevision = 2,
};

// Called by mivo_hal_info_get with one key and value at a time. Three keys map to characteristics
// and the rest are ignored. It writes service->chars, so the service lock must be held, as it is
// during the init step.
void ble_device_info_value(const char* key, const char* value, bool last, void* context) {
    MIVO_UNUSED(last);
    BleServiceObject* service = static_cast<BleServiceObject*>(context);
    uint16_t index;
    if(std::strcmp(key, "u5_hardware_uid") == 0)
        index = kSerialNumber;
    else if(std::strcmp(key, "u5_firmware_target") == 0)
        index = kHardwareRevision;
    else if(std::strcmp(key, "u5_firmware_commit") == 0)
        index = kSoftwareRevision;
    else
        return;
    // The stored length is a uint8_t, so a value of 256 or more characters is skipped, not cut. An
    // empty value is skipped too and leaves the characteristic as it was. The terminating zero is
    // not stored.
    const size_t size = std::strlen(value);
    if(size != 0 && size <= UINT8_MAX)
        ble_characteristic_set_data(&service->chars[index], reinterpret_cast<const uint8_t*>(value),
                                    size);
}

bool ble_service_device_info_init_u5(BleServiceObject* service) {
    // The separator has to be '_', because the keys compared in ble_device_info_value are spelled
    // with it.
    mivo_hal_info_get(ble_device_info_value, '_', service);
    return true;
}

// Battery Service ----------------------------------------------------------------

enum : uint16_t {
    kBatteryLevel = 0,
    kBatteryStatus = 1,
};

// Allocated at the first Init and kept from then on. The power event callback writes event_type,
// and ble_battery_set_values reads it when it builds the status value.
struct BleBatteryServiceContext {
    PowerEventType event_type;
    MivoPubSubSubscription* pubsub_subscription;
    Power* power;
};

// Reads the power state afresh and writes both characteristics, so Init and Run share one path and
// no reading is cached here. Needs the service lock, because it changes service->chars.
void ble_battery_set_values(BleServiceObject* service) {
    BleBatteryServiceContext* context = static_cast<BleBatteryServiceContext*>(service->context);
    PowerInfo info = {};
    power_get_info(context->power, &info);
    const uint8_t level = info.charge;
    ble_characteristic_set_data(&service->chars[kBatteryLevel], &level, 1);
    // Battery Level Status: flags, then the power state word.
    uint16_t state = 0;
    // Bit 0 follows the type of the last power event, not PowerInfo. Any type other than
    // PowerEventBatteryNotPresent sets it, including the one Init stores before the first event.
    if(context->event_type != PowerEventBatteryNotPresent)
        state |= 1U << 0;
    if(info.is_charging)
        state |= 1U << 1;
    // A two-bit field at bits 5 and 6: 1 while charging, 2 otherwise.
    state |= static_cast<uint16_t>((info.is_charging ? 1U : 2U) << 5);
    state |= 1U << 7;
    state |= 2U << 9;
    // The state word goes out low byte first, behind a zero flags byte. Battery present and
    // charging gives 0x0001 + 0x0002 + 0x0020 + 0x0080 + 0x0400 = 0x04A3, sent as 00 A3 04.
    // Present but not charging gives 0x04C1, sent as 00 C1 04.
    const uint8_t status[3] = {0, static_cast<uint8_t>(state & 0xFF),
                               static_cast<uint8_t>(state >> 8)};
    ble_characteristic_set_data(&service->chars[kBatteryStatus], status, sizeof(status));
}

// Runs in the publisher's context, so it only notes the event type and queues a Run. The power
// values themselves are read later, in ble_service_battery_run.
void ble_battery_on_power_event(void* message, void* context) {
    BleServiceObject* service = static_cast<BleServiceObject*>(context);
    BleBatteryServiceContext* battery = static_cast<BleBatteryServiceContext*>(service->context);
    battery->event_type = static_cast<const PowerEvent*>(message)->type;
    if(!ble_service_lock(service))
        return;
    ble_service_unlock(service);
    ble_service_enqueue_run(service);
}

bool ble_service_battery_init(BleServiceObject* service) {
    // Init comes again after the co-processor restarts. The context is built only once, so a
    // repeated Init does not open the record or subscribe a second time.
    if(service->context == nullptr) {
        BleBatteryServiceContext* context = static_cast<BleBatteryServiceContext*>(
            memmgr_calloc(1, sizeof(BleBatteryServiceContext)));
        context->event_type = PowerEventBatteryPresent;
        context->power = mivo::record_open(records::power);
        // Must be set before the subscription below, because ble_battery_on_power_event
        // dereferences service->context.
        service->context = context;
        context->pubsub_subscription = mivo_pubsub_subscribe(power_get_pubsub(context->power),
                                                             ble_battery_on_power_event, service);
    }
    // Outside the branch on purpose: a repeated Init also refreshes the values.
    ble_battery_set_values(service);
    return true;
}

bool ble_service_battery_run(BleServiceObject* service) {
    ble_battery_set_values(service);
    return true;
}

// UART services ------------------------------------------------------------------

bool ble_service_uart_init(BleServiceObject* service) {
    // Nothing to fill in at Init: the UART values are set from outside through
    // ble_service_write_data, and these services have no run method either.
    MIVO_UNUSED(service);
    return true;
}

// Device Events ------------------------------------------------------------------

enum : uint32_t {
    kEventFlagNameChange = 1U << 0,
};

// How long a sent value may stay unconfirmed before ble_device_events_tx_timeout takes its flags
// back.
constexpr uint32_t kEventsTxTimeoutMs = 500;

// Each flag moves from shadow to sent_shadow when a Run puts it into the characteristic. A
// confirmation then clears sent_shadow, while a time-out merges it back into shadow. The flag
// fields are guarded by lock, which is taken after the service lock where both are needed.
struct BleServiceDeviceEventContext {
    bool waiting_tx_done; /**< a value is in flight */
    bool run_enqueued;
    MivoMutex* lock;
    MivoTimer* wait_tx_timer;
    uint32_t shadow;      /**< flags still to send */
    uint32_t sent_shadow; /**< flags of the value in flight */
    MivoPubSubSubscription* name_subscription;
    DeviceName* device_name;
    BleServiceObject* service;
};

// With the context lock held: one Run at a time, none while a value is in flight.
void ble_device_events_enqueue_run_locked(BleServiceDeviceEventContext* events) {
    // Skipping loses nothing: a queued Run will read shadow when it executes, and for a value in
    // flight ble_device_events_tx_done queues the next Run itself.
    if(events->waiting_tx_done || events->run_enqueued)
        return;
    events->run_enqueued = true;
    ble_service_enqueue_run(events->service);
}

void ble_device_events_set_flag(BleServiceObject* service, uint32_t flag) {
    BleServiceDeviceEventContext* events =
        static_cast<BleServiceDeviceEventContext*>(service->context);
    if(!ble_service_lock(service))
        return;
    // Lock order is service lock first, then the context lock. Taking them the other way round in
    // new code could deadlock with this function.
    mivo_check(mivo_mutex_acquire(events->lock, MivoWaitForever) == MivoStatusOk);
    events->shadow |= flag;
    ble_device_events_enqueue_run_locked(events);
    mivo_mutex_release(events->lock);
    ble_service_unlock(service);
}

void ble_device_events_on_name_change(void* message, void* context) {
    MIVO_UNUSED(message);
    ble_device_events_set_flag(static_cast<BleServiceObject*>(context), kEventFlagNameChange);
}

// The peer side has the value: sent_shadow is dropped for good, and the next value may go out.
// Flags set during the transfer sit in shadow and are not touched by the clearing.
void ble_device_events_tx_done(void* context) {
    BleServiceDeviceEventContext* events = static_cast<BleServiceDeviceEventContext*>(context);
    mivo_timer_stop(events->wait_tx_timer);
    mivo_check(mivo_mutex_acquire(events->lock, MivoWaitForever) == MivoStatusOk);
    events->waiting_tx_done = false;
    events->sent_shadow = 0;
    // Flags that came meanwhile go out now.
    if(events->shadow != 0)
        ble_device_events_enqueue_run_locked(events);
    mivo_mutex_release(events->lock);
}

// No confirmation: the flags wait for the next event.
void ble_device_events_tx_timeout(void* context) {
    BleServiceDeviceEventContext* events = static_cast<BleServiceDeviceEventContext*>(context);
    mivo_check(mivo_mutex_acquire(events->lock, MivoWaitForever) == MivoStatusOk);
    // The timer may fire just as the confirmation arrives. If ble_device_events_tx_done got the
    // lock first, nothing is in flight any more and there is nothing to restore.
    if(events->waiting_tx_done) {
        events->waiting_tx_done = false;
        // Merged with OR, because new flags may have been set while the value was in flight. No
        // Run is queued here.
        events->shadow |= events->sent_shadow;
        events->sent_shadow = 0;
        MIVO_LOG_W("BleDeviceEvents", "Events restored");
    }
    mivo_mutex_release(events->lock);
}

bool ble_service_device_events_init(BleServiceObject* service) {
    if(service->context == nullptr) {
        BleServiceDeviceEventContext* context = static_cast<BleServiceDeviceEventContext*>(
            memmgr_calloc(1, sizeof(BleServiceDeviceEventContext)));
        // The context is filled completely before it is published in service->context, and the
        // subscription comes last, because a name change may call back at once and needs the lock
        // and the service pointer.
        context->service = service;
        context->lock = mivo_mutex_alloc(MivoMutexTypeNormal);
        context->wait_tx_timer =
            mivo_timer_alloc(ble_device_events_tx_timeout, MivoTimerTypeOnce, context);
        context->device_name = mivo::record_open(records::device_name);
        service->context = context;
        // The service lock is held by the init step: set the callback directly.
        service->chars[0].tx_done_cb = ble_device_events_tx_done;
        service->chars[0].tx_done_ctx = context;
        context->name_subscription =
            mivo_pubsub_subscribe(device_name_get_pubsub(context->device_name),
                                  ble_device_events_on_name_change, service);
    }
    return true;
}

// Flags that came since the last value go out together, one value in flight.
bool ble_service_device_events_run(BleServiceObject* service) {
    BleServiceDeviceEventContext* events =
        static_cast<BleServiceDeviceEventContext*>(service->context);
    // No context exists until Init has run, so an earlier Run has nothing to send and still counts
    // as success.
    if(events == nullptr)
        return true;
    mivo_check(mivo_mutex_acquire(events->lock, MivoWaitForever) == MivoStatusOk);
    // A Run that finds a value still in flight leaves shadow alone. Overwriting the characteristic
    // now would mix up which flags the next confirmation stands for.
    if(events->shadow != 0 && !events->waiting_tx_done) {
        const uint32_t flags = events->shadow;
        // Little-endian on the wire, whatever the host order: the name change flag alone gives 01
        // 00 00 00.
        const uint8_t value[4] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                                  static_cast<uint8_t>(flags >> 16),
                                  static_cast<uint8_t>(flags >> 24)};
        ble_characteristic_set_data(&service->chars[0], value, sizeof(value));
        events->sent_shadow = flags;
        events->shadow = 0;
        events->waiting_tx_done = true;
        mivo_timer_start(events->wait_tx_timer, kEventsTxTimeoutMs);
    }
    // Cleared even when nothing was sent. Otherwise ble_device_events_enqueue_run_locked would
    // refuse every later Run.
    events->run_enqueued = false;
    mivo_mutex_release(events->lock);
    return true;
}

// Size 0 leaves the buffer to be sized by the first value, as the lengths of these strings are not
// fixed here.
const BleCharacteristicDescriptor kDeviceInfoChars[] = {
    {kSerialNumber, 0, 0, "Serial Number"},
    {kHardwareRevision, 0, 0, "Hardware Revision"},
    {kSoftwareRevision, 0, 0, "Software Revision"},
};
// The sizes match what ble_battery_set_values writes, one byte and three bytes. A longer value
// would halt in ble_characteristic_set_data, so change both together.
const BleCharacteristicDescriptor kBatteryChars[] = {
    {kBatteryLevel, 1, 0, "Battery Level"},
    {kBatteryStatus, 3, 0, "Battery Status"},
};
// 237 bytes is the most one value can hold. Longer data has to be split by the writer, since an
// oversized value halts.
const BleCharacteristicDescriptor kNordicChars[] = {
    {0, 237, 0, "Uart Rx"},
    {1, 237, 0, "Uart Tx"},
};
const BleCharacteristicDescriptor kHm10Chars[] = {
    {0, 100, 0, "HM10 Rx"},
    {1, 100, 0, "HM10 Tx"},
};
// Four bytes, one uint32_t of flags as packed by ble_service_device_events_run.
const BleCharacteristicDescriptor kDeviceEventsChars[] = {
    {0, 4, 0, "Event Flags"},
};

} // namespace

// The position of each row must equal its BleServiceIndex, and the count in each row must equal
// the length of its characteristic table, since nothing here derives one from the other. A null
// run marks a service that has no values to gather at a Run.
extern "C" const BleServiceDescriptor ble_service_config[BleServiceIndexCount] = {
    {BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, kDeviceInfoChars,
     "Device Information", ble_service_device_info_init_u5, nullptr},
    {BleServiceIndexBattery, 2, BleServiceInitMethodLocal, kBatteryChars, "Battery Service",
     ble_service_battery_init, ble_service_battery_run},
    {BleServiceIndexNordicUart, 2, BleServiceInitMethodRemote, kNordicChars, "Nordic UART",
     ble_service_uart_init, nullptr},
    {BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote, kHm10Chars, "HM10 UART",
     ble_service_uart_init, nullptr},
    {BleServiceIndexDeviceEvents, 1, BleServiceInitMethodRemote, kDeviceEventsChars,
     "Device Events", ble_service_device_events_init, ble_service_device_events_run},
};
