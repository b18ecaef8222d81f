// The HAL's early bring-up of buses and pins, once per process, and the bus
// models back to reset before every case.
#pragma once

#include <mutex>

#include "mcu_core.h"
#include "mcu_i2c.h"
#include "mcu_spi.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_spi.h"

class BusFixture : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            mivo_hal_interrupt_install_vectors();
            mivo_hal_bus_init_early();
            mivo_hal_resources_init_early();
            mivo_hal_i2c_init_early();
            mivo_hal_spi_config_init_early();
        });
        mcu_dwt_enable(true);
        mcu_i2c_reset_state();
        mcu_spi_reset_state();
    }
};
