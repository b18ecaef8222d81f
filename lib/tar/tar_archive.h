/**
 * @file tar_archive.h
 * Tar archives on storage: reading (plain, or heatshrink-compressed ".ths"
 * behind the 7-byte "HSDS" header), writing, extracting under a folder and
 * packing a folder tree.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

/** True extracts the entry. */
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
/** Rewrites an entry's file name before extraction. */
typedef void (*TarArchiveNameConverter)(MivoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
void tar_archive_free(TarArchive* archive);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
/** ReadHeatshrink for a last path component ending exactly in ".ths". */
TarOpenMode tar_archive_get_mode_for_path(const char* path);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

/** Extracts every entry under destination; false at the first entry that
 *  fails or cannot be extracted safely. */
bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter);

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, const int32_t data_len);
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block,
                                     const int32_t block_len);
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_finalize(TarArchive* archive);

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname,
                          const int32_t file_size);
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);

#ifdef __cplusplus
}
#endif
