/**
 * @file light_sensor.h
 * The ambient light level: the sensor is sampled once a second, the last
 * five samples are averaged, and the mean is mapped to a level from 0 (dark)
 * to 10 (bright). Every change of the level is announced on the hub that the
 * record "light_sensor_events" holds.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The record holds the MivoPubSub itself. */
#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef enum {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    uint8_t light_level; /**< 0..10 */
} LightSensorEvent;

/** The sensor's two raw channels. */
typedef enum {
    LightSensorLightWavelength600nm = 0,
    LightSensorLightWavelength840nm = 1,
} LightSensorLightWavelength;

/** Service entry ("LightSensorSrv"): waits for "power", then samples forever. */
int32_t light_sensor_srv(void* context);

/* Getters: any thread, once the service has started (halt before). */
/** The mean of the last five samples, in lux. */
float light_sensor_get_lux(void);
/** The last sample, in lux. */
float light_sensor_get_lux_instant(void);
/** 0..10. */
uint8_t light_sensor_get_light_level(void);
/** Reads one raw channel from the chip in the caller's thread; false when
 *  the read fails or the wavelength is not a channel. */
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* value);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<MivoPubSub> light_sensor_events{RECORD_LIGHT_SENSOR_EVENTS};
} // namespace records
#endif
