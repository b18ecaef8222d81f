/*
 * Manages one memory region as a chain of blocks whose headers lie in the region itself. Free
 * blocks form a list in address order, running from the sentinel start_ to the marker end_ at the
 * top of the region. allocate unlinks the first block that is large enough and gives an unused
 * tail back, release clears a block and returns it, and both put free memory in through
 * insert_free_block, which joins neighbours. Until init has succeeded, allocate reports
 * OutOfMemory and release OutOfRegion. Changes to the list take no lock here, so callers must
 * serialise them.
 */
#include "core/memmgr_heap.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace mivo::memmgr {

namespace {

// Under AddressSanitizer the payloads of free blocks are poisoned, so a use
// after free or an overrun into free memory inside the region is reported
// as it would be for the C library's heap. Headers stay readable.
#if defined(__SANITIZE_ADDRESS__)
void poison(const void* start, size_t size) {
    ASAN_POISON_MEMORY_REGION(start, size);
}
void unpoison(const void* start, size_t size) {
    ASAN_UNPOISON_MEMORY_REGION(start, size);
}
// A pointer into free memory would have its supposed header in poisoned bytes, and reading those
// would abort with a sanitizer report. Asking first lets release and allocated_block_size answer
// normally instead.
bool readable_header(const void* header) {
    return __asan_region_is_poisoned(const_cast<void*>(header), kHeaderSize) == nullptr;
}
#else
void poison(const void*, size_t) {}
void unpoison(const void*, size_t) {}
bool readable_header(const void*) {
    return true;
}
#endif

constexpr uintptr_t align_up(uintptr_t value) {
    return (value + (kAlignment - 1)) & ~uintptr_t{kAlignment - 1};
}

constexpr uintptr_t align_down(uintptr_t value) {
    return value & ~uintptr_t{kAlignment - 1};
}

} // namespace

BlockLink* Heap::at(uint32_t offset) const {
    return offset == 0 ? nullptr : reinterpret_cast<BlockLink*>(origin_ + offset);
}

uint32_t Heap::offset_of(const BlockLink* block) const {
    return block == nullptr
               ? 0
               : static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - origin_);
}

// With start 0x1004 and size 0x100, begin becomes 0x1008, top is 0x1104 and end_ lands on 0x10F8,
// which leaves one free block of 0xF0 bytes.
bool Heap::init(void* start, size_t size_bytes) {
    if(start == nullptr || size_bytes >= kAllocatedBit)
        return false;
    const uintptr_t begin = align_up(reinterpret_cast<uintptr_t>(start));
    const uintptr_t top = reinterpret_cast<uintptr_t>(start) + size_bytes;
    if(top < begin + 2 * kMinimumBlockSize)
        return false;
    const uintptr_t end = align_down(top - kHeaderSize);

    // The first block thus has offset 8, keeping 0 free to mean "no block" in at and offset_of.
    origin_ = reinterpret_cast<uint8_t*>(begin) - kHeaderSize;
    first_ = reinterpret_cast<uint8_t*>(begin);
    end_ = reinterpret_cast<BlockLink*>(end);
    end_->next = 0;
    end_->size = 0;

    BlockLink* block = reinterpret_cast<BlockLink*>(begin);
    block->size = static_cast<uint32_t>(end - begin);
    block->next = offset_of(end_);

    poison(reinterpret_cast<uint8_t*>(block) + kHeaderSize, block->size - kHeaderSize);

    start_.size = 0;
    start_.next = offset_of(block);
    free_bytes_.store(block->size, std::memory_order_relaxed);
    minimum_ever_free_bytes_.store(block->size, std::memory_order_relaxed);
    // Stored last with release order: a reader that sees true through is_initialised also sees the
    // list and the figures set above.
    ready_.store(true, std::memory_order_release);
    return true;
}

void* Heap::allocate(size_t size, HeapFault* fault) {
    *fault = HeapFault::None;
    if(size == 0) {
        *fault = HeapFault::ZeroSize;
        return nullptr;
    }
    // Sizes live in 31 bits; anything wider cannot be met.
    if(size >= kAllocatedBit) {
        *fault = HeapFault::OutOfMemory;
        return nullptr;
    }
    // Header included and rounded up, so every block size stays a multiple of 8: a request of 13
    // gives 21, then 24.
    const size_t wanted = align_up(size + kHeaderSize);
    // Only a quick refusal. The total may be spread over blocks that are each too small, so the
    // walk below can still fail.
    if(wanted > get_free_bytes()) {
        *fault = HeapFault::OutOfMemory;
        return nullptr;
    }

    BlockLink* previous = &start_;
    BlockLink* block = at(start_.next);
    while(block != end_ && block->size < wanted) {
        previous = block;
        block = at(block->next);
    }
    if(block == end_) {
        *fault = HeapFault::OutOfMemory;
        return nullptr;
    }

    // Unlinked before the split: if the block were still listed, insert_free_block would find it
    // ending exactly at the tail and merge the two again.
    previous->next = block->next;
    // A 64-byte block with 24 wanted leaves 40, so it is split. A 40-byte block leaves just 16 and
    // is handed out whole, so the caller may get more than it asked for.
    if(block->size - wanted > kMinimumBlockSize) {
        BlockLink* tail = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + wanted);
        if(reinterpret_cast<uintptr_t>(tail) % kAlignment != 0) {
            *fault = HeapFault::Misaligned;
            return nullptr;
        }
        // The tail's header falls inside the payload poisoned while the block was free, so it must
        // be opened before it is written.
        unpoison(tail, kHeaderSize);
        tail->size = block->size - static_cast<uint32_t>(wanted);
        block->size = static_cast<uint32_t>(wanted);
        insert_free_block(tail);
    }

    const size_t remaining = get_free_bytes() - block->size;
    free_bytes_.store(remaining, std::memory_order_relaxed);
    if(remaining < get_minimum_ever_free_bytes()) {
        minimum_ever_free_bytes_.store(remaining, std::memory_order_relaxed);
    }
    unpoison(reinterpret_cast<uint8_t*>(block) + kHeaderSize, block->size - kHeaderSize);
    // The set bit together with a zero link is what release and allocated_block_size accept as an
    // allocated block.
    block->size |= kAllocatedBit;
    block->next = 0;

    void* result = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
    if(reinterpret_cast<uintptr_t>(result) % kAlignment != 0) {
        *fault = HeapFault::Misaligned;
        return nullptr;
    }
    return result;
}

bool Heap::contains(const void* pointer) const {
    const auto* p = static_cast<const uint8_t*>(pointer);
    return end_ != nullptr && p >= first_ + kHeaderSize &&
           p <= reinterpret_cast<const uint8_t*>(end_);
}

HeapFault Heap::release(void* pointer, uint32_t* block_size) {
    // The header is read only once the pointer is known to be ours: a
    // pointer from elsewhere (another heap, a stack) must not be touched.
    if(!contains(pointer))
        return HeapFault::OutOfRegion;
    if(reinterpret_cast<uintptr_t>(pointer) % kAlignment != 0)
        return HeapFault::NotAllocated;

    auto* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
    if(!readable_header(block))
        return HeapFault::NotAllocated; // inside free memory
    // Freeing twice ends here while the memory is still free: release cleared the bit, and a
    // header absorbed by a merge is all zero.
    if((block->size & kAllocatedBit) == 0 || block->next != 0)
        return HeapFault::NotAllocated;

    const uint32_t size = block->size & ~kAllocatedBit;
    const auto available =
        static_cast<size_t>(reinterpret_cast<uint8_t*>(end_) - reinterpret_cast<uint8_t*>(block));
    // Bounds the size by the distance to end_, so that a damaged header cannot make the clearing
    // below run over the end marker.
    if(size < kHeaderSize || size > available)
        return HeapFault::OutOfRegion;

    block->size = size;
    free_bytes_.store(get_free_bytes() + size, std::memory_order_relaxed);
    // Must precede insert_free_block, which poisons the payload.
    std::memset(pointer, 0, size - kHeaderSize);
    insert_free_block(block);
    if(block_size != nullptr)
        *block_size = size;
    return HeapFault::None;
}

// Expects a block that is not in the list, with its size free of the allocated bit; its link is
// set here. The search needs no null test because end_ lies above every block.
void Heap::insert_free_block(BlockLink* block) {
    BlockLink* iterator = &start_;
    while(at(iterator->next) < block)
        iterator = at(iterator->next);

    // Merge with the block before when it ends exactly here. The absorbed
    // header is cleared too, so free memory stays zero.
    if(iterator != &start_ &&
       reinterpret_cast<uint8_t*>(iterator) + iterator->size == reinterpret_cast<uint8_t*>(block)) {
        iterator->size += block->size;
        std::memset(block, 0, sizeof(BlockLink));
        block = iterator;
    }

    // Merge with the block after, never with the end marker.
    BlockLink* following = at(iterator->next);
    // With free blocks at offset 8 (size 24) and 48 (size 40), freeing 16 bytes at 32 first grows
    // the lower one to 40; it then ends at 48 and takes in the upper one, giving 80.
    if(reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(following) &&
       following != end_) {
        block->size += following->size;
        block->next = following->next;
        std::memset(following, 0, sizeof(BlockLink));
    } else {
        block->next = offset_of(following);
    }

    // After a merge with the block before, both names mean the same block, and linking it would
    // make it point to itself.
    if(iterator != block)
        iterator->next = offset_of(block);
    poison(reinterpret_cast<uint8_t*>(block) + kHeaderSize, block->size - kHeaderSize);
}

uint32_t Heap::allocated_block_size(const void* pointer) const {
    if(!contains(pointer) || reinterpret_cast<uintptr_t>(pointer) % kAlignment != 0)
        return 0;
    const auto* block =
        reinterpret_cast<const BlockLink*>(static_cast<const uint8_t*>(pointer) - kHeaderSize);
    if(!readable_header(block))
        return 0;
    if((block->size & kAllocatedBit) == 0 || block->next != 0)
        return 0;
    return block->size & ~kAllocatedBit;
}

uint32_t Heap::get_max_free_block() const {
    uint32_t largest = 0;
    // The null test covers a heap that has not been set up, where start_ has no successor.
    for(BlockLink* block = at(start_.next); block != nullptr && block != end_;
        block = at(block->next)) {
        if(block->size > largest)
            largest = block->size;
    }
    return largest;
}

size_t Heap::list_free_blocks(FreeBlockInfo* out, size_t capacity) const {
    size_t count = 0;
    for(BlockLink* block = at(start_.next); block != nullptr && block != end_;
        block = at(block->next)) {
        if(count < capacity)
            out[count] = {block, block->size};
        count++;
    }
    return count;
}

// The address in after is compared but never followed, so that block may have been allocated or
// merged between two calls. A result below capacity means the end of the list was reached.
size_t Heap::list_free_blocks_after(const void* after, FreeBlockInfo* out, size_t capacity) const {
    size_t count = 0;
    for(BlockLink* block = at(start_.next); block != nullptr && block != end_ && count < capacity;
        block = at(block->next)) {
        if(after != nullptr && static_cast<const void*>(block) <= after)
            continue;
        out[count++] = {block, block->size};
    }
    return count;
}

} // namespace mivo::memmgr
