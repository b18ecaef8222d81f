/**
 * @file memmgr_allocator.h
 * The system heap for firmware C++ code: a standard allocator for
 * containers and strings, and mivo_new / mivo_delete for single objects.
 * Memory comes zero-filled and counts in the heap figures, as the device's
 * allocations do. Alignment is the heap's 8 bytes.
 */
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "FreeRTOS.h"

template <typename T> class MivoHeapAllocator {
  public:
    using value_type = T;
    static_assert(alignof(T) <= 8, "the heap aligns to 8 bytes");

    MivoHeapAllocator() noexcept = default;
    template <typename U> MivoHeapAllocator(const MivoHeapAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        // The heap halts instead of failing; an impossible count halts too.
        const std::size_t limit = static_cast<std::size_t>(-1) / sizeof(T);
        if(count > limit)
            return static_cast<T*>(pvPortMalloc(static_cast<std::size_t>(-1)));
        return static_cast<T*>(pvPortMalloc(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t) noexcept {
        vPortFree(pointer);
    }

    template <typename U> bool operator==(const MivoHeapAllocator<U>&) const noexcept {
        return true;
    }
};

/** A T constructed on the system heap. */
template <typename T, typename... Args> T* mivo_new(Args&&... args) {
    static_assert(alignof(T) <= 8, "the heap aligns to 8 bytes");
    return new(pvPortMalloc(sizeof(T))) T(std::forward<Args>(args)...);
}

/** Destroys and frees an object made by mivo_new; NULL is ignored. */
template <typename T> void mivo_delete(T* object) {
    if(object == nullptr)
        return;
    object->~T();
    vPortFree(object);
}
