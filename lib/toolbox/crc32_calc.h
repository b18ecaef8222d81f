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

/** Continues crc (0 to start) over size bytes of data. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* data, size_t size);

#ifdef __cplusplus
}
#endif
