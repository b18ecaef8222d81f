/**
 * @file light_sensor_data.h
 * The moving average of the light samples and its mapping to a level.
 * Written by one thread; the values that other threads read are atomic.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

typedef struct {
    size_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct LightSensorData LightSensorData;

/** Every slot, the mean and the last sample start at lux_min, the level at
 *  0. Halts on a configuration that cannot be mapped. */
LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
void light_sensor_data_free(LightSensorData* data);

void light_sensor_data_add_measurement(LightSensorData* data, float lux);

float light_sensor_data_get_lux_mean(const LightSensorData* data);
float light_sensor_data_get_lux_instant(const LightSensorData* data);
uint8_t light_sensor_data_get_light_level(const LightSensorData* data);

/** The level of a mean under a configuration. */
uint8_t light_sensor_data_map_light_level(const LightSensorDataConfig* config, float lux);

#ifdef __cplusplus
}
#endif
