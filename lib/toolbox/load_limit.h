/**
 * @file load_limit.h
 * The check made before a buffer is sized from a file: an allocation that
 * fails halts the system, so a file from outside must never decide one
 * that is over its loader's bound or more than the heap can give.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes that stay free for the rest of the system after a buffer sized
 *  from a file. */
#define LOAD_LIMIT_HEAP_RESERVE (64U * 1024U)

/** Whether `size` bytes (the buffer `path` asks for) are within `bound`
 *  and the largest free heap block less LOAD_LIMIT_HEAP_RESERVE. Logs the
 *  refusal at Error under `tag`. */
bool load_limit_check(const char* tag, const char* path, uint64_t size, uint64_t bound);

#ifdef __cplusplus
}
#endif
