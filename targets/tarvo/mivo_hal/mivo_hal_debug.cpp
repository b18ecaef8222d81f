#include <atomic>
#include <cstdio>
#include <cstring>

#include "mivo_hal_debug.h"

namespace {
std::atomic<bool> debug_enabled{false};
}

void mivo_hal_debug_enable(void) {
    debug_enabled.store(true);
}

void mivo_hal_debug_disable(void) {
    debug_enabled.store(false);
}

bool mivo_hal_debug_is_enabled(void) {
    return debug_enabled.load();
}

bool mivo_hal_debug_is_attached(void) {
    // Host: a debugger shows up as the process's tracer.
    FILE* status = std::fopen("/proc/self/status", "r");
    if(status == nullptr) return false;
    char line[128];
    bool attached = false;
    while(std::fgets(line, sizeof(line), status) != nullptr) {
        if(std::strncmp(line, "TracerPid:", 10) == 0) {
            int pid = 0;
            attached = std::sscanf(line + 10, "%d", &pid) == 1 && pid != 0;
            break;
        }
    }
    std::fclose(status);
    return attached;
}
