/**
 * @file power.h
 * Power service: battery charger, battery state, USB power and its
 * USB Power Delivery contract, power off and reboots. Open the record
 * RECORD_POWER and use the calls below; they wait for the service.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "toolbox/pipe.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0,  /**< the charger cycles the system power */
    PowerRebootNormal = 1,    /**< co-processor, then the main MCU */
    PowerRebootNormalU5 = 2,  /**< the main MCU only */
    PowerRebootNormal917 = 3, /**< the co-processor only (returns) */
    PowerRebootDfuU5 = 4,     /**< the main MCU's system bootloader */
    PowerRebootDfu917 = 5,    /**< the co-processor's bootloader (returns) */
} PowerRebootMode;

typedef struct {
    uint8_t charger_status[5]; /**< status registers, raw */
    uint8_t charger_fault[2];  /**< fault registers, raw */
} PowerInfoDebug;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               /**< percent, 0..100 */
    int32_t current_battery;      /**< mA, positive while charging */
    uint32_t current_usb;         /**< mA */
    float voltage_battery;        /**< mV, filtered */
    float voltage_usb;            /**< mV */
    float temperature_charger;    /**< degrees C of the charger die */
    float temperature_battery;    /**< thermistor, percent of the regulator voltage */
    uint32_t charge_ilim_usb;     /**< mA, input current limit */
    uint32_t charge_ilim_battery; /**< mA, charge current limit */
    PowerInfoDebug debug;
} PowerInfo;

#define POWER_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; /**< mV */
    uint32_t voltage_max; /**< mV */
    uint32_t current_max; /**< mA */
    uint8_t pdo_id;       /**< 1-based position in the source's list */
    bool is_fixed;
} PowerPdCap;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;               /**< 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id;                /**< PDO position in force, 0 none */
    uint32_t voltage_set;          /**< mV */
    uint32_t current_max;          /**< mA */
    uint32_t passive_mode_current; /**< mA allowed by the CC level alone */
    PowerPdCap cap[POWER_PD_CAP_MAX];
} PowerPdInfo;

/** Service entry of "PowerSrv". */
int32_t power_srv_app(void* context);

/** Returns only for the modes that do not reset the main MCU. */
void power_reboot(Power* power, PowerRebootMode mode);
/** False, doing nothing, while USB power is present; otherwise the
 *  charger is asked for ship mode. */
bool power_off(Power* power);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
/** At most 1500 mA (halts above). */
void power_set_charge_current(Power* power, int32_t current_ma);
void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
/** Asks the USB-PD source for a voltage (mV); ignored without a battery
 *  or before the sink runs. */
void power_set_pd_mode(Power* power, int32_t voltage_mv);
MivoPubSub* power_get_pubsub(Power* power);

/** From the sink: a new contract or CC-level current. */
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

/** "Normal", "Low", "Critical", otherwise "Unknown". */
const char* power_battery_state_to_string(PowerBatteryState state);

/** Thermistor percent to degrees C, kept within -40..125 (a shorted or
 *  open thermistor reads as the end of the range). */
float power_get_temperature_battery_celsius(float thermistor_percent);
float power_ntc_resistance_from_percent(float thermistor_percent);
float power_ntc_temperature_from_resistance(float resistance_ohm);

/** Battery percentage from voltage (mV), current (mA) and charging. */
uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool charging);

/** Command line "power". */
void power_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Power> power{RECORD_POWER};
} // namespace records
#endif
