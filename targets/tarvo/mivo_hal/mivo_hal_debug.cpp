#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

bool mivo_hal_debug_is_attached(void) {
    // Host: a debugger shows up as the process's tracer. Plain system calls
    // only: this runs in the crash path, where other threads may be frozen
    // inside the C library.
    int fd = open("/proc/self/status", O_RDONLY);
    if(fd < 0)
        return false;
    char text[4096];
    ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if(length <= 0)
        return false;
    text[length] = '\0';
    const char* field = std::strstr(text, "TracerPid:");
    if(field == nullptr)
        return false;
    field += std::strlen("TracerPid:");
    while(*field == ' ' || *field == '\t')
        field++;
    return *field >= '1' && *field <= '9';
}
