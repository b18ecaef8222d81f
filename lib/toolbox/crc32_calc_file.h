/**
 * @file crc32_calc_file.h
 * CRC-32 of a file on storage, with progress.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

/** Progress of crc32_calc_file: percent done (0..100). */
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

/** CRC-32 of a whole open file, read from its start in 512-byte blocks.
 *  The callback (may be null) hears the percentage after every block that
 *  ends on a 512-byte boundary. Halts when the file is not open or cannot
 *  be rewound. */
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
