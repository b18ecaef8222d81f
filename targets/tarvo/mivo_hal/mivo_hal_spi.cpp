/*
 * Shares an SPI bus between device handles and sends bytes to the back display by polling. Bus and
 * device behaviour sit in two event callbacks: the bus callback handles the mutex and the
 * peripheral's bus enable, the handle callback the pins, the configuration and chip select.
 * Acquire locks the bus, enables it and activates the device; release undoes this in reverse.
 * Between the two, current_handle names the owner, and a transmit checks it. The bus and the
 * handle must be initialised before the first acquire.
 */
#include "mivo_hal_spi.h"

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "mcu_spi.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"

namespace {

// Exists from the bus's init event to its deinit event and is held from acquire to release.
MivoMutex* bus_1_mutex = nullptr;

void bus_1_event(MivoHalSpiBus* bus, MivoHalSpiBusEvent event) {
    switch(event) {
        case MivoHalSpiBusEventInit:
            bus_1_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
            bus->current_handle = nullptr;
            break;
        case MivoHalSpiBusEventDeinit:
            mivo_mutex_free(bus_1_mutex);
            bus_1_mutex = nullptr;
            break;
        case MivoHalSpiBusEventLock:
            mivo_check(mivo_mutex_acquire(bus_1_mutex, MivoWaitForever) == MivoStatusOk);
            break;
        case MivoHalSpiBusEventUnlock:
            mivo_check(mivo_mutex_release(bus_1_mutex) == MivoStatusOk);
            break;
        // The braces bound the life of the critical guard: it covers the enable call and ends when
        // the break leaves the block. Deactivate works the same way.
        case MivoHalSpiBusEventActivate: {
            mivo_hal::Critical critical;
            mivo_hal_bus_enable(MivoHalBusSPI1);
            break;
        }
        case MivoHalSpiBusEventDeactivate: {
            mivo_hal::Critical critical;
            mivo_hal_bus_disable(MivoHalBusSPI1);
            break;
        }
    }
}

// Translates a preset into the peripheral's configuration. For the back display, master mode with
// software select gives internal_ss = true, and mode 3 gives clock_polarity and clock_phase =
// true.
void apply_preset(unsigned spi, const MivoHalSpiBusCfg& cfg) {
    McuSpiConfig c{};
    c.data_width = cfg.data_width;
    c.baud_prescaler = cfg.baud_prescaller;
    c.crc = cfg.crc_mode;
    c.master = cfg.mode == MivoHalSpiModeMaster;
    c.clock_polarity = cfg.clk_polarity == MivoHalSpiClockPolarityHigh;
    c.clock_phase = cfg.clk_phase == MivoHalSpiClockPhase2Edge;
    c.lsb_first = cfg.bit_order == MivoHalSpiBitOrderLsbFirst;
    c.software_nss = cfg.nss_mode == MivoHalSpiNssSoft;
    c.direction = static_cast<uint8_t>(cfg.transfer_dir);
    // With software select a master must see itself selected.
    c.internal_ss = c.software_nss && c.master;
    // Without CRC the polynomial stays zero from the initialiser; the back display preset has CRC
    // off, so its 7 is not passed on.
    if(c.crc)
        c.crc_polynomial = cfg.crc_poly;
    // Only a disabled peripheral takes a configuration.
    if(!mcu_spi(spi)->enabled)
        mcu_spi_configure(spi, &c);
}

void back_display_event(MivoHalSpiBusHandle* handle, MivoHalSpiBusHandleEvent event) {
    const unsigned spi = handle->bus->spi;
    switch(event) {
        case MivoHalSpiBusHandleEventInit:
            // The level is set before the pin becomes an output, so that the display is not
            // selected by a low pulse during setup.
            mivo_hal_gpio_write(handle->cs, true);
            mivo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
            mivo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo,
                                  GpioSpeedMedium, GpioAltFn5SPI1);
            mivo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo,
                                  GpioSpeedMedium, GpioAltFn5SPI1);
            break;
        case MivoHalSpiBusHandleEventDeinit:
            mivo_hal_gpio_write(handle->cs, true);
            // The pull-up keeps the select line high, and the display deselected, once the pin is
            // no longer driven.
            mivo_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
            break;
        case MivoHalSpiBusHandleEventActivate:
            // The order matters: configure while the peripheral is disabled, enable it, start the
            // master, and only then pull select low, so the display is addressed by a port that is
            // ready.
            apply_preset(spi, mivo_hal_spi_preset_back_display);
            mcu_spi_enable(spi, true);
            if(mcu_spi(spi)->master)
                mcu_spi_start(spi);
            mivo_hal_gpio_write(handle->cs, false);
            break;
        case MivoHalSpiBusHandleEventDeactivate:
            // Deselects before the peripheral stops, so the display does not take changes on the
            // lines for data. Disabling it also lets the next activation apply its preset, as
            // apply_preset skips an enabled peripheral.
            mivo_hal_gpio_write(handle->cs, true);
            mcu_spi_enable(spi, false);
            break;
    }
}

} // namespace

// The index 0 is what the callbacks and the transmit pass to the mcu_spi functions; no handle owns
// the bus at the start.
MivoHalSpiBus mivo_hal_spi_bus_1 = {0, bus_1_event, nullptr};

// Data out, clock and select are the pins in use; the preset only transmits, so there is no input
// pin.
MivoHalSpiBusHandle mivo_hal_spi_bus_handle_back_display = {
    &mivo_hal_spi_bus_1,         back_display_event,          nullptr,
    &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk, &gpio_back_display_cs,
};

// SPI mode 3, transmit only, 8 bits, most significant bit first.
const MivoHalSpiBusCfg mivo_hal_spi_preset_back_display = {
    MivoHalSpiModeMaster,
    MivoHalSpiTransferDirSimplexTx,
    8,
    MivoHalSpiClockPolarityHigh,
    MivoHalSpiClockPhase2Edge,
    MivoHalSpiNssSoft,
    2,
    MivoHalSpiBitOrderMsbFirst,
    false,
    7,
};

// The bus comes first: its init event creates the mutex that every acquire on this bus needs.
void mivo_hal_spi_config_init_early(void) {
    mivo_hal_spi_bus_init(&mivo_hal_spi_bus_1);
    mivo_hal_spi_bus_handle_init(&mivo_hal_spi_bus_handle_back_display);
}

void mivo_hal_spi_config_init(void) {
    MIVO_LOG_I("MivoHalSpiConfig", "Init OK");
}

// Meant to run once per bus, since each init event allocates a new mutex and clears the owner.
void mivo_hal_spi_bus_init(MivoHalSpiBus* bus) {
    mivo_check(bus != nullptr);
    bus->callback(bus, MivoHalSpiBusEventInit);
}

void mivo_hal_spi_bus_handle_init(MivoHalSpiBusHandle* handle) {
    mivo_check(handle != nullptr);
    handle->callback(handle, MivoHalSpiBusHandleEventInit);
}

// Blocks until the bus is free. Each successful call needs a matching release with the same
// handle.
void mivo_hal_spi_acquire(MivoHalSpiBusHandle* handle) {
    mivo_check(handle != nullptr);
    MivoHalSpiBus* bus = handle->bus;
    bus->callback(bus, MivoHalSpiBusEventLock);
    bus->callback(bus, MivoHalSpiBusEventActivate);
    // With the lock held no owner may be left over; this checks that the previous release cleared
    // it.
    mivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    // Comes last, because configuring the peripheral needs the bus enabled by the activate event
    // above.
    handle->callback(handle, MivoHalSpiBusHandleEventActivate);
}

void mivo_hal_spi_release(MivoHalSpiBusHandle* handle) {
    mivo_check(handle != nullptr);
    MivoHalSpiBus* bus = handle->bus;
    // Catches a release by a handle that does not own the bus before any pin or lock is touched.
    mivo_check(bus->current_handle == handle);
    handle->callback(handle, MivoHalSpiBusHandleEventDeactivate);
    // Cleared while the lock is still held; otherwise the next acquire could find the old owner
    // and fail its check.
    bus->current_handle = nullptr;
    bus->callback(bus, MivoHalSpiBusEventDeactivate);
    bus->callback(bus, MivoHalSpiBusEventUnlock);
}

// Sends the buffer byte by byte and returns once the end of the transfer is flagged. The handle
// must be acquired, and an empty buffer is refused by the size check.
bool mivo_hal_spi_bus_tx(MivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout) {
    (void)timeout;
    mivo_check(handle != nullptr);
    mivo_check(handle->bus->current_handle == handle);
    mivo_check(buffer != nullptr);
    mivo_check(size > 0);
    const unsigned spi = handle->bus->spi;
    for(size_t i = 0; i < size; i++) {
        // A byte may be written only when the transmitter reports room for it.
        while(!(mcu_spi_status(spi) & MCU_SPI_TXP)) {
        }
        mcu_spi_write_data(spi, buffer[i]);
    }
    // Writing the last byte only hands it to the peripheral. Waiting here keeps a following
    // release from raising select while bits are still going out.
    while(!(mcu_spi_status(spi) & MCU_SPI_EOT)) {
    }
    // EOT must be cleared, or the wait at the end of the next call would pass at once on the old
    // flag.
    mcu_spi_clear(spi, MCU_SPI_OVR | MCU_SPI_EOT);
    return true;
}
