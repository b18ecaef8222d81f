// The light sensor service in a thread of its own on the controllable
// clock, over the chip model on the board's I2C bus.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include "drivers/bh1730.h"
#include "chips_bh1730.h"
#include "chips_board.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "host_kernel.h"
#include "light_sensor_i.h"
#include "mcu_core.h"
#include "mcu_i2c.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "service_thread.h"

namespace light_sensor_test {

/** The board's bring-up the service relies on, once per process. */
inline void board_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_hal_interrupt_install_vectors();
        mivo_hal_bus_init_early();
        mivo_hal_resources_init_early();
        mivo_hal_i2c_init_early();
        chips_board_attach();
    });
    mcu_dwt_enable(true);
    mcu_i2c_reset_state();
    chips_bh1730_reset_state();
}

/** Channel values for a light of about `lux` (no infrared), and the lux the
 *  driver makes of them. */
struct Light {
    uint16_t data0;
    float lux;
};

inline Light light_of(double lux) {
    const double per_count = bh1730_lux_from_raw(10000, 0) / 10000.0;
    double counts = std::round(lux / per_count);
    if(counts > 65535.0)
        counts = 65535.0;
    const uint16_t data0 = static_cast<uint16_t>(counts);
    return Light{data0, bh1730_lux_from_raw(data0, 0)};
}

/** The level of a mean, counted against the steps of the scale: level k
 *  begins at 10 lux * 10^(0.3 * (k - 0.5)). */
inline int expected_level(double mean) {
    int level = 0;
    for(int k = 1; k <= 10; k++)
        if(mean >= 10.0 * std::pow(10.0, 0.3 * (k - 0.5)))
            level = k;
    return level;
}

class LightSensorServiceTest : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        board_start();
    }

    void TearDown() override {
        if(service_thread_.running())
            stop_service();
    }

    /** Starts the service as its entry would (the "power" wait aside) and
     *  subscribes to its hub; the clock has not moved since the timer began. */
    void start_service() {
        service_ = service_thread_.start(
            {"LightSensorSrv", 4096},
            [] {
                LightSensor* light_sensor = light_sensor_alloc();
                light_sensor_start_sensor(light_sensor);
                return light_sensor;
            },
            light_sensor_free);
        // The loop has taken its timer before the first tick goes by.
        host_kernel_settle();
        pubsub_ = static_cast<MivoPubSub*>(mivo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
        subscription_ = mivo_pubsub_subscribe(pubsub_, on_event, this);
    }

    void stop_service() {
        mivo_pubsub_unsubscribe(pubsub_, subscription_);
        mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
        service_thread_.stop();
    }

    /** Lets `count` sampling periods go by; each sample is taken by return. */
    static void samples(int count) {
        for(int i = 0; i < count; i++)
            host_kernel_clock_advance(LIGHT_SENSOR_SAMPLE_INTERVAL_MS);
    }

    static void set_light(const Light& light) {
        chips_bh1730_set_channels(light.data0, 0);
    }

    std::vector<int> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

  private:
    static void on_event(void* message, void* context) {
        auto* self = static_cast<LightSensorServiceTest*>(context);
        const auto* event = static_cast<const LightSensorEvent*>(message);
        std::lock_guard<std::mutex> guard(self->mutex_);
        EXPECT_EQ(event->type, LightSensorEventTypeLightLevelChanged);
        self->events_.push_back(event->light_level);
    }

    mivo_test::ServiceThread<LightSensor> service_thread_;
    LightSensor* service_ = nullptr;
    MivoPubSub* pubsub_ = nullptr;
    MivoPubSubSubscription* subscription_ = nullptr;
    std::mutex mutex_;
    std::vector<int> events_;
};

} // namespace light_sensor_test
