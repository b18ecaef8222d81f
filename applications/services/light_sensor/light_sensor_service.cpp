/**
 * @file light_sensor_service.cpp
 * The light sensor service: one sample a second in "LightSensorSrv".
 */
#include "light_sensor_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "mivo_hal_i2c.h"
#include "drivers/mivo_hal_light_sensor.h"

#include <atomic>

// Runs the sampling thread: it waits for the power record, builds the service object, initialises
// the chip and then stays in the event loop. The periodic timer drives the rest: each tick reads
// lux, feeds the averaging data and publishes an event when the level differs from the last one
// announced. The instance pointer gives the getters access to the same data from other threads.
#define TAG "LightSensor"

namespace {

// The power service brings up the charger and the bus first.
constexpr const char* record_power = "power";

constexpr LightSensorDataConfig data_config = {
    .window_size = 5,
    .light_level_max = 10,
    .lux_min = 10.0f,
    .lux_max = 10000.0f,
    .use_logarithmic_mapping = true,
};

// Set by alloc and cleared by free; non-null exactly while the getters may be used.
std::atomic<LightSensor*> instance{nullptr};

// A failed read adds no sample, so mean and level keep their last values until a later tick
// succeeds.
void light_sensor_timer_callback(void* context) {
    LightSensor* light_sensor = static_cast<LightSensor*>(context);
    if(!light_sensor->sensor_alive)
        return;

    float lux = 0.0f;
    if(!mivo_hal_light_sensor_read_lux(&mivo_hal_i2c_handle_1, &lux)) {
        MIVO_LOG_E(TAG, "Failed to read light sensor");
        return;
    }
    MIVO_LOG_T(TAG, "Light sensor: %.2f lux", static_cast<double>(lux));
    light_sensor_data_add_measurement(light_sensor->data, lux);
    light_sensor->light_level = light_sensor_data_get_light_level(light_sensor->data);

    if(light_sensor->light_level != light_sensor->light_level_previous) {
        MIVO_LOG_D(TAG, "Light level changed: %u -> %u",
                   static_cast<unsigned>(light_sensor->light_level_previous),
                   static_cast<unsigned>(light_sensor->light_level));
        LightSensorEvent event = {
            .type = LightSensorEventTypeLightLevelChanged,
            .light_level = light_sensor->light_level,
        };
        // The event lives on this stack frame, so a subscriber that needs it later must copy it.
        mivo_pubsub_publish(light_sensor->pubsub, &event);
        light_sensor->light_level_previous = light_sensor->light_level;
    }
}

} // namespace

extern "C" {

// The acquire load pairs with the exchange in light_sensor_alloc, so a caller that sees the
// pointer also sees the finished object behind it.
LightSensor* light_sensor_instance(void) {
    LightSensor* light_sensor = instance.load(std::memory_order_acquire);
    mivo_check(light_sensor != nullptr);
    return light_sensor;
}

LightSensor* light_sensor_alloc(void) {
    LightSensor* light_sensor = mivo_new<LightSensor>();
    light_sensor->data = light_sensor_data_alloc(&data_config);
    light_sensor->event_loop = mivo_event_loop_alloc();
    light_sensor->timer =
        mivo_event_loop_timer_alloc(light_sensor->event_loop, light_sensor_timer_callback,
                                    MivoEventLoopTimerTypePeriodic, light_sensor);
    light_sensor->pubsub = mivo_pubsub_alloc();
    // Differs from the starting level on purpose of comparison: the first sample is announced even
    // at level 0, unless it maps to 10 itself. A first sample of 1000 lux averages with four slots
    // of 10 to 208 lux, which is level 4.
    light_sensor->light_level_previous = data_config.light_level_max;
    light_sensor->light_level = 0;
    light_sensor->sensor_alive = false;
    // Stored before the record exists: whoever opens the record may call
    // the getters at once.
    LightSensor* expected = nullptr;
    // Halts if a service object already exists, since the getters can serve only one.
    mivo_check(instance.compare_exchange_strong(expected, light_sensor));
    mivo_record_create(RECORD_LIGHT_SENSOR_EVENTS, light_sensor->pubsub);
    mivo_event_loop_timer_start(light_sensor->timer, LIGHT_SENSOR_SAMPLE_INTERVAL_MS);
    return light_sensor;
}

void light_sensor_free(LightSensor* light_sensor) {
    mivo_check(light_sensor != nullptr);
    // Goes first, because the hub may be freed only when nobody holds the record.
    mivo_check(mivo_record_destroy(RECORD_LIGHT_SENSOR_EVENTS));
    instance.store(nullptr, std::memory_order_release);
    mivo_event_loop_timer_stop(light_sensor->timer);
    // The timer was allocated on the loop, so it is released before the loop.
    mivo_event_loop_timer_free(light_sensor->timer);
    mivo_pubsub_free(light_sensor->pubsub);
    mivo_event_loop_free(light_sensor->event_loop);
    light_sensor_data_free(light_sensor->data);
    mivo_delete(light_sensor);
}

void light_sensor_start_sensor(LightSensor* light_sensor) {
    mivo_check(light_sensor != nullptr);
    light_sensor->sensor_alive = mivo_hal_light_sensor_init(&mivo_hal_i2c_handle_1);
    if(!light_sensor->sensor_alive)
        MIVO_LOG_E(TAG, "Failed to initialize light sensor");
}

int32_t light_sensor_srv(void* context) {
    (void)context;
    mivo_record_open(record_power);
    LightSensor* light_sensor = light_sensor_alloc();
    // Runs before the loop does, so sensor_alive is settled by the first tick; after a failed
    // initialisation every tick returns early and the getters keep the starting values.
    light_sensor_start_sensor(light_sensor);
    mivo_event_loop_run(light_sensor->event_loop);
    // Nothing stops this loop; the thread wrapper halts if it ever returns.
    return 0;
}

} // extern "C"
