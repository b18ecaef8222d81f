#include "core/memmgr.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "FreeRTOS.h"
#include "task.h"

#include "core/check.h"
#include "core/memmgr_allocator.h"
#include "core/memmgr_heap.h"
#include "mivo_hal_memory.h"

using mivo::memmgr::FreeBlockInfo;
using mivo::memmgr::Heap;
using mivo::memmgr::HeapFault;

namespace {

// The heap lock is scheduler suspension (nestable), never a mutex: the
// kernel allocates under it and interrupts may not allocate at all.
class HeapLock {
  public:
    HeapLock() {
        vTaskSuspendAll();
    }
    ~HeapLock() {
        (void)xTaskResumeAll();
    }
    HeapLock(const HeapLock&) = delete;
    HeapLock& operator=(const HeapLock&) = delete;
};

// Block pointer -> block size (with header), per traced thread. The maps
// live on the heap they trace; trace_depth keeps their own allocations
// out of the trace.
using BlockMap = std::unordered_map<void*, uint32_t, std::hash<void*>, std::equal_to<void*>,
                                    MivoHeapAllocator<std::pair<void* const, uint32_t>>>;
using TraceMap =
    std::unordered_map<MivoThreadId, BlockMap, std::hash<MivoThreadId>, std::equal_to<MivoThreadId>,
                       MivoHeapAllocator<std::pair<const MivoThreadId, BlockMap>>>;

// All state is constant-initialised: allocations may come from static
// constructors of other files, before this file's constructors ran.
Heap heap;
size_t heap_total = 0;
alignas(TraceMap) unsigned char trace_storage[sizeof(TraceMap)];
TraceMap* traces = nullptr;
uint32_t trace_depth = 0;

[[noreturn]] void halt_freertos_assert() {
    mivo_crash("FreeRTOS Assert");
}

void check_not_in_isr() {
    if(xPortIsInsideInterrupt())
        mivo_crash("memmgt in ISR");
}

// Heap lock held.
void heap_init() {
    const MivoHalMemoryRegion* region = mivo_hal_memory_get_region(0);
    mivo_check(region != nullptr && region->start != nullptr);
    // Everything else is in place before the heap reports itself ready.
    heap_total = region->size_bytes;
    traces = new(trace_storage) TraceMap();
    mivo_check(heap.init(region->start, region->size_bytes));
}

// Heap lock held.
void heap_ensure_init() {
    if(!heap.is_initialised())
        heap_init();
}

// The figures are read from any context, the crash report included, so
// they take no lock once the heap exists. Asked before the first
// allocation, they set the heap up first (outside interrupts), rather than
// report an empty heap.
void heap_ensure_init_for_figures() {
    if(heap.is_initialised() || xPortIsInsideInterrupt())
        return;
    HeapLock lock;
    heap_ensure_init();
}

class TraceScope {
  public:
    TraceScope() {
        trace_depth++;
    }
    ~TraceScope() {
        trace_depth--;
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// Heap lock held.
void trace_record(void* block, uint32_t size) {
    if(trace_depth != 0 || traces->empty())
        return;
    // Raised before asking the kernel who is calling: answering may itself
    // allocate (a thread the kernel meets for the first time), and that
    // allocation must not come back here.
    TraceScope scope;
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED)
        return;
    auto thread = traces->find(xTaskGetCurrentTaskHandle());
    if(thread == traces->end())
        return;
    thread->second[block] = size;
}

// Heap lock held. A block leaves every trace when it is freed, whichever
// thread frees it: a stale record would count the address again once it
// is handed out anew, and report a leak that is not there.
void trace_forget(void* block) {
    if(trace_depth != 0 || traces->empty())
        return;
    TraceScope scope;
    for(auto& [thread, blocks] : *traces)
        blocks.erase(block);
}

void* heap_allocate(size_t size) {
    check_not_in_isr();
    void* block = nullptr;
    HeapFault fault = HeapFault::None;
    {
        HeapLock lock;
        heap_ensure_init();
        block = heap.allocate(size, &fault);
        if(block != nullptr)
            trace_record(block, heap.allocated_block_size(block));
    }
    if(fault == HeapFault::Misaligned)
        halt_freertos_assert();
    if(block == nullptr)
        mivo_crash(size == 0 ? "malloc(0)" : "out of memory");
    std::memset(block, 0, size);
    return block;
}

void heap_free(void* block) {
    check_not_in_isr();
    if(block == nullptr)
        return;
    HeapLock lock;
    heap_ensure_init();
    switch(heap.release(block, nullptr)) {
        case HeapFault::None:
            break;
        case HeapFault::NotAllocated:
            halt_freertos_assert();
        default:
            mivo_crash(MIVO_CRASH_MESSAGE_ASSERT);
    }
    trace_forget(block);
}

} // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    return heap_allocate(size);
}

void vPortFree(void* pointer) {
    heap_free(pointer);
}

void* memmgr_malloc(size_t size) {
    return heap_allocate(size);
}

void memmgr_free(void* pointer) {
    heap_free(pointer);
}

void* memmgr_calloc(size_t count, size_t size) {
    size_t bytes = 0;
    // The product must fit the device's 32-bit size.
    if(__builtin_mul_overflow(count, size, &bytes) || bytes > UINT32_MAX) {
        check_not_in_isr();
        mivo_crash("out of memory");
    }
    return heap_allocate(bytes);
}

void* memmgr_realloc(void* pointer, size_t size) {
    if(size == 0) {
        heap_free(pointer);
        return nullptr;
    }
    if(pointer == nullptr)
        return heap_allocate(size);

    uint32_t old_block = 0;
    {
        check_not_in_isr();
        HeapLock lock;
        heap_ensure_init();
        old_block = heap.allocated_block_size(pointer);
    }
    // Not a block of ours: let free halt with its reason before anything
    // is read from it.
    if(old_block == 0)
        heap_free(pointer);

    void* fresh = heap_allocate(size);
    const size_t old_usable = old_block - mivo::memmgr::kHeaderSize;
    std::memcpy(fresh, pointer, old_usable < size ? old_usable : size);
    heap_free(pointer);
    return fresh;
}

char* memmgr_strdup(const char* text) {
    mivo_check(text != nullptr);
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(heap_allocate(size));
    std::memcpy(copy, text, size);
    return copy;
}

// Link-time wrapping of the firmware's calls (--wrap=malloc and so on).
void* __wrap_malloc(size_t size) {
    return memmgr_malloc(size);
}
void __wrap_free(void* pointer) {
    memmgr_free(pointer);
}
void* __wrap_calloc(size_t count, size_t size) {
    return memmgr_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
    return memmgr_realloc(pointer, size);
}
char* __wrap_strdup(const char* text) {
    return memmgr_strdup(text);
}

// The C library's reentrant entry points; the reentrancy argument is not
// needed by this heap.
void* __wrap__malloc_r(void* reent, size_t size) {
    (void)reent;
    return memmgr_malloc(size);
}
void __wrap__free_r(void* reent, void* pointer) {
    (void)reent;
    memmgr_free(pointer);
}
void* __wrap__calloc_r(void* reent, size_t count, size_t size) {
    (void)reent;
    return memmgr_calloc(count, size);
}
void* __wrap__realloc_r(void* reent, void* pointer, size_t size) {
    (void)reent;
    return memmgr_realloc(pointer, size);
}

size_t memmgr_get_free_heap(void) {
    heap_ensure_init_for_figures();
    return heap.get_free_bytes();
}

size_t memmgr_get_total_heap(void) {
    heap_ensure_init_for_figures();
    return heap_total;
}

size_t memmgr_get_minimum_free_heap(void) {
    heap_ensure_init_for_figures();
    return heap.get_minimum_ever_free_bytes();
}

size_t memmgr_heap_get_max_free_block(void) {
    HeapLock lock;
    heap_ensure_init();
    return heap.get_max_free_block();
}

void memmgr_heap_printf_free_blocks(void) {
    // Printing may allocate, so the lock is never held while printing: a
    // few blocks are copied under the lock into a small local buffer, then
    // printed, and the walk goes on above the last one printed. Nothing of
    // the heap is used for the copy, so the listing does not change what it
    // lists.
    FreeBlockInfo chunk[8];
    const void* after = nullptr;
    for(;;) {
        size_t count = 0;
        {
            HeapLock lock;
            heap_ensure_init();
            count = heap.list_free_blocks_after(after, chunk, MIVO_COUNT_OF(chunk));
        }
        for(size_t i = 0; i < count; i++) {
            printf("A %p S %lu\r\n", chunk[i].header, static_cast<unsigned long>(chunk[i].size));
        }
        if(count < MIVO_COUNT_OF(chunk))
            return;
        after = chunk[count - 1].header;
    }
}

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = mivo_hal_memory_alloc(size);
    if(memory == nullptr)
        return heap_allocate(size);
    std::memset(memory, 0, size);
    return memory;
}

size_t memmgr_pool_get_free(void) {
    return mivo_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return mivo_hal_memory_max_pool_block();
}

void memmgr_heap_enable_thread_trace(MivoThreadId thread_id) {
    HeapLock lock;
    heap_ensure_init();
    TraceScope scope;
    mivo_check(traces->find(thread_id) == traces->end());
    traces->emplace(thread_id, BlockMap());
}

void memmgr_heap_disable_thread_trace(MivoThreadId thread_id) {
    HeapLock lock;
    heap_ensure_init();
    TraceScope scope;
    auto thread = traces->find(thread_id);
    mivo_check(thread != traces->end());
    traces->erase(thread);
}

size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id) {
    HeapLock lock;
    heap_ensure_init();
    auto thread = traces->find(thread_id);
    if(thread == traces->end())
        return MEMMGR_THREAD_MEMORY_UNKNOWN;
    size_t total = 0;
    for(const auto& [block, size] : thread->second) {
        if(block != nullptr && heap.allocated_block_size(block) != 0)
            total += size;
    }
    return total;
}

} // extern "C"
