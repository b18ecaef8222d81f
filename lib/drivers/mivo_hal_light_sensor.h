/**
 * @file mivo_hal_light_sensor.h
 * The board's light sensor (a BH1730) by wavelength.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalLightSensorLightWavelength600nm = 0, /**< DATA0: visible and infrared */
    MivoHalLightSensorLightWavelength840nm = 1, /**< DATA1: infrared */
} MivoHalLightSensorLightWavelength;

bool mivo_hal_light_sensor_init(MivoHalI2cBusHandle* handle);
/** False for a wavelength the sensor has no channel for. */
bool mivo_hal_light_sensor_read_raw(MivoHalI2cBusHandle* handle,
                                    MivoHalLightSensorLightWavelength wavelength, uint16_t* value);
bool mivo_hal_light_sensor_read_lux(MivoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
