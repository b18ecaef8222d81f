// The power service on the board models: charger on I2C1, the UCPD1
// model with a USB-C source on its cable. Every model back to its reset
// state before each case; the service thread starts when the case asks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chips_board.h"
#include "wait_until.h"
#include "chips_bq25798.h"
#include "chips_usb_pd_source.h"
#include "core/record.h"
#include "core/thread.h"
#include "mcu_core.h"
#include "mcu_gpio.h"
#include "mcu_i2c.h"
#include "mcu_ucpd.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "drivers/bq25798.h"
#include "power_i.h"

namespace power_test {

// Events of the service's hub, in order.
class EventLog {
  public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog() {
        if(sub_ != nullptr)
            mivo_pubsub_unsubscribe(power_get_pubsub(power_), sub_);
    }
    void attach(Power* power) {
        power_ = power;
        sub_ = mivo_pubsub_subscribe(power_get_pubsub(power), callback, this);
    }
    std::vector<PowerEventType> events() const {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }
    bool has(PowerEventType type) const {
        for(PowerEventType e : events())
            if(e == type)
                return true;
        return false;
    }

  private:
    static void callback(void* message, void* context) {
        auto* self = static_cast<EventLog*>(context);
        std::lock_guard<std::mutex> g(self->mutex_);
        self->events_.push_back(static_cast<PowerEvent*>(message)->type);
    }
    mutable std::mutex mutex_;
    std::vector<PowerEventType> events_;
    Power* power_ = nullptr;
    MivoPubSubSubscription* sub_ = nullptr;
};

class PowerServiceTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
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
        chips_bq25798_reset_state();
        mcu_ucpd_reset_state();
        chips_usb_pd_source_attach();
        chips_usb_pd_source_reset_state();
    }

    // The next case of the process starts a service of its own.
    void TearDown() override {
        if(thread_ == nullptr)
            return;
        Power* power = power_;
        if(power != nullptr)
            mivo_record_close(RECORD_POWER);
        else
            power = static_cast<Power*>(mivo_record_open(RECORD_POWER));
        mivo_event_loop_stop(power->event_loop);
        if(power_ == nullptr)
            mivo_record_close(RECORD_POWER);
        mivo_test::join(thread_);
        mivo_thread_free(thread_);
        thread_ = nullptr;
        power_ = nullptr;
    }

    // Starts "PowerSrv" and waits for its record.
    Power* start() {
        // Not a service thread: the case's end stops its loop and joins it.
        thread_ = mivo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        mivo_thread_start(thread_);
        EXPECT_TRUE(mivo_test::wait_until([] { return mivo_record_exists(RECORD_POWER); }));
        power_ = static_cast<Power*>(mivo_record_open(RECORD_POWER));
        return power_;
    }

    PowerInfo info() {
        PowerInfo i{};
        power_get_info(power_, &i);
        return i;
    }

    PowerPdInfo pd_info() {
        PowerPdInfo i{};
        power_get_pd_info(power_, &i);
        return i;
    }

    // The charger's interrupt output is open drain; the pin model has no
    // pull-up on that net, so the test holds the idle level high before
    // each change that makes the charger pulse it.
    static void charger_irq_idle_high() {
        mcu_gpio_drive_external(2, 6, McuGpioDriveHigh);
    }

    // The charger's input current limit register in mA.
    static unsigned input_limit_register() {
        return ((chips_bq25798_register(0x06) << 8) | chips_bq25798_register(0x07)) * 10U;
    }

    std::vector<ChipsUsbPdMessage> received() {
        std::vector<ChipsUsbPdMessage> all(chips_usb_pd_source_received(nullptr, 0));
        chips_usb_pd_source_received(all.data(), all.size());
        return all;
    }

    Power* power_ = nullptr;
    MivoThread* thread_ = nullptr;
};

} // namespace power_test
