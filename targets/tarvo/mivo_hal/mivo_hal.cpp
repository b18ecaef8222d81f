/*
 * Runs the board's bring-up in two stages and undoes part of the first. Each function is a fixed
 * sequence of driver calls with no state or error result of its own, so the order of the lines is
 * what matters when a driver is added.
 */
#include "mivo_hal.h"

#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_crypto.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_flash.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_mpu.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_os.h"
#include "mivo_hal_random.h"
#include "mivo_hal_rtc.h"
#include "mivo_hal_serial.h"
#include "mivo_hal_usb.h"
#include "mivo_hal_i2c.h"
#include "mivo_hal_sai.h"
#include "mivo_hal_sdmmc.h"
#include "mivo_hal_spi.h"

void mivo_hal_init_early(void) {
    // Vectors go in first, so that an exception during the later steps finds its handler.
    mivo_hal_interrupt_install_vectors();
    mivo_hal_cortex_init_early();
    mivo_hal_clock_init_early();
    // Puts the APB peripherals in reset with clocks off, the state mivo_hal_bus_enable checks for;
    // drivers that enable such a bus must follow.
    mivo_hal_bus_init_early();
    mivo_hal_dma_init_early();
    mivo_hal_resources_init_early();
    mivo_hal_os_init();
    mivo_hal_spi_config_init_early();
    mivo_hal_i2c_init_early();
    mivo_hal_rtc_init_early();
    mivo_hal_nvm_init_early();
}

void mivo_hal_init(void) {
    mivo_hal_mpu_init();
    mivo_hal_mpu_enable();
    mivo_hal_clock_init();
    mivo_hal_nvm_init();
    // Polled block transfers: the card is also read before the scheduler.
    mivo_hal_sdmmc_init(false);
    mivo_hal_random_init();
    mivo_hal_crypto_init();
    mivo_hal_serial_control_init();
    mivo_hal_rtc_init();
    mivo_hal_interrupt_init();
    mivo_hal_flash_init();
    mivo_hal_spi_config_init();
    mivo_hal_i2c_init();
    mivo_hal_usb_init();
    mivo_hal_sai_init();
}

// Runs in the reverse order of mivo_hal_init_early, so drivers are shut down before the buses and
// clock beneath them.
void mivo_hal_deinit_early(void) {
    mivo_hal_rtc_deinit_early();
    mivo_hal_i2c_deinit_early();
    mivo_hal_resources_deinit_early();
    mivo_hal_dma_deinit_early();
    mivo_hal_bus_deinit_early();
    mivo_hal_clock_deinit_early();
}
