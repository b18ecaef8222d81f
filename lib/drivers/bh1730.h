/**
 * @file bh1730.h
 * ROHM BH1730 ambient light sensor on I2C (address 0x29). Every function
 * acquires and releases the bus itself.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BH1730_ADDRESS 0x52 /**< 0x29 as the bus sends it */

/** Power on, ADC on, continuous; integration time code 218; gain 1. */
bool bh1730_init(MivoHalI2cBusHandle* handle);
/** Channel DATA0 (visible and infrared). */
bool bh1730_read_raw_data0(MivoHalI2cBusHandle* handle, uint16_t* value);
/** Channel DATA1 (infrared). */
bool bh1730_read_raw_data1(MivoHalI2cBusHandle* handle, uint16_t* value);
/** Both channels in one read, converted to lux. */
bool bh1730_read_lux(MivoHalI2cBusHandle* handle, float* lux);
/** The data sheet's conversion of the two channels (integration code 218,
 *  gain 1). */
float bh1730_lux_from_raw(uint16_t data0, uint16_t data1);

#ifdef __cplusplus
}
#endif
