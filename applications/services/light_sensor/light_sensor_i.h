/**
 * @file light_sensor_i.h
 * Inside of the light sensor service: its object and the steps of its
 * entry, so that tests can run the service in a thread they end.
 */
#pragma once

#include "light_sensor.h"
#include "light_sensor_data.h"

#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer; /**< periodic sampling */
    MivoPubSub* pubsub;        /**< what the record holds */
    LightSensorData* data;
    uint8_t light_level_previous; /**< the last level announced */
    uint8_t light_level;
    bool sensor_alive;
} LightSensor;

/** Sampling period in ms. */
#define LIGHT_SENSOR_SAMPLE_INTERVAL_MS 1000U

/** In the thread that will run the loop: data, loop, timer (started), hub;
 *  the instance is stored for the getters, then the record is created. */
LightSensor* light_sensor_alloc(void);
/** Destroys the record (no holders left) and frees everything; the loop
 *  must have stopped. */
void light_sensor_free(LightSensor* light_sensor);
/** Initialises the chip into sensor_alive. */
void light_sensor_start_sensor(LightSensor* light_sensor);
/** The running service (halts before it is allocated). */
LightSensor* light_sensor_instance(void);

#ifdef __cplusplus
}
#endif
