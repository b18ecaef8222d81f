/**
 * @file mivo_hal_nvm.h
 * The persistent NVM record at the start of the backup SRAM: debug flags
 * and the boot mode. Its layout is shared with every firmware that boots
 * on the device.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_NVM_MAGIC 0xB00B0005U
#define MIVO_HAL_NVM_VERSION 1U

typedef enum {
    MivoHalNvmFlagDebug = 0,
    MivoHalNvmFlagDetailedFilename = 1,
    MivoHalNvmFlagStorageFormatInternal = 2,
    MivoHalNvmFlagCount = 3,
} MivoHalNvmFlag;

typedef enum {
    MivoHalNvmBootModeNormal = 0,
    MivoHalNvmBootModeUpdate = 1,
} MivoHalNvmBootMode;

typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

/** 24 bytes, little-endian. */
typedef struct {
    NvmHeader header;
    uint32_t flags;
    uint8_t boot_mode;
    uint8_t reserved[3];
    uint32_t fault_data;
    uint32_t switch_pos;
} NvmData;

void mivo_hal_nvm_init_early(void);
void mivo_hal_nvm_init(void);
/** The whole record to zero, then magic and version. */
void mivo_hal_nvm_reset(void);

bool mivo_hal_nvm_is_flag_set(MivoHalNvmFlag flag);
void mivo_hal_nvm_set_flag(MivoHalNvmFlag flag);
void mivo_hal_nvm_reset_flag(MivoHalNvmFlag flag);

MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void);
void mivo_hal_nvm_set_boot_mode(MivoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
