// The front display service in a thread of its own over the LED driver
// chain model on the OCTOSPI1 and line-timer models, a real storage service
// on a host folder, a light-level hub the test publishes on and a stand-in
// "power" record whose battery the test makes ready or not.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_start.h"
#include "chips_board.h"
#include "chips_led_chain.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "front_display_i.h"
#include "light_sensor/light_sensor.h"
#include "light_sensor_hub.h"
#include "mcu_core.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"
#include "mcu_octospi.h"
#include "mcu_tim.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "service_thread.h"
#include "storage_test_env.h"
#include "wait_until.h"

namespace front_display_test {

constexpr unsigned power_port = 1; // PB12
constexpr unsigned power_pin = 12;
constexpr uint32_t scans_per_second = 500;

/** Whether the stand-in power service calls the battery ready. */
inline std::atomic<bool>& battery_ready() {
    static std::atomic<bool> ready{true};
    return ready;
}

inline ChipsLedChainState chain_state() {
    ChipsLedChainState s{};
    chips_led_chain_state(&s);
    return s;
}

inline std::vector<uint16_t> shown() {
    std::vector<uint16_t> out(FRONT_DISPLAY_FRAME_SIZE);
    chips_led_chain_picture(out.data());
    return out;
}

/** The PWM word the chips must hold for a colour byte at a brightness,
 *  from the gamma rule written out again. */
inline uint16_t pwm(unsigned brightness, uint8_t value) {
    const unsigned b = brightness > 100 ? 100 : brightness;
    const float s = static_cast<float>(b * 65535U / 100U);
    return static_cast<uint16_t>(s * std::pow(static_cast<float>(value) / 255.0f, 1.0f / 0.35f));
}

inline std::vector<uint16_t> expected(const std::vector<uint8_t>& frame, unsigned brightness) {
    std::vector<uint16_t> out(frame.size());
    for(size_t i = 0; i < frame.size(); i++)
        out[i] = pwm(brightness, frame[i]);
    return out;
}

/** Blue, green and red differ in every pixel, and pixels differ from their
 *  neighbours, so any swap or shift shows. */
inline std::vector<uint8_t> pattern(unsigned seed) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 13 + (i % 3) * 71 + seed * 29 + 40);
    return frame;
}

using mivo_test::light_sensor_hub;
using mivo_test::wait_until;

inline void power_record() {
    static int object = 0;
    static std::once_flag once;
    std::call_once(once, [] { mivo_record_create(RECORD_POWER, &object); });
}

/** Times the chip pulled the power-enable line low. */
class PowerLineWatch {
  public:
    PowerLineWatch() {
        id_ = mcu_gpio_add_observer(observe, this);
    }
    ~PowerLineWatch() {
        mcu_gpio_remove_observer(id_);
    }
    int pulls() const {
        return pulls_.load();
    }

  private:
    static void observe(unsigned port, unsigned pin, bool, void* context) {
        if(port != power_port || pin != power_pin)
            return;
        auto* self = static_cast<PowerLineWatch*>(context);
        const bool low = mcu_gpio_get_chip_drive(port, pin) == McuGpioDriveLow;
        if(low && !self->low_)
            self->pulls_++;
        self->low_ = low;
    }
    int id_ = -1;
    bool low_ = false;
    std::atomic<int> pulls_{0};
};

class FrontDisplayTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({
            .storage = storage_test::start_on_fresh_board,
            .hal = mivo_test::HalStart{.dma = true},
            .then = chips_board_attach,
        });
        light_sensor_hub();
        power_record();
        battery_ready() = true;
        mcu_dwt_enable(true);
        mcu_tim_reset_state();
        mcu_tim_set_clock(scans_per_second, FRONT_DISPLAY_SCAN_LINES);
        chips_led_chain_reset_state();
        std::filesystem::remove_all(storage_test::host_path(settings_path));
    }

    void TearDown() override {
        if(service_.running())
            stop_service();
        mcu_tim_set_clock(0, FRONT_DISPLAY_SCAN_LINES);
    }

    static constexpr const char* settings_path = "/ext/apps_data/front_display/config.json";

    void start_service() {
        display_ = service_.start({"FrontDisplaySrv", 4096, "front_display"}, front_display_alloc,
                                  front_display_free);
        ASSERT_EQ(mivo_record_open(RECORD_FRONT_DISPLAY), display_);
        mivo_record_close(RECORD_FRONT_DISPLAY);
    }

    void stop_service() {
        service_.stop();
        display_ = nullptr;
    }

    /** Until the service has handled everything posted before: a Draw is
     *  synchronous, so one of the frame it already holds follows them. */
    void settle() {
        draw(current_);
    }

    /** A bare wake-up, as an interrupt posts it with no bit set: the
     *  service only runs its after-message step. */
    void sync() {
        FrontDisplayMessage message = {};
        message.type = FrontDisplayMessageTypeDrawEnd;
        message.api_lock = api_lock_alloc_locked();
        ASSERT_EQ(mivo_message_queue_put(display_->message_queue, &message, MivoWaitForever),
                  MivoStatusOk);
        api_lock_wait_unlock_and_free(message.api_lock);
    }

    /** Stops the line clock and runs lines by hand until no transfer is in
     *  flight and the service has nothing left to send. */
    void quiesce() {
        mcu_tim_set_clock(0, FRONT_DISPLAY_SCAN_LINES);
        for(int i = 0; i < 50; i++) {
            mcu_tim_run_lines(FRONT_DISPLAY_SCAN_LINES + 1);
            mcu_nvic_wait_idle();
            sync();
            if(!front_display_driver_is_busy())
                return;
        }
        FAIL() << "a transfer stays in flight";
    }

    void draw(const std::vector<uint8_t>& frame) {
        current_ = frame;
        front_display_draw(display_, current_.data());
    }

    static void publish_level(uint8_t level,
                              LightSensorEventType type = LightSensorEventTypeLightLevelChanged) {
        LightSensorEvent event = {.type = type, .light_level = level};
        mivo_pubsub_publish(light_sensor_hub(), &event);
    }

    /** Waits until the chips show `frame` at `brightness`. */
    static ::testing::AssertionResult shows(const std::vector<uint8_t>& frame,
                                            unsigned brightness) {
        const std::vector<uint16_t> want = expected(frame, brightness);
        if(wait_until([&] { return shown() == want; }))
            return ::testing::AssertionSuccess();
        const std::vector<uint16_t> got = shown();
        for(size_t i = 0; i < got.size(); i++)
            if(got[i] != want[i])
                return ::testing::AssertionFailure() << "pixel " << i / 3 << " colour " << i % 3
                                                     << ": " << got[i] << " instead of " << want[i];
        return ::testing::AssertionFailure();
    }

    FrontDisplaySrv* display_ = nullptr;
    mivo_test::ServiceThread<FrontDisplaySrv> service_;
    std::vector<uint8_t> current_ = std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 0);
};

} // namespace front_display_test
