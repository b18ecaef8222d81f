// Starts the wire in the firmware process when the launcher names the
// co-processor program's socket (ORLUME_COPROCESSOR_SOCKET). It connects
// once the HAL has brought up the link UART, long after the chip model's
// own start-up, so nothing it registers is reset behind it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host_wire.h"
#include "mcu_uart.h"

namespace {

__attribute__((constructor)) void host_wire_startup() {
    const char* path = std::getenv(HOST_WIRE_SOCKET_ENV);
    if(path == nullptr || *path == '\0') return;
    std::thread([] {
        while(!mcu_uart(0)->enabled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if(!host_wire_start()) std::fprintf(stderr, "wire: cannot reach the co-processor program\n");
    }).detach();
}

} // namespace
