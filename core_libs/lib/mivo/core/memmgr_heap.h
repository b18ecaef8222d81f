/**
 * @file memmgr_heap.h
 * The heap engine behind the memory manager: first fit over one region,
 * with an address-ordered free list, an 8-byte header in front of every
 * block and merging of neighbours on free.
 *
 * The engine neither locks nor halts: it reports what went wrong and the
 * memory manager (memmgr.cpp) turns that into a halt. Firmware code uses
 * memmgr.h, never this header.
 *
 * The header keeps the device's 8 bytes on a 64-bit host by storing the
 * free-list link as a 32-bit offset instead of a pointer.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mivo::memmgr {

/** In front of every block. `next` is an offset from the heap origin
 *  (0: none); `size` includes the header, bit 31 marks an allocated block. */
struct BlockLink {
    uint32_t next;
    uint32_t size;
};
static_assert(sizeof(BlockLink) == 8, "the block header is 8 bytes");

inline constexpr uint32_t kHeaderSize = sizeof(BlockLink);
inline constexpr uint32_t kAlignment = 8;
inline constexpr uint32_t kAllocatedBit = 0x80000000U;
/** A split leaves a free tail only when more than this remains. */
inline constexpr uint32_t kMinimumBlockSize = 2 * kHeaderSize;

enum class HeapFault {
    None,
    ZeroSize,     /**< request of 0 bytes */
    OutOfMemory,  /**< no block large enough, or a size above 31 bits */
    Misaligned,   /**< a block or a split tail not on 8 bytes */
    NotAllocated, /**< freed header is not an allocated block */
    OutOfRegion,  /**< freed pointer outside the region, or impossible size */
};

struct FreeBlockInfo {
    const void* header;
    uint32_t size;
};

class Heap {
  public:
    constexpr Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    /** Lays out one free block over the region. The region must be smaller
     *  than 2 GiB and large enough for a block and the end marker. */
    bool init(void* start, size_t size_bytes);
    bool is_initialised() const {
        return ready_.load(std::memory_order_acquire);
    }

    /** A block of at least `size` bytes, not cleared (freed memory is).
     *  Returns the address behind the header, or nullptr with `fault`. */
    void* allocate(size_t size, HeapFault* fault);

    /** Returns a block to the free list, clearing its payload. The pointer
     *  is tested against the region before its header is read. On success
     *  `block_size` (may be null) receives the size with header. */
    HeapFault release(void* pointer, uint32_t* block_size);

    /** Size with header of an allocated block, 0 when `pointer` is not the
     *  start of an allocated block of this heap. */
    uint32_t allocated_block_size(const void* pointer) const;

    /** True when `pointer` lies inside the heap's blocks. */
    bool contains(const void* pointer) const;

    // The figures may be read without the heap lock (the crash report
    // reads them from any context), hence atomics.
    size_t get_free_bytes() const {
        return free_bytes_.load(std::memory_order_relaxed);
    }
    size_t get_minimum_ever_free_bytes() const {
        return minimum_ever_free_bytes_.load(std::memory_order_relaxed);
    }
    /** Size with header of the largest free block. */
    uint32_t get_max_free_block() const;

    /** Free blocks in address order, up to `capacity`; returns how many
     *  there are in total (may exceed capacity). */
    size_t list_free_blocks(FreeBlockInfo* out, size_t capacity) const;

    /** Up to `capacity` free blocks whose headers lie above `after` (null:
     *  from the first), in address order; returns how many were copied. */
    size_t list_free_blocks_after(const void* after, FreeBlockInfo* out, size_t capacity) const;

  private:
    BlockLink* at(uint32_t offset) const;
    uint32_t offset_of(const BlockLink* block) const;
    void insert_free_block(BlockLink* block);

    uint8_t* origin_ = nullptr; // 8 bytes below the first block: offsets are never 0
    uint8_t* first_ = nullptr;
    BlockLink* end_ = nullptr;
    BlockLink start_{}; // sentinel, outside the region
    std::atomic<bool> ready_{false};
    std::atomic<size_t> free_bytes_{0};
    std::atomic<size_t> minimum_ever_free_bytes_{0};
};

} // namespace mivo::memmgr
