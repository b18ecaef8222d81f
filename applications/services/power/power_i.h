/**
 * @file power_i.h
 * The power service's own structures.
 */
#pragma once

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "power.h"
#include "power_usb_pd.h"

/** Charge current at start, also the most a caller may set (mA). */
#define POWER_CHARGE_CURRENT_START_MA 1500

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    MivoApiLock lock;
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

typedef struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
} PowerState;

struct Power {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    MivoMessageQueue* usb_pd_queue;
    MivoPubSub* event_pubsub;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    MivoThreadId thread_id;     /**< the thread that runs the loop */
    bool charger_read_failing;  /**< reported once per run of failures */
    uint8_t charger_probe_wait; /**< updates until an absent charger is looked for again */
};

#ifdef __cplusplus
extern "C" {
#endif

Power* power_alloc(void);
void power_run(Power* power);
/** After power_run returned: every subscription, interrupt and object of the
 *  service given back (the record is already gone). */
void power_free(Power* power);

/** One step of the battery state machine (filtered mV, charging). */
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging);
/** Periodic update (the loop's tick). */
void power_update_info(Power* power);
/** A message, as the loop hands it over. */
void power_handle_message(Power* power, PowerMessage* message);
/** Publishes an event of the service. */
void power_publish(Power* power, PowerEventType type);

/* The charger (power_charger.cpp). Its commands do nothing, or return
 * false, while the charger does not answer. */
/** Interrupt line, first configuration and first status, from the thread. */
void power_charger_init(Power* power);
/** Event-loop handler of the charger's interrupt. */
void power_charger_on_interrupt(void* object, void* context);
void power_charger_set_input_current_limit(Power* power, uint32_t current_ma);
/** Sends power->charger_enabled to the charger. */
void power_charger_apply_charge_enable(Power* power);
/** Sends power->charger_current_limit to the charger. */
void power_charger_apply_charge_current(Power* power);
/** Asks the charger to cycle the power; true when it took the request. */
bool power_charger_power_reset(Power* power);
/** Asks the charger to cut the power; true when it took the request. */
bool power_charger_power_off(Power* power);

#ifdef __cplusplus
}
#endif
