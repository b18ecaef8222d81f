/**
 * @file mivo_hal_mpu.h
 * Memory protection: the null-pointer region and the 32-byte stack guard
 * that follows the running task.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalMpuRegionNull = 0,
    MivoHalMpuRegionStack = 1,
} MivoHalMpuRegion;

void mivo_hal_mpu_init(void);
void mivo_hal_mpu_enable(void);
void mivo_hal_mpu_disable(void);

/** Address a multiple of 32, size a non-zero multiple of 32; halts
 *  otherwise. */
void mivo_hal_mpu_protect_read_only(MivoHalMpuRegion region, uint32_t address, uint32_t size);
void mivo_hal_mpu_protect_no_access(MivoHalMpuRegion region, uint32_t address, uint32_t size);

/** Makes the 32 bytes from the stack base rounded up to 32 read-only. */
void mivo_hal_mpu_set_stack_protection(uint32_t* stack_base);

#ifdef __cplusplus
}
#endif
