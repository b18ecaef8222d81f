/*
 * Simulates a battery charger chip on the I2C bus as a register file plus a scenario that tests
 * set. Bus callbacks move a register pointer and store or fetch bytes, while status and
 * measurement registers are recomputed from the scenario just before they are read. Scenario
 * setters raise latched flags and pulse the interrupt line when a flag's mask bit is clear. A
 * power request written over the bus is only remembered, then carried out at the stop condition.
 * One mutex guards the shared state and is released before calling the pin model, the bus model or
 * the power hook.
 */
#include "chips_bq25798.h"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "mcu_board.h"
#include "mcu_gpio.h"
#include "mcu_i2c.h"

namespace {

constexpr uint16_t address = 0xD6;

struct Charger {
    std::recursive_mutex mutex;
    std::array<uint8_t, 0x49> regs{};
    // Holds bus writes in arrival order, including those the register file refuses; values poked
    // in by tests do not appear here.
    std::vector<ChipsRegisterWrite> writes;
    bool attached = false;
    unsigned bus = 0, irq_port = 0, irq_pin = 0;
    bool answering = true;
    bool read_failure = false;
    // transaction
    bool pointer_set = false;
    uint8_t pointer = 0;
    // Holds -1 when nothing is pending, otherwise the mode 2 or 3 taken from register 0x11 until
    // the stop condition consumes it.
    int pending_power = -1;
    // scenario
    uint16_t bat_mv = 3900;
    int16_t bat_ma = 0;
    bool bat_present = true;
    bool usb_present = false;
    uint16_t usb_mv = 0, usb_ma = 0;
    uint16_t sys_mv = 3900;
    float ts_pct = 50.0f, die_c = 25.0f;
    int charge_state = -1; // -1: follows the scenario
    uint16_t faults = 0;
    ChipsBq25798PowerHook hook = nullptr;
    void* hook_context = nullptr;
};

Charger& chip() {
    // Allocated on first use and never freed, so callbacks that arrive during static destruction
    // still find a live object.
    static auto* state = new Charger;
    return *state;
}

// Stores the high byte at the lower address: 420 is 0x01A4, so 0x01 goes into reg and 0xA4 into
// reg + 1.
void put16(Charger& c, uint8_t reg, uint16_t value) {
    c.regs[reg] = static_cast<uint8_t>(value >> 8);
    c.regs[reg + 1] = static_cast<uint8_t>(value & 0xFF);
}

// Power-on values of the registers the firmware touches.
void defaults(Charger& c) {
    c.regs.fill(0);
    put16(c, 0x01, 420); // charge voltage, 10 mV
    put16(c, 0x03, 200); // charge current, 10 mA
    put16(c, 0x06, 300); // input current, 10 mA
    c.regs[0x0F] = 0xA2; // charge enabled
    c.regs[0x10] = 0x85; // watchdog 40 s
    c.regs[0x12] = 0x00;
    c.regs[0x14] = 0x16; // external current-limit pin used
    c.regs[0x17] = 0xC0;
    c.regs[0x18] = 0x54;
    c.regs[0x2E] = 0x30; // ADC off
    c.regs[0x48] = 0x19; // part number 3, revision 1
}

void pulse_irq(Charger& c) {
    if(!c.attached)
        return;
    // The output is open drain: a short low pulse, the pull-up brings it back.
    mcu_gpio_drive_external(c.irq_port, c.irq_pin, McuGpioDriveLow);
    mcu_gpio_drive_external(c.irq_port, c.irq_pin, McuGpioDriveNone);
}

// Returns whether an unmasked flag was raised; the caller pulses the
// interrupt line once it has let go of the chip (the pin model has a lock
// of its own that bus transfers hold while they call in here).
bool raise_flags(Charger& c, unsigned index, uint8_t bits) {
    // The flag is latched even when masked; the mask only decides about the interrupt. Index 0
    // pairs flag register 0x22 with mask 0x28, index 4 pairs 0x26 with 0x2C.
    c.regs[0x22 + index] |= bits;
    const uint8_t mask = c.regs[0x28 + index];
    return (bits & ~mask) != 0;
}

// Runs a scenario change and pulses the interrupt line when it asks to.
template <typename Change> void scenario(Change change) {
    // The change runs under the lock and returns whether to pulse; the pulse follows after the
    // inner block has released the lock.
    Charger& c = chip();
    bool pulse = false;
    {
        std::lock_guard<std::recursive_mutex> guard(c.mutex);
        pulse = change(c);
    }
    if(pulse)
        pulse_irq(c);
}

uint8_t charge_state(const Charger& c) {
    // A state forced by a test wins over the derived one, even with no supply or battery present.
    if(c.charge_state >= 0)
        return static_cast<uint8_t>(c.charge_state);
    const bool enabled = (c.regs[0x0F] & (1U << 5)) != 0;
    return (c.usb_present && c.bat_present && enabled) ? 3 : 0; // fast charge or not charging
}

void refresh_status(Charger& c) {
    c.regs[0x1B] = static_cast<uint8_t>((c.usb_present ? 0x01 : 0) | (c.usb_present ? 0x08 : 0));
    // With USB present and state 3 this gives 3 << 5 | 1 << 1 | 1 = 0x63.
    c.regs[0x1C] = static_cast<uint8_t>((charge_state(c) << 5) | ((c.usb_present ? 1 : 0) << 1) |
                                        (c.usb_present ? 1 : 0));
    c.regs[0x1D] = c.bat_present ? 0x01 : 0x00;
    c.regs[0x20] = static_cast<uint8_t>(c.faults & 0xFF);
    c.regs[0x21] = static_cast<uint8_t>(c.faults >> 8);
    // The converter runs while the ADC is on.
    if(c.regs[0x2E] & 0x80) {
        put16(c, 0x31, c.usb_present ? c.usb_ma : 0);
        // A negative current is stored as two's complement: -100 mA becomes 0xFF9C.
        put16(c, 0x33, static_cast<uint16_t>(c.bat_ma));
        put16(c, 0x35, c.usb_present ? c.usb_mv : 0);
        put16(c, 0x37, c.usb_present ? c.usb_mv : 0);
        put16(c, 0x3B, c.bat_present ? c.bat_mv : 0);
        put16(c, 0x3D, c.sys_mv);
        // One count is 0.0976563 percent, so 50 percent is stored as 512.
        put16(c, 0x3F, static_cast<uint16_t>(std::lround(c.ts_pct / 0.0976563)));
        // Half-degree steps: 25 degrees is stored as 50, and negative temperatures keep their sign
        // through the int16_t cast.
        put16(c, 0x41, static_cast<uint16_t>(static_cast<int16_t>(std::lround(c.die_c * 2.0f))));
    }
}

void write_register(Charger& c, uint8_t reg, uint8_t value) {
    // Logged before any filtering, so the log shows what the firmware sent, not what the chip
    // kept.
    c.writes.push_back(ChipsRegisterWrite{reg, value});
    if(reg >= c.regs.size())
        return;
    if(reg >= 0x1B && reg <= 0x27)
        return; // status, faults and flags are read only
    if(reg == 0x48)
        return;
    if(reg == 0x09 && (value & (1U << 6))) {
        // Register reset: every register back to its default; the bit clears itself.
        defaults(c);
        refresh_status(c);
        return;
    }
    if(reg == 0x10)
        value = static_cast<uint8_t>(value & ~(1U << 3)); // watchdog reset clears itself
    if(reg == 0x11) {
        // Bits 1 and 2 carry the mode: 0x04 gives 2 and 0x06 gives 3. Modes 0 and 1 request
        // nothing.
        const unsigned mode = (value >> 1) & 0x03;
        if(mode >= 2)
            c.pending_power = static_cast<int>(mode);
        value = static_cast<uint8_t>(value &
                                     ~0x06); // the action is taken, the switch goes back to idle
    }
    c.regs[reg] = value;
}

uint8_t read_register(Charger& c, uint8_t reg) {
    if(reg >= c.regs.size())
        return 0;
    // Refreshing first makes the byte reflect the current scenario; flags are untouched by it and
    // are cleared only after their value has been taken.
    refresh_status(c);
    const uint8_t value = c.regs[reg];
    if(reg >= 0x22 && reg <= 0x27)
        c.regs[reg] = 0; // flags clear on read
    return value;
}

bool on_start(void*, bool read) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    if(!c.answering || (read && c.read_failure))
        return false;
    // Only a write start expects a new register address. A read start keeps the pointer, so
    // writing an address and then reading begins at that address.
    if(!read)
        c.pointer_set = false;
    return true;
}

bool on_write(void*, uint8_t byte) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    if(!c.pointer_set) {
        c.pointer = byte;
        c.pointer_set = true;
        return true;
    }
    write_register(c, c.pointer, byte);
    // The pointer advances even after a refused write, so a burst stays aligned with its
    // registers; being eight bits wide, it wraps from 0xFF to 0.
    c.pointer++;
    return true;
}

uint8_t on_read(void*) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    return read_register(c, c.pointer++);
}

void on_stop(void*) {
    ChipsBq25798PowerHook hook = nullptr;
    void* context = nullptr;
    int mode = -1;
    {
        Charger& c = chip();
        std::lock_guard<std::recursive_mutex> guard(c.mutex);
        // The request is taken and cleared in one locked step, so it acts once. The hook or reset
        // then runs without the lock.
        mode = c.pending_power;
        c.pending_power = -1;
        hook = c.hook;
        context = c.hook_context;
    }
    if(mode < 0)
        return;
    if(hook != nullptr) {
        hook(static_cast<unsigned>(mode), context);
    } else {
        // The board loses its supply: ship mode until a plug-in, or a cycle.
        mcu_reset(mode == 2 ? McuResetReasonPowerOff : McuResetReasonPowerCycle);
    }
}

const McuI2cDeviceOps ops = {on_start, on_write, on_read, on_stop};

struct Init {
    Init() {
        defaults(chip());
    }
} init;

} // namespace

void chips_bq25798_attach(unsigned i2c_bus, unsigned irq_port, unsigned irq_pin) {
    Charger& c = chip();
    {
        std::lock_guard<std::recursive_mutex> guard(c.mutex);
        c.bus = i2c_bus;
        c.irq_port = irq_port;
        c.irq_pin = irq_pin;
        c.attached = true;
    }
    mcu_i2c_attach(i2c_bus, address, &ops, nullptr);
}

// Restores registers, scenario, log and hook, but keeps the bus and interrupt wiring, so no new
// attach is needed.
void chips_bq25798_reset_state(void) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    defaults(c);
    c.writes.clear();
    c.answering = true;
    c.read_failure = false;
    c.pointer_set = false;
    c.pending_power = -1;
    c.bat_mv = 3900;
    c.bat_ma = 0;
    c.bat_present = true;
    c.usb_present = false;
    c.usb_mv = 0;
    c.usb_ma = 0;
    c.sys_mv = 3900;
    c.ts_pct = 50.0f;
    c.die_c = 25.0f;
    c.charge_state = -1;
    c.faults = 0;
    c.hook = nullptr;
    c.hook_context = nullptr;
}

void chips_bq25798_set_battery(uint16_t millivolts, int16_t milliamps, bool present) {
    scenario([&](Charger& c) {
        const bool changed = c.bat_present != present;
        c.bat_mv = millivolts;
        c.bat_ma = milliamps;
        c.bat_present = present;
        // Only a change of presence raises the flag; new voltage or current values alone stay
        // silent.
        return changed && raise_flags(c, 1, 1U << 1);
    });
}

void chips_bq25798_set_usb(bool present, uint16_t millivolts, uint16_t milliamps) {
    scenario([&](Charger& c) {
        const bool changed = c.usb_present != present;
        // Must be sampled before the scenario changes, since the derived state depends on USB
        // presence.
        const uint8_t before = charge_state(c);
        c.usb_present = present;
        c.usb_mv = millivolts;
        c.usb_ma = milliamps;
        if(!changed)
            return false;
        bool pulse = raise_flags(c, 1, 1U << 4); // VBUS status changed
        if(charge_state(c) != before)
            pulse = raise_flags(c, 1, 1U << 7) || pulse;
        // The call stands left of the || so that its flags are latched even when a pulse is
        // already due.
        return raise_flags(c, 0, 0x01 | 0x08) || pulse; // VBUS present and power good
    });
}

void chips_bq25798_set_system_voltage(uint16_t millivolts) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.sys_mv = millivolts;
}

void chips_bq25798_set_temperature(float thermistor_percent, float die_celsius) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.ts_pct = thermistor_percent;
    c.die_c = die_celsius;
}

void chips_bq25798_set_charge_state(uint8_t state) {
    scenario([&](Charger& c) {
        const uint8_t before = charge_state(c);
        c.charge_state = state & 0x07;
        return charge_state(c) != before && raise_flags(c, 1, 1U << 7);
    });
}

void chips_bq25798_set_faults(uint16_t faults) {
    scenario([&](Charger& c) {
        // Fault flags (0x26, 0x27) with their masks (0x2C, 0x2D).
        const uint16_t raised = static_cast<uint16_t>(faults & ~c.faults);
        c.faults = faults;
        bool pulse = false;
        if(raised & 0xFF)
            pulse = raise_flags(c, 4, static_cast<uint8_t>(raised & 0xFF)) || pulse;
        if(raised >> 8)
            pulse = raise_flags(c, 5, static_cast<uint8_t>(raised >> 8)) || pulse;
        return pulse;
    });
}

void chips_bq25798_set_answering(bool answering) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.answering = answering;
}

// Looks at a register without the side effect of a bus read: flags stay set and the pointer does
// not move.
uint8_t chips_bq25798_register(uint8_t reg) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    if(reg >= c.regs.size())
        return 0;
    refresh_status(c);
    return c.regs[reg];
}

size_t chips_bq25798_writes(ChipsRegisterWrite* writes, size_t max) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    for(size_t i = 0; i < max && i < c.writes.size(); i++)
        writes[i] = c.writes[i];
    // Returns the full log length, which may exceed max; at most max entries are copied.
    return c.writes.size();
}

void chips_bq25798_writes_clear(void) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.writes.clear();
}

void chips_bq25798_set_power_hook(ChipsBq25798PowerHook hook, void* context) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.hook = hook;
    c.hook_context = context;
}

void chips_bq25798_set_read_failure(bool failing) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.read_failure = failing;
}

// Bypasses the write rules, log and interrupt, so even flags can be preset. Status registers are
// recomputed at the next read and lose a value set here.
void chips_bq25798_set_register(uint8_t reg, uint8_t value) {
    Charger& c = chip();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    if(reg < c.regs.size())
        c.regs[reg] = value;
}
