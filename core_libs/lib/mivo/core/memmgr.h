/**
 * @file memmgr.h
 * Memory manager: the one heap of the system.
 *
 * malloc, calloc, realloc, free and strdup of firmware code, and the
 * kernel's pvPortMalloc and vPortFree, all end in one first-fit allocator
 * over the region the HAL reports. Allocation never returns NULL: running
 * out halts with "out of memory", a zero-size request with "malloc(0)" and
 * any use from an interrupt with "memmgt in ISR". Memory is zero-filled
 * when handed out and cleared when freed.
 *
 * Host build: the firmware's calls reach this heap through the linker's
 * symbol wrapping, as on the device (link with
 * "LINKER:--wrap=malloc,--wrap=free,--wrap=calloc,--wrap=realloc,--wrap=strdup");
 * the C++ runtime and Debian's shared libraries keep the C library heap.
 * Nothing may be freed across that line: a pointer from the C library
 * handed to the wrapped free halts ("mivo_assert failed"). Firmware C++
 * code that wants this heap uses MivoHeapAllocator or mivo_new and
 * mivo_delete from core/memmgr_allocator.h; plain new and standard
 * containers with the default allocator use the C library heap and do not
 * show in the figures.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/** memmgr_heap_get_thread_memory for a thread that is not traced. */
#define MEMMGR_THREAD_MEMORY_UNKNOWN ((size_t)0xFFFFFFFFU)

/** Free bytes now (sum of the free blocks, headers included). */
size_t memmgr_get_free_heap(void);
/** Size of the heap region as the HAL reports it. */
size_t memmgr_get_total_heap(void);
/** Lowest free figure since start. */
size_t memmgr_get_minimum_free_heap(void);
/** Largest free block, header included. */
size_t memmgr_heap_get_max_free_block(void);
/** One line "A %p S %lu\r\n" per free block (header address, size with
 *  header), in address order, to the calling thread's standard output. */
void memmgr_heap_printf_free_blocks(void);

/** Memory that is never freed: the HAL pool, or the heap when the pool
 *  has nothing (always, on this board). Never NULL, zero-filled. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/** Per-thread allocation trace. Enabling a traced thread or disabling an
 *  untraced one halts. */
void memmgr_heap_enable_thread_trace(MivoThreadId thread_id);
void memmgr_heap_disable_thread_trace(MivoThreadId thread_id);
/** Bytes (with headers) of the blocks the thread allocated while traced
 *  that are still allocated; MEMMGR_THREAD_MEMORY_UNKNOWN when untraced. */
size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id);

/** Explicit entry points of the heap, for code that must not depend on
 *  the link-time wrapping. Same rules as malloc and free. */
void* memmgr_malloc(size_t size);
void* memmgr_calloc(size_t count, size_t size);
void* memmgr_realloc(void* pointer, size_t size);
char* memmgr_strdup(const char* text);
void memmgr_free(void* pointer);

#ifdef __cplusplus
}
#endif
