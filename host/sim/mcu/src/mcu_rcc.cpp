/*
 * Holds the bus registers and clock settings, handed out as pointers for direct access, and puts
 * them back to their reset values.
 */
#include "mcu_rcc.h"

#include "mcu_lock.h"

namespace {

McuBusRegisters bus_registers[McuBusGroupCount];

constexpr McuClocks reset_clocks() {
    McuClocks clocks{};
    clocks.sysclk_source = McuClockSourceMsis;
    clocks.ahb_divider = 1;
    clocks.apb1_divider = 1;
    clocks.apb2_divider = 1;
    clocks.apb3_divider = 1;
    return clocks;
}

// Initialised at compile time, so it is valid before any dynamic initialiser runs.
constinit McuClocks clock_state = reset_clocks();

} // namespace

// An out-of-range group gives null.
McuBusRegisters* mcu_rcc_bus(McuBusGroup group) {
    return group < McuBusGroupCount ? &bus_registers[group] : nullptr;
}

McuClocks* mcu_rcc_clocks(void) {
    return &clock_state;
}

void mcu_rcc_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    for(auto& group : bus_registers)
        group = {};
    clock_state = reset_clocks();
}
