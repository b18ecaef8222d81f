/**
 * @file light_sensor.cpp
 * The light sensor service's public calls: the filtered light and the
 * sensor's raw channels.
 */
#include "light_sensor_i.h"

#include "core/check.h"
#include "drivers/mivo_hal_light_sensor.h"
#include "mivo_hal_i2c.h"

extern "C" {

// Answers callers in other threads. The filtered values come from the running service's data
// object without touching the bus, so they are as old as the last successful sample, while the raw
// call reads the chip itself over I2C.
float light_sensor_get_lux(void) {
    return light_sensor_data_get_lux_mean(light_sensor_instance()->data);
}

float light_sensor_get_lux_instant(void) {
    return light_sensor_data_get_lux_instant(light_sensor_instance()->data);
}

uint8_t light_sensor_get_light_level(void) {
    return light_sensor_data_get_light_level(light_sensor_instance()->data);
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* value) {
    mivo_check(value != nullptr);
    // Called only for its halt before the service is allocated; the read itself does not use the
    // instance.
    light_sensor_instance();
    switch(wavelength) {
        case LightSensorLightWavelength600nm:
            return mivo_hal_light_sensor_read_raw(&mivo_hal_i2c_handle_1,
                                                  MivoHalLightSensorLightWavelength600nm, value);
        case LightSensorLightWavelength840nm:
            return mivo_hal_light_sensor_read_raw(&mivo_hal_i2c_handle_1,
                                                  MivoHalLightSensorLightWavelength840nm, value);
    }
    // Reached by a number outside the enum; value is then left unwritten.
    return false;
}

} // extern "C"
