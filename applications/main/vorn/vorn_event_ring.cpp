/*
 * Carries events between two threads through a fixed circular array guarded by one mutex. A pushed
 * event is copied in behind the newest entry, and a pop copies the oldest one out and moves the
 * head on. Push reports true just when the array was empty, so the reader has to pop until it gets
 * false; if it stopped early, later pushes would not ask for another wake-up.
 */
#include "vorn_event_ring.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/mutex.h"

#define TAG "Vorn"

struct VornEventRing {
    MivoMutex* mutex;
    VornTimerEvent events[VORN_EVENT_RING_SIZE];
    uint32_t head;
    uint32_t count;
};

namespace {

// The index counts from the oldest entry, not from the start of the array: with head 14, index 3
// lands in slot (14 + 3) % 16 = 1.
VornTimerEvent& vorn_event_ring_at(VornEventRing* ring, uint32_t index) {
    return ring->events[(ring->head + index) % VORN_EVENT_RING_SIZE];
}

// Removes the entry at index, keeping the order of the others.
void vorn_event_ring_remove(VornEventRing* ring, uint32_t index) {
    for(uint32_t i = index; i + 1 < ring->count; i++)
        vorn_event_ring_at(ring, i) = vorn_event_ring_at(ring, i + 1);
    ring->count--;
}

} // namespace

extern "C" VornEventRing* vorn_event_ring_alloc(void) {
    auto* ring = static_cast<VornEventRing*>(memmgr_calloc(1, sizeof(VornEventRing)));
    mivo_check(ring != nullptr);
    ring->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return ring;
}

extern "C" void vorn_event_ring_free(VornEventRing* ring) {
    mivo_assert(ring != nullptr);
    mivo_mutex_free(ring->mutex);
    memmgr_free(ring);
}

extern "C" bool vorn_event_ring_push(VornEventRing* ring, const VornTimerEvent* event) {
    mivo_assert(ring != nullptr && event != nullptr);
    MivoMutexLock lock(ring->mutex);
    const bool was_empty = ring->count == 0;
    if(event->type == VornTimerEventTypeTick && ring->count > 0) {
        VornTimerEvent& last = vorn_event_ring_at(ring, ring->count - 1);
        if(last.type == VornTimerEventTypeTick) {
            // The reader has not taken the previous tick yet, so the newer time replaces it and no
            // second wake-up is needed.
            last = *event;
            return false;
        }
    }
    if(ring->count == VORN_EVENT_RING_SIZE) {
        // Make room from the stale side: an old tick goes first, since a
        // newer one follows; without ticks the oldest report goes.
        uint32_t victim = 0;
        for(uint32_t i = 0; i < ring->count; i++) {
            if(vorn_event_ring_at(ring, i).type == VornTimerEventTypeTick) {
                victim = i;
                break;
            }
        }
        MIVO_LOG_W(TAG, "Engine events pile up, dropped one of type %u",
                   (unsigned)vorn_event_ring_at(ring, victim).type);
        vorn_event_ring_remove(ring, victim);
    }
    // At most 15 entries are left here, so the index equal to count is a free slot.
    vorn_event_ring_at(ring, ring->count) = *event;
    ring->count++;
    return was_empty;
}

extern "C" bool vorn_event_ring_pop(VornEventRing* ring, VornTimerEvent* event) {
    mivo_assert(ring != nullptr && event != nullptr);
    MivoMutexLock lock(ring->mutex);
    if(ring->count == 0)
        return false;
    *event = ring->events[ring->head];
    ring->head = (ring->head + 1) % VORN_EVENT_RING_SIZE;
    ring->count--;
    return true;
}

extern "C" uint32_t vorn_event_ring_count(VornEventRing* ring) {
    mivo_assert(ring != nullptr);
    MivoMutexLock lock(ring->mutex);
    return ring->count;
}

extern "C" void vorn_event_ring_clear(VornEventRing* ring) {
    mivo_assert(ring != nullptr);
    MivoMutexLock lock(ring->mutex);
    // The head may stay where it is, because positions are taken relative to it.
    ring->count = 0;
}
