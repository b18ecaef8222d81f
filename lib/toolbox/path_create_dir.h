/**
 * @file path_create_dir.h
 * Directory creation on storage: a path with its missing parents.
 */
#pragma once

#include "storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;

/** Creates the directory and every missing parent, outermost first. FSE_OK
 *  when it already exists; the volume roots "/ext" and "/bkp" are never
 *  created. Otherwise the error of the first mkdir that failed. */
FS_Error path_recursive_create_dir(Storage* storage, const char* path);

#ifdef __cplusplus
}
#endif
