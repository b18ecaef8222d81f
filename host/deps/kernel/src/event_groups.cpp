// Event groups: 24 usable bits; the top 8 bits of a word are control bits.
#include "event_groups.h"

#include "kernel_internal.h"

namespace hk {
namespace {

// Event bits are 0 to 23. Masks reaching into this byte are refused by assertion when bits are
// set, cleared or waited for.
constexpr EventBits_t kControlBits = 0xFF000000U;
constexpr EventBits_t kClearOnExit = 0x01000000U;
constexpr EventBits_t kWaitForAll = 0x04000000U;

struct EventGroup {
    uint32_t magic;
    // Read on deletion to decide whether the block is freed. init_group leaves it false, so a
    // caller's own buffer is not handed to vPortFree.
    bool dynamic;
    EventBits_t bits;
    WaitList waiters;
};
static_assert(sizeof(EventGroup) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

// Deletion overwrites the magic, so a stale handle whose memory still holds that mark stops at
// this assertion. Call it with the kernel lock held.
EventGroup* to_group(EventGroupHandle_t h) {
    EventGroup* g = reinterpret_cast<EventGroup*>(h);
    HK_ASSERT(g != nullptr && g->magic == kEventGroupMagic);
    return g;
}

// With wanted 0x6 and current 0x2, "any" holds and "all" does not. An empty mask would satisfy
// "all" at once and "any" never, which is why the waiting calls refuse it.
bool satisfied(EventBits_t current, EventBits_t wanted, bool all) {
    return all ? (current & wanted) == wanted : (current & wanted) != 0;
}

// Returns the word after the clears, so bits just set may already be missing: if a waiter wants
// 0x1 with clear-on-exit, setting 0x1 on an empty group wakes it and returns 0.
EventBits_t set_bits_locked(EventGroup* g, EventBits_t bits) {
    HK_ASSERT((bits & kControlBits) == 0);
    g->bits |= bits;
    // Every waiter is judged against the same word; clears are applied after.
    EventBits_t to_clear = 0;
    Tcb* t = g->waiters.head;
    while(t != nullptr) {
        // Taken before waking, because wake_locked unlinks the task and nulls its wait_next.
        Tcb* next = t->wait_next;
        // event_bits holds the wanted mask while the task waits and the resulting word once it is
        // woken.
        const EventBits_t wanted = t->event_bits;
        if(satisfied(g->bits, wanted, (t->event_control & kWaitForAll) != 0)) {
            if(t->event_control & kClearOnExit)
                to_clear |= wanted;
            t->event_bits = g->bits; // the word at the moment of unblocking
            wake_locked(t, Wake::Event);
        }
        t = next;
    }
    g->bits &= ~to_clear;
    return g->bits;
}

EventGroup* init_group(StaticEventGroup_t* buffer) {
    HK_ASSERT(buffer != nullptr);
    EventGroup* g = reinterpret_cast<EventGroup*>(buffer);
    // Zeroing also gives an empty waiter list and a word with no bits set.
    memset(g, 0, sizeof(*g));
    g->magic = kEventGroupMagic;
    return g;
}

// Adapts the call to the signature of a pended function. It runs on the timer task, outside the
// interrupt, and so may take the kernel lock the ordinary way.
void set_bits_callback(void* group, uint32_t bits) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

void clear_bits_callback(void* group, uint32_t bits) {
    xEventGroupClearBits(static_cast<EventGroupHandle_t>(group), bits);
}

} // namespace
} // namespace hk

using namespace hk;

extern "C" EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* event_group_buffer) {
    KernelLock lk;
    return reinterpret_cast<EventGroupHandle_t>(init_group(event_group_buffer));
}

extern "C" void vEventGroupDelete(EventGroupHandle_t event_group) {
    // Copied out under the lock so that the group is not read again once the lock is gone and the
    // block can be freed.
    bool dynamic;
    {
        KernelLock lk;
        EventGroup* g = to_group(event_group);
        // Waiters are released with an empty word, as the kernel does.
        while(g->waiters.head != nullptr) {
            // wake_locked takes the head off the list, so each pass shortens it and the loop ends.
            Tcb* t = g->waiters.head;
            t->event_bits = 0;
            wake_locked(t, Wake::Event);
        }
        g->magic = kDeadMagic;
        dynamic = g->dynamic;
    }
    if(dynamic)
        vPortFree(event_group);
}

extern "C" EventBits_t xEventGroupWaitBits(EventGroupHandle_t event_group,
                                           EventBits_t bits_to_wait_for, BaseType_t clear_on_exit,
                                           BaseType_t wait_for_all_bits, TickType_t ticks_to_wait) {
    HK_ASSERT((bits_to_wait_for & kControlBits) == 0);
    HK_ASSERT(bits_to_wait_for != 0);
    // A zero wait only polls and is allowed while this thread has the scheduler suspended; a real
    // wait is not.
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    EventGroup* g = to_group(event_group);
    const bool all = wait_for_all_bits != pdFALSE;
    const EventBits_t now = g->bits;
    // The caller gets the word from before the clear: with 0x5 set, waiting for 0x1 with
    // clear-on-exit returns 0x5 and leaves 0x4.
    if(satisfied(now, bits_to_wait_for, all)) {
        if(clear_on_exit != pdFALSE)
            g->bits &= ~bits_to_wait_for;
        return now;
    }
    if(ticks_to_wait == 0)
        return now;
    Tcb* self = current_locked();
    self->event_bits = bits_to_wait_for;
    self->event_control = (clear_on_exit != pdFALSE ? kClearOnExit : 0) | (all ? kWaitForAll : 0);
    // The kernel lock is given up during the wait, so the value in now is stale afterwards.
    const Wake why = block_locked(lk, self, &g->waiters, deadline_after(ticks_to_wait));
    // Only the task's own block is read here, since the group may have been deleted meanwhile. Any
    // clear-on-exit was already applied by set_bits_locked.
    if(why == Wake::Event)
        return self->event_bits & ~kControlBits;
    // Timed out: report the word as it is now (the kernel re-checks it once).
    const EventBits_t at_timeout = g->bits;
    // Bits can arrive after the time-out took the task off the list but before it runs again. No
    // setter clears them on its behalf then, so it does so itself.
    if(satisfied(at_timeout, bits_to_wait_for, all) && clear_on_exit != pdFALSE)
        g->bits &= ~bits_to_wait_for;
    return at_timeout;
}

extern "C" EventBits_t xEventGroupSetBits(EventGroupHandle_t event_group, EventBits_t bits_to_set) {
    KernelLock lk;
    return set_bits_locked(to_group(event_group), bits_to_set);
}

extern "C" EventBits_t xEventGroupClearBits(EventGroupHandle_t event_group,
                                            EventBits_t bits_to_clear) {
    HK_ASSERT((bits_to_clear & kControlBits) == 0);
    KernelLock lk;
    EventGroup* g = to_group(event_group);
    const EventBits_t before = g->bits;
    g->bits &= ~bits_to_clear;
    return before;
}

extern "C" EventBits_t xEventGroupSync(EventGroupHandle_t event_group, EventBits_t bits_to_set,
                                       EventBits_t bits_to_wait_for, TickType_t ticks_to_wait) {
    HK_ASSERT((bits_to_wait_for & kControlBits) == 0);
    HK_ASSERT(bits_to_wait_for != 0);
    HK_ASSERT(!(ticks_to_wait != 0 && ctx().suspend_depth > 0));
    KernelLock lk;
    EventGroup* g = to_group(event_group);
    // Kept because set_bits_locked may clear bits for tasks it wakes. Say three tasks meet on 0x7
    // and the last brings 0x4: original is 0x3, the other two wake and the word drops to 0, yet
    // merged is 0x7 and the last task passes too.
    const EventBits_t original = g->bits;
    set_bits_locked(g, bits_to_set);
    const EventBits_t merged = original | bits_to_set;
    if((merged & bits_to_wait_for) == bits_to_wait_for) {
        g->bits &= ~bits_to_wait_for;
        return merged;
    }
    if(ticks_to_wait == 0)
        return g->bits;
    Tcb* self = current_locked();
    self->event_bits = bits_to_wait_for;
    self->event_control = kClearOnExit | kWaitForAll;
    const Wake why = block_locked(lk, self, &g->waiters, deadline_after(ticks_to_wait));
    if(why == Wake::Event)
        return self->event_bits & ~kControlBits;
    const EventBits_t at_timeout = g->bits;
    if((at_timeout & bits_to_wait_for) == bits_to_wait_for)
        g->bits &= ~bits_to_wait_for;
    return at_timeout;
}

extern "C" EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t event_group) {
    // The interrupt form of the lock skips the hold during scheduler suspension and any pending
    // delete or suspend of the task.
    KernelLock lk(true);
    return to_group(event_group)->bits;
}

extern "C" BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t event_group,
                                                EventBits_t bits_to_set,
                                                BaseType_t* higher_priority_task_woken) {
    HK_ASSERT((bits_to_set & kControlBits) == 0);
    // The bits change only when the timer task runs the call. The result tells whether the request
    // was queued, not that the bits are set.
    return xTimerPendFunctionCallFromISR(set_bits_callback, event_group, bits_to_set,
                                         higher_priority_task_woken);
}

extern "C" BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t event_group,
                                                  EventBits_t bits_to_clear) {
    // Checked here as well, so a bad mask stops at the caller rather than later on the timer task.
    HK_ASSERT((bits_to_clear & kControlBits) == 0);
    return xTimerPendFunctionCallFromISR(clear_bits_callback, event_group, bits_to_clear, nullptr);
}
