/**
 * @file light_sensor_hub.h
 * The record "light_sensor_events" for a test that runs a light level's
 * users without the light-sensor service: the test publishes the levels.
 */
#pragma once

#include <mutex>

#include "core/pubsub.h"
#include "core/record.h"
#include "light_sensor/light_sensor.h"

namespace mivo_test {

/** The hub, created and published once per process. */
inline MivoPubSub* light_sensor_hub() {
    static MivoPubSub* hub = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        hub = mivo_pubsub_alloc();
        mivo_record_create(RECORD_LIGHT_SENSOR_EVENTS, hub);
    });
    return hub;
}

} // namespace mivo_test
