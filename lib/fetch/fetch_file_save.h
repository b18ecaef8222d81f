/**
 * @file fetch_file_save.h
 * Writes a downloaded body into a file on "/ext" or "/bkp".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FetchFileSave FetchFileSave;

/** Creates the folders and an empty file (an old one is removed); NULL on failure. */
FetchFileSave* fetch_file_save_alloc(const char* path);
bool fetch_file_save_write(FetchFileSave* file_save, const uint8_t* data, size_t size);
/** Closes and removes the file. */
void fetch_file_save_remove(FetchFileSave* file_save);
void fetch_file_save_free(FetchFileSave* file_save);

#ifdef __cplusplus
}
#endif
