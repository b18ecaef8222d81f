/*
 * Simulates I2C buses as a state machine that a driver steps through register-like calls.
 * Programming a bus opens a transfer or loads its next chunk, and each data write or read then
 * moves one byte between the caller and the device attached at that address. Progress shows in
 * status flags, which the caller polls between steps, while every bus event goes into a trace. The
 * model lock is held even during device callbacks and is recursive, so a callback may call back in
 * on the same thread.
 */
#include "mcu_i2c.h"

#include <map>
#include <vector>

#include "mcu_lock.h"

namespace {

struct Device {
    const McuI2cDeviceOps* ops;
    void* context;
};

struct Bus {
    McuI2cConfig config{};
    std::map<uint16_t, Device> devices;
    std::vector<McuI2cEvent> trace;
    uint32_t status = 0;
    // Blocks new starts and makes the status read busy; a transfer already under way goes on.
    bool stuck = false;
    bool active = false; // between a start and a stop
    bool read = false;
    uint16_t address = 0;
    // Bytes left in the current chunk, not in the whole transfer, so one chunk holds at most 255.
    uint8_t remaining = 0;
    McuI2cEnd end = McuI2cEndAuto;
    uint8_t rx = 0;
    // Points into the devices map, whose nodes stay put when others are added; removing the entry
    // must reset this first.
    Device* device = nullptr;
};

Bus& bus_at(unsigned index) {
    static auto* buses = new Bus[MCU_I2C_BUSES];
    return buses[index < MCU_I2C_BUSES ? index : 0];
}

void record(Bus& b, McuI2cEventType type, uint16_t value, McuI2cEnd end = McuI2cEndAuto) {
    b.trace.push_back(McuI2cEvent{type, value, end});
}

// STOPF, and NACKF if set, outlive the transfer until mcu_i2c_clear or a reset takes them away.
void stop(Bus& b) {
    record(b, McuI2cEventStop, 0);
    if(b.device != nullptr && b.device->ops->stop != nullptr)
        b.device->ops->stop(b.device->context);
    b.device = nullptr;
    b.active = false;
    b.status &= ~(MCU_I2C_BUSY | MCU_I2C_TXIS | MCU_I2C_RXNE | MCU_I2C_TC | MCU_I2C_TCR);
    b.status |= MCU_I2C_STOPF;
}

// The byte is fetched and traced before the firmware asks for it. With no device to answer, the
// read yields 0xFF.
void fetch(Bus& b) {
    b.rx = (b.device != nullptr && b.device->ops->read != nullptr)
               ? b.device->ops->read(b.device->context)
               : 0xFF;
    record(b, McuI2cEventByte, b.rx);
    b.status |= MCU_I2C_RXNE;
}

// The last byte of a chunk has moved.
void chunk_done(Bus& b) {
    b.status &= ~(MCU_I2C_TXIS | MCU_I2C_RXNE);
    switch(b.end) {
        case McuI2cEndAuto:
            stop(b);
            break;
        // The transfer stays open until mcu_i2c_program loads another chunk without a start.
        case McuI2cEndReload:
            b.status |= MCU_I2C_TCR;
            break;
        case McuI2cEndSoftware:
            b.status |= MCU_I2C_TC;
            break;
    }
}

void nack(Bus& b) {
    // After a not-acknowledge the peripheral sends a stop by itself.
    record(b, McuI2cEventNack, 0);
    b.status |= MCU_I2C_NACKF;
    stop(b);
}

// Runs after programming and again after each byte. A chunk of zero bytes, as in an address probe,
// ends here at once.
void begin_data(Bus& b) {
    if(b.remaining == 0) {
        chunk_done(b);
    } else if(b.read) {
        fetch(b);
    } else {
        b.status |= MCU_I2C_TXIS;
    }
}

} // namespace

McuI2cConfig* mcu_i2c(unsigned bus) {
    return bus < MCU_I2C_BUSES ? &bus_at(bus).config : nullptr;
}

// A transfer over 255 bytes takes several calls: 300 bytes go as 255 with a start and
// McuI2cEndReload, then 45 without a start and with McuI2cEndAuto.
void mcu_i2c_program(unsigned bus, uint16_t address, bool ten_bit, bool read, uint8_t nbytes,
                     McuI2cEnd end, bool start) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    if(!b.config.enabled)
        return;
    b.status &= ~(MCU_I2C_TC | MCU_I2C_TCR);
    b.remaining = nbytes;
    b.end = end;
    if(start) {
        // A held SDA line keeps every start off the bus.
        if(b.stuck)
            return;
        // A 7-bit address sits in bits 7 to 1: 0x6C and 0x6D both look up 0x6C, and a read is
        // traced as 0x6D. Devices must be attached with the low bit clear.
        const uint16_t key = ten_bit ? address : static_cast<uint16_t>(address & 0xFE);
        record(b, McuI2cEventStart, static_cast<uint16_t>(key | (read ? 1 : 0)));
        b.status |= MCU_I2C_BUSY;
        b.active = true;
        b.read = read;
        b.address = key;
        auto found = b.devices.find(key);
        b.device = found == b.devices.end() ? nullptr : &found->second;
        const bool ack = b.device != nullptr && (b.device->ops->start == nullptr ||
                                                 b.device->ops->start(b.device->context, read));
        // Recorded before the answer is acted on, so a refused start is traced as start, chunk,
        // nack, stop.
        record(b, McuI2cEventChunk, nbytes, end);
        if(!ack) {
            nack(b);
            return;
        }
        begin_data(b);
    } else {
        if(!b.active)
            return;
        record(b, McuI2cEventChunk, nbytes, end);
        begin_data(b);
    }
}

uint32_t mcu_i2c_status(unsigned bus) {
    if(bus >= MCU_I2C_BUSES)
        return 0;
    mcu::Guard guard(mcu::lock());
    const Bus& b = bus_at(bus);
    // The stuck line is mixed in here and not stored, so releasing it leaves no false busy flag
    // behind.
    return b.status | (b.stuck ? MCU_I2C_BUSY : 0U);
}

void mcu_i2c_clear(unsigned bus, uint32_t flags) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    bus_at(bus).status &= ~(flags & (MCU_I2C_STOPF | MCU_I2C_NACKF));
}

void mcu_i2c_write_data(unsigned bus, uint8_t byte) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    if(!b.active || b.read || !(b.status & MCU_I2C_TXIS))
        return;
    b.status &= ~MCU_I2C_TXIS;
    record(b, McuI2cEventByte, byte);
    // A device without a write callback refuses the byte, which ends the transfer.
    const bool ack = b.device != nullptr && b.device->ops->write != nullptr &&
                     b.device->ops->write(b.device->context, byte);
    if(!ack) {
        nack(b);
        return;
    }
    b.remaining--;
    begin_data(b);
}

uint8_t mcu_i2c_read_data(unsigned bus) {
    if(bus >= MCU_I2C_BUSES)
        return 0;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    const uint8_t value = b.rx;
    if(!b.active || !b.read || !(b.status & MCU_I2C_RXNE))
        return value;
    b.status &= ~MCU_I2C_RXNE;
    // Reading a byte fetches the next. For two bytes, programming fetches the first, the first
    // read fetches the second, and the second read finds none left and ends the chunk.
    b.remaining--;
    begin_data(b);
    return value;
}

void mcu_i2c_attach(unsigned bus, uint16_t address, const McuI2cDeviceOps* ops, void* context) {
    if(bus >= MCU_I2C_BUSES || ops == nullptr)
        return;
    mcu::Guard guard(mcu::lock());
    bus_at(bus).devices[address] = Device{ops, context};
}

void mcu_i2c_detach(unsigned bus, uint16_t address) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    Bus& b = bus_at(bus);
    auto found = b.devices.find(address);
    if(found == b.devices.end())
        return;
    // Detaching in mid-transfer leaves the bus active: the next write is refused, and further
    // fetches give 0xFF.
    if(b.device == &found->second)
        b.device = nullptr;
    b.devices.erase(found);
}

void mcu_i2c_set_stuck(unsigned bus, bool stuck) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    bus_at(bus).stuck = stuck;
}

// Returns the full trace length even when it exceeds max, so a call with max 0 asks for the size.
size_t mcu_i2c_trace(unsigned bus, McuI2cEvent* events, size_t max) {
    if(bus >= MCU_I2C_BUSES)
        return 0;
    mcu::Guard guard(mcu::lock());
    const Bus& b = bus_at(bus);
    for(size_t i = 0; i < max && i < b.trace.size(); i++)
        events[i] = b.trace[i];
    return b.trace.size();
}

void mcu_i2c_trace_clear(unsigned bus) {
    if(bus >= MCU_I2C_BUSES)
        return;
    mcu::Guard guard(mcu::lock());
    bus_at(bus).trace.clear();
}

// Attached devices stay attached, and a transfer cut off here gets no stop callback.
void mcu_i2c_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    for(unsigned i = 0; i < MCU_I2C_BUSES; i++) {
        Bus& b = bus_at(i);
        b.config = McuI2cConfig{};
        b.trace.clear();
        b.status = 0;
        b.stuck = false;
        b.active = false;
        b.device = nullptr;
        b.remaining = 0;
    }
}
