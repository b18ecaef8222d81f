/**
 * @file storage.h
 * The storage client API: every file operation of the running system goes
 * through the "storage" record to the StorageSrv thread, one request at a
 * time. Paths begin with "/ext" or "/bkp"; "/data" and "/assets" stand for
 * the calling thread's application folders under /ext.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "storage/filesystem_api_defines.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

typedef struct Storage Storage;
typedef struct File File;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size;
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

const char* sd_api_get_fs_type_text(SDFsType fs_type);

/* Handles */
File* storage_file_alloc(Storage* storage);
/** Closes the handle when it is open, then frees it. */
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
const char* storage_error_get_desc(FS_Error error_id);
MivoPubSub* storage_get_pubsub(Storage* storage);

/* Files: readers share a path; an open that may change the file needs it
 * open nowhere, and while such a handle holds it no other open goes ahead.
 * storage_file_open waits while another handle holds the path against it. */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
/** As storage_file_open without the wait: a held path gives false with
 *  FSE_ALREADY_OPEN, for a thread that may hold the path itself. */
bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode);
bool storage_file_close(File* file);
/** Any size, in requests of at most 0xFFFF bytes; a short count at the end. */
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
/** From the start, or forward from the current position. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
/** Cuts the file at the current position. */
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

/* Directories */
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
/** Next entry; false with FSE_NOT_EXIST at the end. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_exists(Storage* storage, const char* path);

/* Paths */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
/** The second path is the first or lies inside it (check_subdir), or both
 *  name the same entry. */
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2,
                                      bool check_subdir);
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);

/** True also when the path did not exist. */
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/** True also when the folder exists. */
bool storage_simply_mkdir(Storage* storage, const char* path);

/** First free name folder/base[N]extension; the result is base or baseN. */
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MivoString* nextfilename,
                               uint8_t max_len);

/* Whole-file replacement, for settings that must survive a reset at any
 * moment: the old content or the new one, never a cut or empty file. */

/** Writes the data to path + ".new", syncs and closes it, removes the old
 *  file and gives the new one its name. False when any step failed: before
 *  the replacement was whole the old file stays as it was, after it the
 *  replacement stays for storage_file_replace_recover. */
bool storage_file_replace(Storage* storage, const char* path, const void* data, size_t size);

/** True when the content of a file is usable to its reader. */
typedef bool (*StorageFileCheck)(const uint8_t* data, size_t size, void* context);

/** For a reader that found path missing, empty or unusable: when a
 *  replacement cut short by a reset lies in path + ".new" (at most max_size
 *  bytes) and check accepts it, it takes the place of path. True when it
 *  did; the caller then reads path again. */
bool storage_file_replace_recover(Storage* storage, const char* path, size_t max_size,
                                  StorageFileCheck check, void* context);

/* Volumes */
FS_Error storage_sd_format(Storage* storage, const char* path);
/** Repartitions the whole card; path must be "/". */
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
void storage_backup_set_readonly(Storage* storage, bool readonly);

/** The service thread's entry. */
int32_t storage_srv(void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Storage> storage{RECORD_STORAGE};
} // namespace records
#endif
