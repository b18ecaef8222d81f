/**
 * @file storage_dir_walk.h
 * Depth-first listing of a folder tree with one directory handle open.
 */
#pragma once

#include <stdbool.h>

#include "storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

/** True returns the entry to the caller; folders are entered either way. */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* ctx);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
/** The next entry with its full path; DirWalkLast when the walk is complete. */
DirWalkResult dir_walk_read(DirWalk* dir_walk, MivoString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
