/**
 * @file md5_calc.h
 * MD5 digest of a file, as bytes or as lower-case hexadecimal text.
 */
#pragma once

#include <stdbool.h>

#include "core/mivo_string.h"
#include "storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_CALC_DIGEST_SIZE 16

typedef struct File File;

/** Opens path (existing files only) with file and digests all of it. False
 *  when the open or a read fails; after a failed read the digest of what
 *  was read is still written. The file's error goes to file_error (may be
 *  null) and the file is closed again. */
bool md5_calc_file(File* file, const char* path, unsigned char output[MD5_CALC_DIGEST_SIZE],
                   FS_Error* file_error);

/** The same, with the digest set into output as 32 hexadecimal digits. */
bool md5_string_calc_file(File* file, const char* path, MivoString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
