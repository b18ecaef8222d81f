/*
 * Wraps a FreeRTOS event group so that threads can wait on its bits and an event loop can
 * subscribe to it. In a thread, set and clear change the word and notify the link inside one
 * critical section; in an interrupt they queue the same work for the timer task. A successful wait
 * also notifies the link, in the Out direction. For level subscriptions the loop reaches the
 * object through the contract, which supplies the link and the current level.
 */
#include "core/event_flag.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <timers.h>

#include "core/check.h"
#include "core/core_memory.h"
#include "core/kernel.h"

struct MivoEventFlag {
    StaticEventGroup_t container;
    MivoEventLoopLink event_loop_link;
};

namespace {

bool in_isr() {
    return xPortIsInsideInterrupt() != pdFALSE;
}

// A statically created event group's handle is the address of its container, so no separate handle
// is stored; the alloc function checks this.
EventGroupHandle_t handle(MivoEventFlag* flag) {
    return reinterpret_cast<EventGroupHandle_t>(&flag->container);
}

// FreeRTOS keeps the top byte of a 32-bit event word for itself, so a bit above the mask halts
// here instead of disturbing waiters.
void check_flag(MivoEventFlag* flag, uint32_t flags) {
    mivo_check(flag != nullptr);
    mivo_check((flags & ~MIVO_EVENT_FLAG_MASK) == 0);
}

// The change and its notification happen together, so a loop never sees the
// notification before the change.
uint32_t set_and_notify(MivoEventFlag* flag, uint32_t flags) {
    mivo::CriticalSection critical;
    // The returned word may already lack the new bits: a waiter that clears on exit can consume
    // them during the call. Then nothing is left to read and no In event is sent.
    const uint32_t result = static_cast<uint32_t>(xEventGroupSetBits(handle(flag), flags));
    if(result & flags)
        mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventIn);
    return result;
}

uint32_t clear_and_notify(MivoEventFlag* flag, uint32_t flags) {
    mivo::CriticalSection critical;
    // This is the word before clearing, so Out is sent only if a requested bit was really set:
    // with 0x5, clearing 0x1 notifies and clearing 0x2 does not.
    const uint32_t result = static_cast<uint32_t>(xEventGroupClearBits(handle(flag), flags));
    if(result & flags)
        mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventOut);
    return result;
}

// From an interrupt the change is deferred to the timer task; the
// notification goes with it, so it still comes no earlier than the change.
void deferred_set(void* object, uint32_t flags) {
    set_and_notify(static_cast<MivoEventFlag*>(object), flags);
}

void deferred_clear(void* object, uint32_t flags) {
    clear_and_notify(static_cast<MivoEventFlag*>(object), flags);
}

MivoEventLoopLink* get_link(void* object) {
    MivoEventFlag* flag = static_cast<MivoEventFlag*>(object);
    mivo_check(flag != nullptr);
    return &flag->event_loop_link;
}

// In means at least one bit is set, Out at least one is clear. A word of 0x00FFFFFF therefore has
// In but not Out, and 0 the reverse.
bool get_level(void* object, MivoEventLoopEvent event) {
    MivoEventFlag* flag = static_cast<MivoEventFlag*>(object);
    const uint32_t value = mivo_event_flag_get(flag) & MIVO_EVENT_FLAG_MASK;
    if(event == MivoEventLoopEventIn)
        return value != 0;
    if(event == MivoEventLoopEventOut)
        return value != MIVO_EVENT_FLAG_MASK;
    mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
}

} // namespace

extern "C" {

const MivoEventLoopContract mivo_event_flag_event_loop_contract = {get_link, get_level};

MivoEventFlag* mivo_event_flag_alloc(void) {
    mivo_check(!in_isr());
    MivoEventFlag* flag = static_cast<MivoEventFlag*>(mivo_core_alloc(sizeof(MivoEventFlag)));
    mivo_check(xEventGroupCreateStatic(&flag->container) == handle(flag));
    return flag;
}

void mivo_event_flag_free(MivoEventFlag* flag) {
    mivo_check(!in_isr());
    mivo_check(flag != nullptr);
    // A loop still subscribed would keep a pointer into the freed memory, so unsubscribing must
    // come first.
    mivo_check(flag->event_loop_link.item_in == nullptr &&
               flag->event_loop_link.item_out == nullptr);
    vEventGroupDelete(handle(flag));
    mivo_core_free(flag);
}

uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t flags) {
    check_flag(flag, flags);
    if(in_isr()) {
        BaseType_t woken = pdFALSE;
        // The queue carries the bare flag pointer, so the flag has to outlive the queued change.
        if(xTimerPendFunctionCallFromISR(deferred_set, flag, flags, &woken) != pdPASS) {
            return MivoFlagErrorResource;
        }
        portYIELD_FROM_ISR(woken);
        return flags;
    }
    return set_and_notify(flag, flags);
}

uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t flags) {
    check_flag(flag, flags);
    if(in_isr()) {
        // Read before the clear is queued, so changes made until the timer task runs are not
        // reflected in the result.
        const uint32_t before = static_cast<uint32_t>(xEventGroupGetBitsFromISR(handle(flag)));
        BaseType_t woken = pdFALSE;
        if(xTimerPendFunctionCallFromISR(deferred_clear, flag, flags, &woken) != pdPASS) {
            return MivoFlagErrorResource;
        }
        portYIELD_FROM_ISR(woken);
        return before;
    }
    return clear_and_notify(flag, flags);
}

uint32_t mivo_event_flag_get(MivoEventFlag* flag) {
    mivo_check(flag != nullptr);
    if(in_isr())
        return static_cast<uint32_t>(xEventGroupGetBitsFromISR(handle(flag)));
    return static_cast<uint32_t>(xEventGroupGetBits(handle(flag)));
}

uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout) {
    check_flag(flag, flags);
    if(in_isr())
        return MivoFlagErrorISR;

    const bool wait_all = (options & MivoFlagWaitAll) != 0;
    const bool clear = (options & MivoFlagNoClear) == 0;
    const uint32_t result = static_cast<uint32_t>(xEventGroupWaitBits(
        handle(flag), flags, clear ? pdTRUE : pdFALSE, wait_all ? pdTRUE : pdFALSE, timeout));

    // The kernel call returns the word on timeout too, so success is judged from the bits. Waiting
    // for 0x3 with 0x1 set succeeds for any and fails for all. A zero timeout reports a resource
    // error, since nothing was waited for.
    const uint32_t got = result & flags;
    if(wait_all ? got != flags : got == 0) {
        return timeout ? MivoFlagErrorTimeout : MivoFlagErrorResource;
    }
    mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventOut);
    return result;
}

} // extern "C"
