/**
 * @file light_sensor_data.cpp
 * Ring of samples, mean and level.
 */
#include "light_sensor_data.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

// Turns a stream of lux samples into a moving mean and a small integer level. Each new sample
// overwrites the oldest slot of a ring, the mean is taken over the whole ring, and the level is
// mapped from that mean, not from the sample. The ring and its index belong to the one writing
// thread; the three results are atomics, so getters need no lock.
#define TAG "LightSensorData"

struct LightSensorData {
    LightSensorDataConfig config;
    float* measurements;      /**< window_size slots */
    size_t measurement_index; /**< next slot */
    // Read by the getters in other threads.
    std::atomic<float> lux_mean;
    std::atomic<float> lux_instant;
    std::atomic<uint8_t> light_level;
};

namespace {

void light_sensor_data_update_light_level(LightSensorData* data) {
    const float lux = data->lux_mean.load(std::memory_order_relaxed);
    const uint8_t level = light_sensor_data_map_light_level(&data->config, lux);
    data->light_level.store(level, std::memory_order_relaxed);
}

} // namespace

extern "C" {

// Clamps lux into the configured range, then scales its position there to 0..light_level_max, by
// ratio in logarithmic mode and by difference in linear mode. With 10..10000 lux, 10 levels and
// logarithms, 100 lux is a third of the way: 3.33 rounds to 3, and 1000 lux gives 6.67, so 7.
uint8_t light_sensor_data_map_light_level(const LightSensorDataConfig* config, float lux) {
    mivo_check(config != nullptr);
    float clamped = lux;
    // A NaN from a broken reading counts as dark.
    if(!(clamped >= config->lux_min))
        clamped = config->lux_min;
    if(clamped > config->lux_max)
        clamped = config->lux_max;

    const float max = static_cast<float>(config->light_level_max);
    float value = 0.0f;
    if(config->use_logarithmic_mapping) {
        value = max * (std::log(clamped) - std::log(config->lux_min)) /
                (std::log(config->lux_max) - std::log(config->lux_min));
    } else {
        value = (clamped - config->lux_min) / (config->lux_max - config->lux_min) * max;
    }
    // Float rounding can land slightly outside the range; clamping first keeps the cast to uint8_t
    // within 0..max.
    if(value < 0.0f)
        value = 0.0f;
    if(value > max)
        value = max;
    const uint8_t level = static_cast<uint8_t>(std::lround(value));
    MIVO_LOG_T(TAG, "Light mapping: lux=%.2f -> level=%d (mode=%s)", static_cast<double>(clamped),
               static_cast<int>(level), config->use_logarithmic_mapping ? "logarithmic" : "linear");
    return level;
}

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
    mivo_check(config != nullptr);
    mivo_check(config->window_size > 0);
    // Equal limits would make the mapping divide by zero.
    mivo_check(config->lux_min < config->lux_max);
    // The logarithm needs a positive lower limit.
    mivo_check(!config->use_logarithmic_mapping || config->lux_min > 0.0f);
    LightSensorData* data = mivo_new<LightSensorData>();
    data->config = *config;
    data->measurements = static_cast<float*>(std::malloc(sizeof(float) * config->window_size));
    for(size_t i = 0; i < config->window_size; i++)
        data->measurements[i] = config->lux_min;
    data->measurement_index = 0;
    data->lux_mean.store(config->lux_min);
    data->lux_instant.store(config->lux_min);
    data->light_level.store(0);
    return data;
}

void light_sensor_data_free(LightSensorData* data) {
    mivo_check(data != nullptr);
    std::free(data->measurements);
    mivo_delete(data);
}

// Relaxed stores suffice because each value is read on its own; a reader may briefly see the new
// sample beside the old mean.
void light_sensor_data_add_measurement(LightSensorData* data, float lux) {
    mivo_check(data != nullptr);
    const size_t window = data->config.window_size;
    data->lux_instant.store(lux, std::memory_order_relaxed);
    data->measurements[data->measurement_index] = lux;
    data->measurement_index = (data->measurement_index + 1) % window;
    // Summed afresh each time, so no rounding error builds up and a NaN sample stops affecting the
    // mean once its slot is overwritten.
    float sum = 0.0f;
    for(size_t i = 0; i < window; i++)
        sum += data->measurements[i];
    const float mean = sum / static_cast<float>(window);
    data->lux_mean.store(mean, std::memory_order_relaxed);
    light_sensor_data_update_light_level(data);
    MIVO_LOG_T(TAG, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d",
               static_cast<double>(lux), static_cast<double>(sum), static_cast<double>(mean),
               static_cast<int>(data->light_level.load(std::memory_order_relaxed)));
}

float light_sensor_data_get_lux_mean(const LightSensorData* data) {
    mivo_check(data != nullptr);
    return data->lux_mean.load(std::memory_order_relaxed);
}

float light_sensor_data_get_lux_instant(const LightSensorData* data) {
    mivo_check(data != nullptr);
    return data->lux_instant.load(std::memory_order_relaxed);
}

uint8_t light_sensor_data_get_light_level(const LightSensorData* data) {
    mivo_check(data != nullptr);
    return data->light_level.load(std::memory_order_relaxed);
}

} // extern "C"
