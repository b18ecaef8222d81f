/*
 * Simulates an I2C light sensor as one shared register file behind a mutex. The bus model drives
 * it through three callbacks: a write transaction opens with a command byte that sets the register
 * pointer, and later writes and reads go through that pointer and move it on. The setters and the
 * reset act on the same state, so the next byte read from the bus sees their change.
 */
#include "chips_bh1730.h"

#include <array>
#include <mutex>

#include "mcu_i2c.h"

namespace {

constexpr uint16_t address = 0x52;
constexpr uint8_t control_power = 0x01;
constexpr uint8_t control_adc_en = 0x02;
constexpr uint8_t control_adc_valid = 0x10;

struct Sensor {
    std::mutex mutex;
    std::array<uint8_t, 0x18> regs{};
    unsigned bus = 0;
    bool answering = true;
    bool command_seen = false;
    uint8_t pointer = 0;
    uint16_t data0 = 0, data1 = 0;
};

Sensor& chip() {
    // Allocated once and not freed, so a bus callback that runs late in process exit still finds a
    // live mutex.
    static auto* state = new Sensor;
    return *state;
}

void defaults(Sensor& s) {
    s.regs.fill(0);
    s.regs[0x01] = 0xDA; // TIMING
    s.regs[0x03] = 0xFF; // thresholds
    s.regs[0x04] = 0xFF;
    s.regs[0x05] = 0xFF;
    s.regs[0x06] = 0xFF;
    s.regs[0x12] = 0x71; // part id
}

uint8_t read_register(Sensor& s, uint8_t reg) {
    if(reg >= s.regs.size())
        return 0;
    // Both bits are needed: with CONTROL at 0x03 it reads back as 0x13 and the channels show their
    // values, while 0x01 reads back unchanged and the channels read 0.
    const bool measuring =
        (s.regs[0] & (control_power | control_adc_en)) == (control_power | control_adc_en);
    switch(reg) {
        case 0x00:
            return static_cast<uint8_t>(s.regs[0] | (measuring ? control_adc_valid : 0));
        case 0x14:
            return measuring ? static_cast<uint8_t>(s.data0 & 0xFF) : 0;
        case 0x15:
            return measuring ? static_cast<uint8_t>(s.data0 >> 8) : 0;
        case 0x16:
            return measuring ? static_cast<uint8_t>(s.data1 & 0xFF) : 0;
        case 0x17:
            return measuring ? static_cast<uint8_t>(s.data1 >> 8) : 0;
        default:
            return s.regs[reg];
    }
}

bool on_start(void*, bool read) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A read start keeps the pointer, which lets a command write followed by a read fetch the
    // chosen register.
    if(!read)
        s.command_seen = false;
    return s.answering;
}

bool on_write(void*, uint8_t byte) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    if(!s.command_seen) {
        // Only register commands (0x80 | register) are acknowledged; the
        // special commands (bits 6..5 set) act on the interrupt and are
        // taken without effect here.
        if(!(byte & 0x80))
            return false;
        s.command_seen = true;
        s.pointer = byte & 0x1F;
        return true;
    }
    // Writes from 0x12 up are acknowledged but dropped, which protects the part id; the pointer
    // still advances.
    if(s.pointer < s.regs.size() && s.pointer < 0x12)
        s.regs[s.pointer] = byte;
    s.pointer++;
    return true;
}

uint8_t on_read(void*) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    return read_register(s, s.pointer++);
}

const McuI2cDeviceOps ops = {on_start, on_write, on_read, nullptr};

struct Init {
    Init() {
        defaults(chip());
    }
} init;

} // namespace

void chips_bh1730_attach(unsigned i2c_bus) {
    {
        // The lock ends before the bus call because the callbacks take the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> guard(chip().mutex);
        chip().bus = i2c_bus;
    }
    mcu_i2c_attach(i2c_bus, address, &ops, nullptr);
}

void chips_bh1730_reset_state(void) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    defaults(s);
    s.answering = true;
    s.command_seen = false;
    s.data0 = 0;
    s.data1 = 0;
}

void chips_bh1730_set_channels(uint16_t data0, uint16_t data1) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.data0 = data0;
    s.data1 = data1;
}

void chips_bh1730_set_answering(bool answering) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.answering = answering;
}

uint8_t chips_bh1730_register(uint8_t reg) {
    Sensor& s = chip();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The stored byte only: the valid bit and channel bytes that read_register works out are not
    // in it.
    return reg < s.regs.size() ? s.regs[reg] : 0;
}
