#include "mivo_hal_os.h"

#include "core/kernel.h"
#include "core/log.h"

void mivo_hal_os_init(void) {
    MIVO_LOG_I("MivoHalOs", "Init OK");
}

void mivo_hal_os_tick(void) {
    // The host kernel derives its tick from its own clock, so there is no
    // tick handler to run; before the scheduler this does nothing either way.
    if(!mivo_kernel_is_running())
        return;
}
