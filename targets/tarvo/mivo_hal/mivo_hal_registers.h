// Scope of an access to the registers of a peripheral model, whose own
// threads (DMA, clocks, peers) read and write them too. Taken inside a
// critical section, never around one, and never held while waiting.
#pragma once

#include "mcu_bus.h"

namespace mivo_hal {

class Registers {
  public:
    Registers() {
        mcu_bus_lock();
    }
    ~Registers() {
        mcu_bus_unlock();
    }
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;
};

// One read of register state, as a single bus access.
template <typename Read> auto read_registers(Read read) {
    Registers registers;
    return read();
}

} // namespace mivo_hal
