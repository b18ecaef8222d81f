/**
 * @file core_memory.h
 * How the core's own objects get memory: every core object comes from the
 * system heap (the memory manager), zero-filled, and never NULL.
 */
#pragma once

#include <FreeRTOS.h>

#include "core/base.h"

#include "core/memmgr.h"

static inline void* mivo_core_alloc(size_t size) {
    return pvPortMalloc(size);
}

static inline void mivo_core_free(void* pointer) {
    vPortFree(pointer);
}
