/**
 * @file mivo_hal_memory.h
 * Memory HAL: the heap region, the (absent) permanent pool and the heap
 * trace mode.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} MivoHalMemoryRegion;

typedef enum {
    MivoHalMemoryHeapTrackModeNone = 0,
    MivoHalMemoryHeapTrackModeMain = 1,
    MivoHalMemoryHeapTrackModeTree = 2,
    MivoHalMemoryHeapTrackModeAll = 3,
} MivoHalMemoryHeapTrackMode;

/** The heap region. Only index 0 exists; any other index halts. */
const MivoHalMemoryRegion* mivo_hal_memory_get_region(uint32_t index);

/** Permanent pool. This board has none: NULL, 0 and 0. */
void* mivo_hal_memory_alloc(size_t size);
size_t mivo_hal_memory_get_free(void);
size_t mivo_hal_memory_max_pool_block(void);

/** Which threads count their allocations. The board reports None;
 *  the host build reads ORLUME_HEAP_TRACK (none, main, tree, all). */
MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode(void);

#ifdef ORLUME_HOST
/** Host: size of the heap region in bytes. The device has 2,275,344; the
 *  host default is larger because its structures are twice as wide.
 *  ORLUME_HEAP_BYTES overrides it (up to MIVO_HAL_MEMORY_HOST_MAX_BYTES). */
#define MIVO_HAL_MEMORY_DEVICE_BYTES 2275344U
#define MIVO_HAL_MEMORY_HOST_DEFAULT_BYTES (16U * 1024U * 1024U)
#define MIVO_HAL_MEMORY_HOST_MAX_BYTES (64U * 1024U * 1024U)

/** Host, tests only: override the heap trace mode. */
void mivo_hal_memory_host_set_heap_track_mode(MivoHalMemoryHeapTrackMode mode);
#endif

#ifdef __cplusplus
}
#endif
