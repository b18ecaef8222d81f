/*
 * Lets callers hold the shared mcu lock; each lock needs its unlock.
 */
#include "mcu_bus.h"

#include "mcu_lock.h"

void mcu_bus_lock(void) {
    mcu::lock().lock();
}

void mcu_bus_unlock(void) {
    mcu::lock().unlock();
}
