/*
 * Programs memory protection regions as a base, a limit and access flags. The read-only and
 * no-access calls share one routine, which switches the unit off, rewrites one region and switches
 * it on again, so protecting a region also leaves the unit enabled.
 */
#include "mivo_hal_mpu.h"

#include "core/check.h"
#include "core/log.h"
#include "mcu_core.h"

namespace {

void protect(MivoHalMpuRegion region, uint32_t address, uint32_t size, bool no_access) {
    mivo_check(address % 32 == 0 && size != 0 && size % 32 == 0);
    mivo_check(region < MCU_MPU_REGIONS);
    McuMpu* mpu = mcu_mpu();
    mpu->enabled = false;
    McuMpuRegion& r = mpu->regions[region];
    r.base = address;
    // The limit names the last 32-byte block: base 0x20000000 with size 64 gives 0x20000020.
    r.limit = (address + size - 1U) & ~31U;
    r.enabled = true;
    r.attribute = 0;
    r.read_only = true;
    r.privileged_only = no_access;
    r.execute_never = no_access;
    mpu->reprogram_count++;
    mpu->enabled = true;
}

} // namespace

void mivo_hal_mpu_init(void) {
    McuMpu* mpu = mcu_mpu();
    mpu->attributes[0] = 0x00; // device, nGnRnE
    mpu->attributes[1] = 0x04; // device, nGnRE
    mivo_hal_mpu_protect_no_access(MivoHalMpuRegionNull, 0x00000000U, 0x00100000U);
    MIVO_LOG_I("MPU", "Initialization successful");
}

void mivo_hal_mpu_enable(void) {
    // Lets privileged code use the default memory map outside the regions, where it would
    // otherwise fault.
    mcu_mpu()->privileged_default = true;
    mcu_mpu()->enabled = true;
}

void mivo_hal_mpu_disable(void) {
    mcu_mpu()->enabled = false;
}

void mivo_hal_mpu_protect_read_only(MivoHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, false);
}

void mivo_hal_mpu_protect_no_access(MivoHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, true);
}

void mivo_hal_mpu_set_stack_protection(uint32_t* stack_base) {
    // The device's addresses are 32 bits; the host keeps the low word.
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack_base));
    // Rounds up to stay inside the stack: a base of 0x20000104 puts the guard at 0x20000120.
    mivo_hal_mpu_protect_read_only(MivoHalMpuRegionStack, (base + 31U) & ~31U, 32);
}
