// The HAL's early bus and pin bring-up and the board's chips, once per
// process; every model back to its reset state before each case.
#pragma once

#include <mutex>

#include "chips_bh1730.h"
#include "chips_board.h"
#include "chips_bq25798.h"
#include "chips_ssd1320.h"
#include "mcu_core.h"
#include "mcu_i2c.h"
#include "mcu_spi.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_spi.h"

class ChipsFixture : public mivo_test::CoreTest {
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
            chips_board_attach();
            chips_ssd1320_set_frame_rate(0);
        });
        mcu_dwt_enable(true);
        mcu_i2c_reset_state();
        mcu_spi_reset_state();
        chips_bq25798_reset_state();
        chips_bh1730_reset_state();
        chips_ssd1320_reset_state();
        mcu_i2c_trace_clear(0);
    }
    MivoHalI2cBusHandle* const i2c = &mivo_hal_i2c_handle_1;
};
