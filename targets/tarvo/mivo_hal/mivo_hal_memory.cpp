/*
 * Supplies the heap region and the heap track mode on the host, both taken from environment
 * variables. Each variable is read once, at the first call that needs it, and the result is kept.
 * A track mode set at run time takes precedence over the environment. The separate pool has no
 * memory here: its allocation gives null and its sizes are zero.
 */
#include "mivo_hal_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/check.h"

namespace {

// The heap lives in zero-initialised static storage, so the memory
// manager finds it cleared as it would after the device's start-up code.
alignas(16) uint8_t host_heap[MIVO_HAL_MEMORY_HOST_MAX_BYTES];

size_t host_heap_bytes() {
    const char* text = std::getenv("ORLUME_HEAP_BYTES");
    if(text == nullptr || *text == '\0')
        return MIVO_HAL_MEMORY_HOST_DEFAULT_BYTES;
    char* end = nullptr;
    // Base 0 accepts decimal, hex and octal, so 0x10000 gives 65536. Text such as 64k stops at the
    // k and is refused below.
    unsigned long long value = std::strtoull(text, &end, 0);
    // A bad setting must not silently give a different heap: refuse it.
    mivo_check(end != nullptr && *end == '\0');
    mivo_check(value >= 4096 && value <= MIVO_HAL_MEMORY_HOST_MAX_BYTES);
    return static_cast<size_t>(value);
}

// Unlike the heap size, an unknown word does not halt but means no tracking.
MivoHalMemoryHeapTrackMode host_track_mode_from_env() {
    const char* text = std::getenv("ORLUME_HEAP_TRACK");
    if(text == nullptr)
        return MivoHalMemoryHeapTrackModeNone;
    if(std::strcmp(text, "main") == 0 || std::strcmp(text, "1") == 0)
        return MivoHalMemoryHeapTrackModeMain;
    if(std::strcmp(text, "tree") == 0 || std::strcmp(text, "2") == 0)
        return MivoHalMemoryHeapTrackModeTree;
    if(std::strcmp(text, "all") == 0 || std::strcmp(text, "3") == 0)
        return MivoHalMemoryHeapTrackModeAll;
    return MivoHalMemoryHeapTrackModeNone;
}

// -1 means no override; a value from 0 up is taken as the forced mode.
std::atomic<int> track_mode_override{-1};

} // namespace

const MivoHalMemoryRegion* mivo_hal_memory_get_region(uint32_t index) {
    mivo_check(index == 0);
    // Initialised on the first call, so the size cannot change afterwards.
    static const MivoHalMemoryRegion region = {host_heap, host_heap_bytes()};
    return &region;
}

void* mivo_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t mivo_hal_memory_get_free(void) {
    return 0;
}

size_t mivo_hal_memory_max_pool_block(void) {
    return 0;
}

MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode(void) {
    int forced = track_mode_override.load(std::memory_order_relaxed);
    if(forced >= 0)
        return static_cast<MivoHalMemoryHeapTrackMode>(forced);
    static const MivoHalMemoryHeapTrackMode mode = host_track_mode_from_env();
    return mode;
}

void mivo_hal_memory_host_set_heap_track_mode(MivoHalMemoryHeapTrackMode mode) {
    track_mode_override.store(static_cast<int>(mode), std::memory_order_relaxed);
}
