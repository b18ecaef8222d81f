/**
 * @file fatfs.h
 * The board's disk glue: the eMMC (or SD card) block device as FatFs's disk
 * driver, and the volume map (volume 0 = drive 0 partition 1, volume 1 =
 * drive 0 partition 2).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One disk driver: FatFs's disk functions for one kind of drive. */
typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buffer, DWORD sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buffer, DWORD sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE command, void* buffer);
} Diskio_drvTypeDef;

/** Volume to physical drive and partition. */
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;

extern const PARTITION VolToPart[2];

/** The SD/eMMC block device as a disk driver. */
extern const Diskio_drvTypeDef sd_fatfs_driver;

/** Links the block device as the next physical drive and writes its volume
 *  prefix ("0:/") into `path` (at least 4 bytes). False when no drive is
 *  left. */
bool fatfs_init(char* path, uint8_t lun);

/** Unlinks every drive (tests). */
void fatfs_deinit(void);

#ifdef __cplusplus
}
#endif
