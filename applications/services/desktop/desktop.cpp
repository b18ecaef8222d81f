/**
 * @file desktop.cpp
 * The desktop's public calls.
 */
#include "desktop_i.h"

#include "core/check.h"

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    mivo_check(desktop != nullptr);
    mivo_check(name != nullptr);
    return desktop_queue_request(desktop, name, args);
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    mivo_check(desktop != nullptr);
    // An atomic store with release order, so a thread that reads the flag with acquire order also
    // sees what was written before it.
    __atomic_store_n(&desktop->pin_current_app, pin, __ATOMIC_RELEASE);
}
