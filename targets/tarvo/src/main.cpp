// Reset entry of the firmware.
#include "core/check.h"
#include "core/init.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "mivo_hal.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_power.h"
#include "mivo_hal_serial.h"
#include "norvane.h"
#include "update_on_boot.h"

#if ORLUME_HOST
#include "mivo_hal_host.h"
#endif

int32_t init_task(void* context) {
    (void)context;
    mivo_hal_init();
    mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 230400);
    norvane_init();
    mivo_background();
    return 0;
}

int main(void) {
#if ORLUME_HOST
    // The board's chips around the simulated MCU, before the HAL talks to them.
    mivo_hal_host_board_attach();
#endif
    mivo_init();
    mivo_hal_init_early();

    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, init_task, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);

    if(mivo_hal_nvm_get_boot_mode() == MivoHalNvmBootModeUpdate) {
        // The scheduler is not running: this spins.
        mivo_delay_ms(200);
        // Cleared first, so a failed update ends in a normal boot.
        mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeNormal);
        // Returns only when the update could not be started.
        platform_boot_to_update();
        mivo_hal_power_reset();
    }

    mivo_thread_start(init);
    mivo_run();
    mivo_crash("Kernel is Dead");
}
