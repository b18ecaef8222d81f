/**
 * @file mivo_hal_random.h
 * The hardware random number generator.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Clock on, its mutex created, the C library's generator seeded. */
void mivo_hal_random_init(void);
uint32_t mivo_hal_random_get(void);
/** 4 bytes per hardware word, the last word cut; halts on NULL or 0. */
void mivo_hal_random_fill_buf(uint8_t* buffer, size_t length);

#ifdef __cplusplus
}
#endif
