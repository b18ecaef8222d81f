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

/** One step of the battery state machine (filtered mV, charging). */
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging);
/** Periodic update (the loop's tick). */
void power_update_info(Power* power);
/** A message, as the loop hands it over. */
void power_handle_message(Power* power, PowerMessage* message);

#ifdef __cplusplus
}
#endif
