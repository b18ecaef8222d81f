/**
 * @file board_start.h
 * The board a test program runs its services on, brought up once per
 * process: its storage first, then the HAL's steps the test needs in the
 * order the firmware's start-up takes them, then the test's own (chip
 * models, stand-in records).
 *
 *   mivo_test::board_start_once({
 *       .storage = storage_test::start_on_fresh_board,
 *       .hal = mivo_test::HalStart{.clock = true, .dma = true},
 *       .then = [] { chips_ns4168_attach(7, 3); },
 *   });
 *
 * The first call brings the board up; later calls (the next cases' SetUp)
 * find it up and return.
 */
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_os.h"
#include "mivo_hal_rtc.h"
#include "mivo_hal_serial.h"
#include "mivo_hal_spi.h"

namespace mivo_test {

/** The HAL's steps beyond the ones every test takes (the vectors, the buses
 *  and the pin resources). */
struct HalStart {
    bool cortex = false;         ///< the core's own early set-up
    bool clock = false;          ///< the clock tree, early and late
    bool dma = false;            ///< the DMA controllers
    bool spi_i2c = false;        ///< the SPI and I2C bus configurations
    bool os = false;             ///< the OS layer
    bool rtc = false;            ///< the RTC's early set-up
    bool nvm = false;            ///< the NVM record, early and late
    bool serial_control = false; ///< the serial ports' control (a message queue)
    bool on_thread = false;      ///< taken on a MivoThread rather than the test's
};

struct BoardStart {
    /** The storage service on its board folder, or none (for example
     *  storage_test::start_on_fresh_board). */
    std::function<void()> storage;
    /** The HAL's steps, or none. */
    std::optional<HalStart> hal;
    /** What the test adds once the board is up. */
    std::function<void()> then;
};

/** The HAL's steps, in the start-up's order. */
inline void hal_start(const HalStart& hal) {
    auto steps = [hal] {
        mivo_hal_interrupt_install_vectors();
        if(hal.cortex)
            mivo_hal_cortex_init_early();
        if(hal.clock)
            mivo_hal_clock_init_early();
        mivo_hal_bus_init_early();
        if(hal.dma)
            mivo_hal_dma_init_early();
        mivo_hal_resources_init_early();
        if(hal.spi_i2c) {
            mivo_hal_spi_config_init_early();
            mivo_hal_i2c_init_early();
        }
        if(hal.os)
            mivo_hal_os_init();
        if(hal.rtc)
            mivo_hal_rtc_init_early();
        if(hal.nvm)
            mivo_hal_nvm_init_early();
        if(hal.clock)
            mivo_hal_clock_init();
        if(hal.nvm)
            mivo_hal_nvm_init();
        if(hal.serial_control)
            mivo_hal_serial_control_init();
        return 0;
    };
    if(hal.on_thread)
        run_in_thread(steps);
    else
        steps();
}

/** Brings the board up on the first call of the process. */
inline void board_start_once(const BoardStart& board) {
    static std::once_flag once;
    std::call_once(once, [&board] {
        if(board.storage)
            board.storage();
        if(board.hal)
            hal_start(*board.hal);
        if(board.then)
            board.then();
    });
}

} // namespace mivo_test
