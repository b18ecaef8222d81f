// Starts the wire in the firmware process when the launcher names the
// co-processor program's socket (ORLUME_COPROCESSOR_SOCKET). The lines are
// attached with the board's chips at the start of main(), after the chip
// model's own start-up (so nothing it registers is reset behind it) and
// before any firmware code runs: a pulse on a line then waits for the
// connection instead of being lost. The connection itself is made once the
// HAL has brought up the debug port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host_wire.h"
#include "mcu_board.h"
#include "mcu_bus.h"
#include "mcu_uart.h"

namespace {

constexpr unsigned link_port = 0;  // USART1
constexpr unsigned debug_port = 5; // USART6

// The HAL writes the enable bits under the bus lock.
bool either_port_enabled() {
    mcu_bus_lock();
    const bool enabled = mcu_uart(debug_port)->enabled || mcu_uart(link_port)->enabled;
    mcu_bus_unlock();
    return enabled;
}

__attribute__((constructor)) void host_wire_startup() {
    const char* path = std::getenv(HOST_WIRE_SOCKET_ENV);
    if(path == nullptr || *path == '\0')
        return;
    mcu_board_add_attach_hook(host_wire_attach_lines);
    std::thread([] {
        while(!either_port_enabled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if(!host_wire_start())
            std::fprintf(stderr, "wire: cannot reach the co-processor program\n");
    }).detach();
}

} // namespace
