/**
 * @file crypto_backup.h
 * Backup of the co-processor's user-data area (20480 bytes) to
 * "/bkp/crypto_backup.bin" and back, over intercom channel 6, and the
 * shell command "crypto_backup".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "toolbox/pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_USER_DATA_SIZE 20480
#define CRYPTO_BACKUP_BLOCK_SIZE 512
#define CRYPTO_BACKUP_FRAME_SIZE 524
#define CRYPTO_BACKUP_FILE_PATH "/bkp/crypto_backup.bin"

typedef enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF,
} CryptoBackupCmd;

/** The frame on channel 6 both ways, little-endian. */
typedef struct {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    uint8_t data[CRYPTO_BACKUP_BLOCK_SIZE];
} CryptoBackupEvent;

/** Reads the co-processor's user-data area; `size` must be 20480. */
bool crypto_backup_client_read_917_user_data(uint8_t* buffer, size_t size);
/** Wipes and rewrites the user-data area; `size` must be 20480. */
bool crypto_backup_client_write_917_user_data(const uint8_t* buffer, size_t size);
/** Creates the backup file (never over an existing one). */
bool crypto_backup_client_file_write(const uint8_t* buffer, size_t size);
bool crypto_backup_client_file_read(uint8_t* buffer, size_t size);
/** A missing file counts as deleted. */
bool crypto_backup_client_file_delete(void);

/** crypto_backup <create|remove|restore|verify> [Yes] */
void crypto_backup_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}
#endif
