/**
 * @file state.cpp
 * State cells: the value lives in the same allocation as the cell; the
 * subscribers are called under the cell's lock in the order they came.
 */
#include "core/state.h"

#include "core/check.h"
#include "core/mutex.h"

#include <FreeRTOS.h>
#include <cstring>

// One subscription, which is also the handle given to the subscriber. The pointer back to the cell
// lets unsubscribing work from the handle alone.
struct MivoStateSub {
    MivoStateSub* next;
    MivoState* state;
    MivoStateCallback callback;
    void* context;
};

struct MivoState {
    MivoMutex* mutex;
    MivoStateSub* subscribers; /**< oldest first */
    size_t size;
    // The value's bytes follow the header in the same block. The alignment lets a value with
    // 8-byte members be used in place through mivo_state_acquire.
    alignas(8) unsigned char value[];
};

namespace {

void state_lock(MivoState* state) {
    // A cell held this long by someone else means a stuck holder.
    mivo_check(mivo_mutex_acquire(state->mutex, MIVO_STATE_LOCK_TIMEOUT_MS) == MivoStatusOk);
}

void state_unlock(MivoState* state) {
    mivo_check(mivo_mutex_release(state->mutex) == MivoStatusOk);
}

// Needs the cell's lock held. Subscribers get a pointer to the live value, not a copy, so it is
// good only during the call.
void state_notify(MivoState* state) {
    for(MivoStateSub* sub = state->subscribers; sub; sub = sub->next) {
        sub->callback(state->value, sub->context);
    }
}

} // namespace

extern "C" {

MivoState* mivo_state_alloc(size_t size) {
    mivo_check(size != 0);
    MivoState* state = static_cast<MivoState*>(pvPortMalloc(sizeof(MivoState) + size));
    mivo_check(state);
    state->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    state->size = size;
    return state;
}

void mivo_state_free(MivoState* state) {
    mivo_check(state);
    mivo_check(state->subscribers == nullptr);
    mivo_mutex_free(state->mutex);
    vPortFree(state);
}

void mivo_state_set(MivoState* state, const void* value) {
    mivo_check(state);
    mivo_check(value);
    state_lock(state);
    std::memcpy(state->value, value, state->size);
    // Subscribers are called even when the new value equals the old one, and before the lock is
    // let go, so each sees exactly the value just set.
    state_notify(state);
    state_unlock(state);
}

void mivo_state_get(MivoState* state, void* value) {
    mivo_check(state);
    mivo_check(value);
    state_lock(state);
    std::memcpy(value, state->value, state->size);
    state_unlock(state);
}

void* mivo_state_acquire(MivoState* state) {
    mivo_check(state);
    // The lock stays held on return. The pointer may be used only until mivo_state_release, and
    // other users of the cell wait until then.
    state_lock(state);
    return state->value;
}

void mivo_state_release(MivoState* state) {
    mivo_check(state);
    // A cell that nobody has locked halts here, before a subscriber could run without the lock.
    mivo_check(mivo_mutex_get_owner(state->mutex) != nullptr);
    state_notify(state);
    state_unlock(state);
}

MivoStateSub* mivo_state_subscribe(MivoState* state, MivoStateCallback callback, void* context) {
    mivo_check(state);
    mivo_check(callback);
    MivoStateSub* subscription = static_cast<MivoStateSub*>(pvPortMalloc(sizeof(MivoStateSub)));
    mivo_check(subscription);
    subscription->state = state;
    subscription->callback = callback;
    subscription->context = context;

    state_lock(state);
    // Walks to the last link, so the new subscriber is called after those already there.
    MivoStateSub** link = &state->subscribers;
    while(*link) {
        link = &(*link)->next;
    }
    *link = subscription;
    // Called under the same lock as the append, so no change can slip in between: the subscriber
    // sees the current value first and then each later one.
    callback(state->value, context);
    state_unlock(state);
    return subscription;
}

void mivo_state_unsubscribe(MivoStateSub* subscription) {
    mivo_check(subscription);
    MivoState* state = subscription->state;
    mivo_check(state);

    state_lock(state);
    MivoStateSub** link = &state->subscribers;
    while(*link && *link != subscription) {
        link = &(*link)->next;
    }
    // The walk ends on a null link when the subscription is not in the list, and that halts.
    mivo_check(*link == subscription);
    *link = subscription->next;
    state_unlock(state);

    // Subscribers run only under the lock, so after the unlinking no call can still be using this
    // node.
    vPortFree(subscription);
}

} // extern "C"
