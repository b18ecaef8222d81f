/**
 * @file bq25798.h
 * TI BQ25798 battery charger on I2C (address 0x6B). The caller holds the
 * bus around each group of calls. Booleans report the I2C result.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6 /**< 0x6B as the bus sends it */

typedef struct {
    uint16_t bat_v;     /**< mV */
    int16_t bat_i;      /**< mA, negative while discharging */
    uint16_t usb_v;     /**< mV */
    uint16_t usb_i;     /**< mA */
    uint16_t sys_v;     /**< mV */
    float temp_bat_pct; /**< thermistor, percent of the regulation voltage */
    float temp_charger; /**< die temperature, degrees Celsius */
} Bq25798AdcValues;

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

/** Status registers 0x1B..0x1F, least significant bit first. */
typedef struct __attribute__((packed)) {
    /* 0x1B */
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t reserved_1b : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;
    /* 0x1C */
    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4; /**< Bq25798ChargerStatusVbusStat */
    uint8_t chg_stat : 3;  /**< Bq25798ChargerStatusChargeStat */
    /* 0x1D */
    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t reserved_1d : 2;
    uint8_t ico_stat : 2; /**< Bq25798ChargerStatusIco */
    uint8_t reserved_1d_7 : 1;
    /* 0x1E */
    uint8_t reserved_1e : 1;
    uint8_t prechg_tmr_stat : 1;
    uint8_t trichg_tmr_stat : 1;
    uint8_t chg_tmr_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;
    /* 0x1F */
    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbatotg_low_stat : 1;
    uint8_t reserved_1f : 3;
} Bq25798ChargerStatus;

/** Fault registers 0x20..0x21, least significant bit first. */
typedef struct __attribute__((packed)) {
    /* 0x20 */
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;
    /* 0x21 */
    uint8_t reserved_21 : 2;
    uint8_t therm_shut : 1;
    uint8_t reserved_21_3 : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;

/** Flag registers 0x22..0x25 as one word, 0x22 in the low byte. */
typedef enum {
    Bq25798ChargerFlagVbusPresent = 1U << 0,
    Bq25798ChargerFlagAC1Present = 1U << 1,
    Bq25798ChargerFlagAC2Present = 1U << 2,
    Bq25798ChargerFlagPowerGood = 1U << 3,
    Bq25798ChargerFlagPoorSrc = 1U << 4,
    Bq25798ChargerFlagWd = 1U << 5,
    Bq25798ChargerFlagVindpmVotg = 1U << 6,
    Bq25798ChargerFlagIindpmIotg = 1U << 7,
    Bq25798ChargerFlagBC12Done = 1U << 8,
    Bq25798ChargerFlagVbatPresent = 1U << 9,
    Bq25798ChargerFlagThermReg = 1U << 10,
    Bq25798ChargerFlagVbusStatus = 1U << 12,
    Bq25798ChargerFlagICOStatus = 1U << 14,
    Bq25798ChargerFlagChargeStatus = 1U << 15,
    Bq25798ChargerFlagTopOffTimer = 1U << 16,
    Bq25798ChargerFlagAdcDone = 1U << 21,
    Bq25798ChargerFlagVsysStatus = 1U << 20,
    Bq25798ChargerFlagChargeTimer = 1U << 19,
    Bq25798ChargerFlagTrickleTimer = 1U << 18,
    Bq25798ChargerFlagPrechargeTimer = 1U << 17,
} Bq25798ChargerFlag;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   /**< ship mode */
    Bq25798PowerReset = 3, /**< system power reset */
} Bq25798PowerSwitch;

/** Reads the part information; true when it answers as a BQ25798. */
bool bq25798_init(MivoHalI2cBusHandle* handle);
/** Every register back to its default. */
bool bq25798_reset(MivoHalI2cBusHandle* handle);
/** Start configuration; false at the first register that could not be read
 *  or written (a setting whose read fails is not written). */
bool bq25798_set_cfg(MivoHalI2cBusHandle* handle);
bool bq25798_adc_enable(MivoHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(MivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(MivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
/** Reading clears the flags in the chip. */
bool bq25798_get_charger_irq_flags(MivoHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(MivoHalI2cBusHandle* handle, Bq25798AdcValues* values);
/** Requests above 3300 mA are clamped to 3300 mA. */
bool bq25798_set_input_current_limit(MivoHalI2cBusHandle* handle, uint16_t current_ma);
/** At most 5000 mA (halts above). */
bool bq25798_set_charge_current_limit(MivoHalI2cBusHandle* handle, uint16_t current_ma);
/** At most 4200 mV (halts above). */
bool bq25798_set_charge_voltage_limit(MivoHalI2cBusHandle* handle, uint16_t voltage_mv);
/** False, with nothing written, when the control register cannot be read. */
bool bq25798_charge_enable(MivoHalI2cBusHandle* handle, bool enable);
/** False, with nothing written, when the control register cannot be read. */
bool bq25798_power_switch(MivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
