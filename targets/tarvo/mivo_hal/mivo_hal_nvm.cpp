/*
 * Keeps flags and the boot mode in backup SRAM and applies the debug flag at early start. The
 * early init must run before the other calls, because it turns on the clocks and write access and
 * replaces a record it does not recognise. Every later call works on the SRAM itself, with no
 * cached copy.
 */
#include "mivo_hal_nvm.h"

#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "mcu_backup.h"
#include "mcu_core.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_debug.h"

// 8 bytes of header, 4 of flags, 1 of boot mode, 3 reserved and two words of 4.
static_assert(sizeof(NvmData) == 24, "the NVM record is a storage format");

namespace {

// Flags and boot mode are single words that any thread (and the board's
// control port) may change, so each access is one atomic load or update.
volatile NvmData* record() {
    return reinterpret_cast<volatile NvmData*>(mcu_backup_sram());
}

} // namespace

void mivo_hal_nvm_init_early(void) {
    mivo_hal_bus_enable(MivoHalBusPWR);
    mivo_hal_bus_enable(MivoHalBusBKPSRAM);
    // Backup SRAM ignores writes without this, so it must come before the reset below.
    mcu_pwr()->backup_write_access = true;
    volatile NvmData* nvm = record();
    // A different version is not converted: the flags and boot mode are lost with the rest.
    if(nvm->header.magic != MIVO_HAL_NVM_MAGIC || nvm->header.version != MIVO_HAL_NVM_VERSION) {
        mivo_hal_nvm_reset();
    }
    if(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug)) {
        mivo_hal_debug_enable();
        mivo_log_set_level(MivoLogLevelDebug);
    } else {
        mivo_hal_debug_disable();
        mivo_log_set_level(MivoLogLevelDefault);
    }
}

void mivo_hal_nvm_init(void) {
    MIVO_LOG_I("MivoHalNvm", "Init OK");
}

void mivo_hal_nvm_reset(void) {
    volatile uint8_t* bytes = mcu_backup_sram();
    for(size_t i = 0; i < sizeof(NvmData); i++)
        bytes[i] = 0;
    volatile NvmData* nvm = record();
    // A reset cut short leaves the magic or version wrong, so the next early init starts it again.
    nvm->header.magic = MIVO_HAL_NVM_MAGIC;
    nvm->header.version = MIVO_HAL_NVM_VERSION;
}

bool mivo_hal_nvm_is_flag_set(MivoHalNvmFlag flag) {
    mivo_check(flag < MivoHalNvmFlagCount);
    return (__atomic_load_n(&record()->flags, __ATOMIC_RELAXED) & (1U << flag)) != 0;
}

void mivo_hal_nvm_set_flag(MivoHalNvmFlag flag) {
    mivo_check(flag < MivoHalNvmFlagCount);
    __atomic_fetch_or(&record()->flags, 1U << flag, __ATOMIC_RELAXED);
    // Reads the flag back, so a write that did not take halts here.
    mivo_check(mivo_hal_nvm_is_flag_set(flag));
}

void mivo_hal_nvm_reset_flag(MivoHalNvmFlag flag) {
    mivo_check(flag < MivoHalNvmFlagCount);
    __atomic_fetch_and(&record()->flags, ~(1U << flag), __ATOMIC_RELAXED);
    mivo_check(!mivo_hal_nvm_is_flag_set(flag));
}

MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void) {
    return static_cast<MivoHalNvmBootMode>(__atomic_load_n(&record()->boot_mode, __ATOMIC_RELAXED));
}

void mivo_hal_nvm_set_boot_mode(MivoHalNvmBootMode mode) {
    __atomic_store_n(&record()->boot_mode, static_cast<uint8_t>(mode), __ATOMIC_RELAXED);
}
