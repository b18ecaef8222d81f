// The storage test's own card replaces the HAL's SD driver, and the HAL's
// start-up file would bring that driver back (the power service, reached
// through the display command, calls its shutdown). Nothing here powers off.
#include "core/check.h"
#include "mivo_hal.h"

extern "C" void mivo_hal_deinit_early(void) {
    mivo_crash("no power-off in this test");
}
