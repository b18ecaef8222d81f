// The back display service in a thread of its own over the OLED controller
// model on the board's SPI bus, a real storage service on a host folder and
// a light-level hub the test publishes on. Frame signals come only when a
// case asks for them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "back_display_i.h"
#include "board_start.h"
#include "chips_board.h"
#include "chips_ssd1320.h"
#include "light_sensor_hub.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "light_sensor/light_sensor.h"
#include "mcu_core.h"
#include "mcu_nvic.h"
#include "mcu_spi.h"
#include "service_thread.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_spi.h"
#include "storage_test_env.h"
#include "wait_until.h"

namespace back_display_test {

constexpr unsigned width = CHIPS_SSD1320_PANEL_WIDTH;
constexpr unsigned height = CHIPS_SSD1320_PANEL_HEIGHT;

inline ChipsSsd1320State chip_state() {
    ChipsSsd1320State s{};
    chips_ssd1320_state(&s);
    return s;
}

inline std::vector<uint8_t> picture() {
    std::vector<uint8_t> out(width * height);
    chips_ssd1320_picture(out.data());
    return out;
}

using mivo_test::light_sensor_hub;
using mivo_test::wait_until;

class BackDisplayTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({
            .storage = storage_test::start_on_fresh_board,
            .hal = mivo_test::HalStart{.spi_i2c = true},
            .then =
                [] {
                    chips_board_attach();
                    chips_ssd1320_set_frame_rate(0);
                },
        });
        mcu_dwt_enable(true);
        mcu_spi_reset_state();
        chips_ssd1320_reset_state();
        // Every case begins with the settings it asks for, or none.
        std::filesystem::remove_all(storage_test::host_path(settings_path));
        start_light_source();
    }

    /** Whatever holds "light_sensor_events" before the service starts. */
    virtual void start_light_source() {
        light_sensor_hub();
    }

    void TearDown() override {
        if(service_.running())
            stop_service();
    }

    static constexpr const char* settings_path = "/ext/apps_data/back_display/config.json";

    void start_service() {
        display_ = service_.start({"BackDisplaySrv", 4096, "back_display"}, back_display_alloc,
                                  back_display_free);
        ASSERT_EQ(mivo_record_open(RECORD_BACK_DISPLAY), display_);
        mivo_record_close(RECORD_BACK_DISPLAY);
    }

    void stop_service() {
        service_.stop();
        display_ = nullptr;
    }

    /** Until the service has handled everything asked of it so far: a sleep
     *  holder taken and dropped, each seen at the panel, comes after it. The
     *  panel must be awake with no holder. */
    void settle() {
        ASSERT_TRUE(chip_state().display_on);
        back_display_sleep_mode(display_, true);
        ASSERT_TRUE(wait_until([] { return !chip_state().display_on; }));
        back_display_sleep_mode(display_, false);
        ASSERT_TRUE(wait_until([] { return chip_state().display_on; }));
    }

    /** One rising edge of the frame line, its interrupt handled. */
    static void frame_signal() {
        chips_ssd1320_frame_signal();
        mcu_nvic_wait_idle();
    }

    static void publish_level(uint8_t level,
                              LightSensorEventType type = LightSensorEventTypeLightLevelChanged) {
        LightSensorEvent event = {.type = type, .light_level = level};
        mivo_pubsub_publish(light_sensor_hub(), &event);
    }

    BackDisplaySrv* display_ = nullptr;
    mivo_test::ServiceThread<BackDisplaySrv> service_;
};

} // namespace back_display_test
