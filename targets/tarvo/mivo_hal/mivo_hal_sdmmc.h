/**
 * @file mivo_hal_sdmmc.h
 * The eMMC (or SD card) block device on SDMMC1.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalSdVersion1x = 0,
    MivoHalSdVersion2x = 1,
} MivoHalSdVersion;

typedef enum {
    MivoHalSdTypeSC = 0,
    MivoHalSdTypeHCXC = 1,
    MivoHalSdTypeMMCLowCapacity = 2,
    MivoHalSdTypeMMCHighCapacity = 3,
} MivoHalSdType;

typedef enum {
    MivoHalSdSpeedNormal = 0,
    MivoHalSdSpeedHigh = 1,
    MivoHalSdSpeedUltraHigh = 2,
} MivoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size; /**< always 512 */
    MivoHalSdVersion version;
    MivoHalSdType type;
    MivoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} MivoHalSdInfo;

/** Prepares the controller (DMA events with the kernel, else polling); the card is not alive. */
void mivo_hal_sdmmc_init(bool use_kernel);
/** Brings the card up: eMMC first, then SD. */
bool mivo_hal_sdmmc_init_card(void);
bool mivo_hal_sdmmc_read_blocks(uint32_t* buffer, uint32_t block, uint32_t count, uint32_t timeout_ms);
bool mivo_hal_sdmmc_write_blocks(const uint32_t* buffer, uint32_t block, uint32_t count, uint32_t timeout_ms);
void mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info);
/** False until a bring-up succeeded and again after any failed transfer. */
bool mivo_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
