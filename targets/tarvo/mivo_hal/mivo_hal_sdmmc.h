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

/** Errors of the controller and the card, as a bit set. */
typedef enum {
    MivoHalSdErrorNone = 0,
    MivoHalSdErrorDataCrcFail = 0x2,
    MivoHalSdErrorDataTimeout = 0x8,
    MivoHalSdErrorTxUnderrun = 0x10,
    MivoHalSdErrorRxOverrun = 0x20,
    MivoHalSdErrorAddrMisaligned = 0x40,
    MivoHalSdErrorBlockLenErr = 0x80,
    MivoHalSdErrorEraseSeqErr = 0x100,
    MivoHalSdErrorBadEraseParam = 0x200,
    MivoHalSdErrorWriteProtViolation = 0x400,
    MivoHalSdErrorLockUnlockFailed = 0x800,
    MivoHalSdErrorComCrcFailed = 0x1000,
    MivoHalSdErrorIllegalCmd = 0x2000,
    MivoHalSdErrorCardEccFailed = 0x4000,
    MivoHalSdErrorCcErr = 0x8000,
    MivoHalSdErrorGeneralUnknownErr = 0x10000,
    MivoHalSdErrorStreamReadUnderrun = 0x20000,
    MivoHalSdErrorStreamWriteOverrun = 0x40000,
    MivoHalSdErrorCidCsdOverwrite = 0x80000,
    MivoHalSdErrorWpEraseSkip = 0x100000,
    MivoHalSdErrorCardEccDisabled = 0x200000,
    MivoHalSdErrorEraseReset = 0x400000,
    MivoHalSdErrorAkeSeqErr = 0x800000,
    MivoHalSdErrorInvalidVoltRange = 0x1000000,
    MivoHalSdErrorAddrOutOfRange = 0x2000000,
    MivoHalSdErrorRequestNotApplicable = 0x4000000,
    MivoHalSdErrorParam = 0x8000000,
    MivoHalSdErrorUnsupportedFeature = 0x10000000,
    MivoHalSdErrorBusy = 0x20000000, /**< card not ready */
    MivoHalSdErrorDma = 0x40000000,
    MivoHalSdErrorTimeout = 0x80000000,
} MivoHalSdError;

/** The card state in its status word. */
typedef enum {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

/** Prepares the controller (DMA events with the kernel, else polling); the card is not alive. */
void mivo_hal_sdmmc_init(bool use_kernel);
/** Brings the card up: eMMC first, then SD. */
bool mivo_hal_sdmmc_init_card(void);
bool mivo_hal_sdmmc_read_blocks(uint32_t* buffer, uint32_t block, uint32_t count,
                                uint32_t timeout_ms);
bool mivo_hal_sdmmc_write_blocks(const uint32_t* buffer, uint32_t block, uint32_t count,
                                 uint32_t timeout_ms);
void mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info);
/** False until a bring-up succeeded and again after any failed transfer. */
bool mivo_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
