/**
 * @file sha256_calc.h
 * SHA-256 digest of a file, as bytes or as lower-case hexadecimal text.
 */
#pragma once

#include <stdbool.h>

#include "core/mivo_string.h"
#include "storage/filesystem_api_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_CALC_DIGEST_SIZE 32

typedef struct File File;

/** Opens path (existing files only) with file and digests all of it. False
 *  when the open or a read fails; after a failed read the digest of what
 *  was read is still written. The file's error goes to file_error (may be
 *  null) and the file is closed again. */
bool sha256_calc_file(File* file, const char* path, unsigned char output[SHA256_CALC_DIGEST_SIZE],
                      FS_Error* file_error);

/** The same, with the digest set into output as 64 hexadecimal digits. */
bool sha256_string_calc_file(File* file, const char* path, MivoString* output,
                             FS_Error* file_error);

#ifdef __cplusplus
}
#endif
