#include <unistd.h>

#include <cstring>

#include "core/check.h"

// Placeholder until the full report lands.
extern "C" void __mivo_crash_implementation(const char* message) {
    const char* text = message == nullptr                 ? "Fatal Error"
                       : message == MIVO_CRASH_MESSAGE_ASSERT ? "mivo_assert failed"
                       : message == MIVO_CRASH_MESSAGE_CHECK  ? "mivo_check failed"
                                                              : message;
    (void)!write(2, "[CRASH] ", 8);
    (void)!write(2, text, std::strlen(text));
    (void)!write(2, "\n", 1);
    _exit(MIVO_HOST_HALT_EXIT_CODE);
}
