/**
 * @file ff.h
 * FatFs's file-system interface, as the storage medium and update-on-boot
 * call it, served from host folders.
 *
 * Drive "0:" and "1:" are the two partitions of physical drive 0. Each volume
 * is a folder, vol0 or vol1, under the eMMC folder of the board; a small
 * record beside it (vol0.txt) holds the volume's size in sectors, its
 * filesystem type and label, and the injectable "no filesystem" state. The
 * partition table (drive.txt) holds the sizes f_fdisk wrote.
 *
 * FatFs behaviour kept here: case-insensitive names that keep their case
 * (compared after ff_wtoupper, character by character), FatFs's name rules, no "." or ".." entries
 * (and "." or ".." in a path is an invalid name), seek clipping and extension, FR_INVALID_NAME for
 * a stat of the root, f_mkfs choosing the type by size. Nothing outside a volume's folder is ever
 * touched: symbolic links are refused.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef QWORD FSIZE_t;
typedef char TCHAR;

#define FF_VOLUMES 2
#define FF_MAX_LFN 255
#define FF_MAX_SS 512

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
} FRESULT;

/* Open modes */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

/* Filesystem types */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* f_mkfs options */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

/* Attributes */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

typedef struct {
    BYTE fs_type; /**< 0: not mounted */
    BYTE pdrv;
    BYTE vol;
    WORD id;        /**< changes at every mount; stale objects are refused */
    WORD csize;     /**< sectors per cluster */
    DWORD n_fatent; /**< clusters + 2 */
    DWORD free_clst;
    QWORD sectors; /**< volume size */
} FATFS;

typedef struct {
    FATFS* fs;
    WORD id;
    BYTE attr;
    FSIZE_t objsize;
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag; /**< FA_READ, FA_WRITE of the open */
    BYTE err;
    FSIZE_t fptr;
    int host_fd; /**< host stand-in: the open file */
} FIL;

typedef struct {
    FFOBJID obj;
    void* host_entries; /**< host stand-in: the listing taken at open */
    size_t host_index;
    char host_path[512];
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR fname[FF_MAX_LFN + 1];
} FILINFO;

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
/** fno NULL rewinds; at the end fno->fname[0] is 0. */
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_mkdir(const TCHAR* path);
/** opt 1 mounts now; fs NULL unmounts. */
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
/** szt: up to four partition sizes; values above 100 are sectors, others percent. */
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work);

/** The up-case conversion names are compared with: the simple upper-case
 *  mapping of the Unicode Character Database for the Basic Multilingual
 *  Plane; other characters stay as they are. */
DWORD ff_wtoupper(DWORD uni);

#define f_unmount(path) f_mount(0, path, 0)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_rewinddir(dp) f_readdir((dp), 0)

#ifdef __cplusplus
}
#endif
