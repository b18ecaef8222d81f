/**
 * @file crc32_calc.h
 * Standard reflected CRC-32 (polynomial 0xEDB88320, inverted in and out).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct File File;

/** Continues crc (0 to start) over size bytes of data. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* data, size_t size);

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
