/*
 * Tests a size against the caller's bound first and the heap second, so the logged refusal tells a
 * wrong file from a momentary shortage.
 */
#include "load_limit.h"

#include <cinttypes>

#include "core/log.h"
#include "core/memmgr.h"

extern "C" bool load_limit_check(const char* tag, const char* path, uint64_t size, uint64_t bound) {
    const char* name = path != nullptr ? path : "(none)";
    if(size > bound) {
        MIVO_LOG_E(tag, "%s needs %" PRIu64 " bytes, more than the %" PRIu64 " allowed", name, size,
                   bound);
        return false;
    }
    // The largest block counts its header: the figure errs on the safe side.
    const uint64_t largest = memmgr_heap_get_max_free_block();
    // Held at zero because the unsigned subtraction would wrap: a 100 KiB block leaves 36 KiB of
    // room, a 50 KiB block none.
    const uint64_t room = largest > LOAD_LIMIT_HEAP_RESERVE ? largest - LOAD_LIMIT_HEAP_RESERVE : 0;
    if(size > room) {
        MIVO_LOG_E(tag, "%s needs %" PRIu64 " bytes, more than free memory allows (%" PRIu64 ")",
                   name, size, room);
        return false;
    }
    return true;
}
