/*
 * Models a set of SPI buses that pass each written byte straight to an attached sink. A bus is
 * configured while disabled, then enabled, then started as master; bytes written before that are
 * dropped. Each write raises EOT at once, and clearing EOT is what counts a transfer. Apart from
 * mcu_spi, which hands out a pointer to the live configuration, the public calls work under the
 * model lock.
 */
#include "mcu_spi.h"

#include "mcu_lock.h"

namespace {

struct Bus {
    McuSpiConfig config{};
    uint32_t status = 0;
    McuSpiSink sink = nullptr;
    void* context = nullptr;
};

Bus& bus_at(unsigned index) {
    static auto* buses = new Bus[MCU_SPI_BUSES];
    return buses[index < MCU_SPI_BUSES ? index : 0];
}

} // namespace

McuSpiConfig* mcu_spi(unsigned bus) {
    return bus < MCU_SPI_BUSES ? &bus_at(bus).config : nullptr;
}

bool mcu_spi_configure(unsigned bus, const McuSpiConfig* config) {
    if(bus >= MCU_SPI_BUSES || config == nullptr)
        return false;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    if(b.config.enabled) {
        // A refused attempt leaves the settings alone and is only counted.
        b.config.configure_while_enabled++;
        return false;
    }
    // Both counters belong to the model, so they survive the copy of the caller's configuration.
    const uint32_t count = b.config.configure_while_enabled;
    const uint32_t transfers = b.config.transfers_ended;
    b.config = *config;
    b.config.enabled = false;
    b.config.started = false;
    b.config.configure_while_enabled = count;
    b.config.transfers_ended = transfers;
    return true;
}

void mcu_spi_enable(unsigned bus, bool enable) {
    if(bus >= MCU_SPI_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    b.config.enabled = enable;
    if(!enable) {
        b.config.started = false;
        b.status = 0;
    } else {
        b.status = MCU_SPI_TXP;
    }
}

void mcu_spi_start(unsigned bus) {
    if(bus >= MCU_SPI_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    if(b.config.enabled && b.config.master)
        b.config.started = true;
}

uint32_t mcu_spi_status(unsigned bus) {
    if(bus >= MCU_SPI_BUSES)
        return 0;
    mcu::Guard guard(mcu::lock());
    return bus_at(bus).status;
}

void mcu_spi_clear(unsigned bus, uint32_t flags) {
    if(bus >= MCU_SPI_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    // Counted on acknowledgement, so two bytes written before one clear make one transfer.
    if((flags & MCU_SPI_EOT) && (b.status & MCU_SPI_EOT))
        b.config.transfers_ended++;
    // Only OVR and EOT can be cleared here; TXP stays up while the bus is enabled.
    b.status &= ~(flags & (MCU_SPI_OVR | MCU_SPI_EOT));
}

void mcu_spi_write_data(unsigned bus, uint8_t byte) {
    if(bus >= MCU_SPI_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    if(!b.config.enabled || !b.config.started)
        return;
    // The sink runs with the model lock held.
    if(b.sink != nullptr)
        b.sink(byte, b.context);
    // The byte is out at once: the FIFO has room again and the transfer has
    // ended until the next byte.
    b.status |= MCU_SPI_TXP | MCU_SPI_EOT;
}

void mcu_spi_attach(unsigned bus, McuSpiSink sink, void* context) {
    if(bus >= MCU_SPI_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    bus_at(bus).sink = sink;
    bus_at(bus).context = context;
}

void mcu_spi_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    // Sinks and their contexts stay attached across a reset.
    for(unsigned i = 0; i < MCU_SPI_BUSES; i++) {
        bus_at(i).config = McuSpiConfig{};
        bus_at(i).status = 0;
    }
}
