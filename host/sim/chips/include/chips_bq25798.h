/**
 * @file chips_bq25798.h
 * Model of the BQ25798 charger on I2C: its register file with power-on
 * defaults, register reset, clear-on-read flags, the interrupt output that
 * pulses low when an unmasked flag is raised, the ADC words and status bits
 * derived from a settable battery and USB scenario, and the power switch
 * (ship mode powers the board off, system reset power-cycles it).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Attaches the chip at 0xD6 on an I2C bus with its interrupt output on a
 *  pin (port index 0..9, pin 0..15). */
void chips_bq25798_attach(unsigned i2c_bus, unsigned irq_port, unsigned irq_pin);

/** Registers to their defaults, scenario to a charged battery without USB,
 *  answering, no hook, empty write log. */
void chips_bq25798_reset_state(void);

void chips_bq25798_set_battery(uint16_t millivolts, int16_t milliamps, bool present);
void chips_bq25798_set_usb(bool present, uint16_t millivolts, uint16_t milliamps);
void chips_bq25798_set_system_voltage(uint16_t millivolts);
/** Thermistor in percent of the regulation voltage, die in degrees C. */
void chips_bq25798_set_temperature(float thermistor_percent, float die_celsius);
/** The charge state machine (0..7 as the status register codes it). */
void chips_bq25798_set_charge_state(uint8_t state);
/** Fault bits: register 0x20 in the low byte, 0x21 in the high byte. */
void chips_bq25798_set_faults(uint16_t faults);
/** A chip that does not answer: every address is not acknowledged. */
void chips_bq25798_set_answering(bool answering);

/** Fault: read transactions are not acknowledged (writes still are). */
void chips_bq25798_set_read_failure(bool failing);
/** Tests: sets a register as the chip would hold it. */
void chips_bq25798_set_register(uint8_t reg, uint8_t value);

/** A register as the chip holds it (no clear-on-read). */
uint8_t chips_bq25798_register(uint8_t reg);

typedef struct {
    uint8_t reg;
    uint8_t value;
} ChipsRegisterWrite;

/** Registers written over the bus since the last clear, in order. */
size_t chips_bq25798_writes(ChipsRegisterWrite* writes, size_t max);
void chips_bq25798_writes_clear(void);

/** What the power switch does: mode 2 (ship mode) or 3 (system reset).
 *  Without a hook the board powers off or power-cycles the firmware. */
typedef void (*ChipsBq25798PowerHook)(unsigned mode, void* context);
void chips_bq25798_set_power_hook(ChipsBq25798PowerHook hook, void* context);

#ifdef __cplusplus
}
#endif
