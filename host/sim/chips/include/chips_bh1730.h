/**
 * @file chips_bh1730.h
 * Model of the BH1730 light sensor on I2C: command byte 0x80 | register,
 * auto-incrementing register pointer, CONTROL, TIMING, GAIN, the part id,
 * and both data channels, which read the settable values while the sensor
 * is powered with its ADC on (else 0).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void chips_bh1730_attach(unsigned i2c_bus);
/** Registers to their defaults, channels 0, answering. */
void chips_bh1730_reset_state(void);
/** DATA0 (visible and infrared) and DATA1 (infrared). */
void chips_bh1730_set_channels(uint16_t data0, uint16_t data1);
void chips_bh1730_set_answering(bool answering);
uint8_t chips_bh1730_register(uint8_t reg);

#ifdef __cplusplus
}
#endif
