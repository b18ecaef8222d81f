/**
 * @file api_call.h
 * A service's blocking public call: the caller's message gets a fresh API
 * lock, goes to the service thread, and the caller sleeps until the service
 * has written the answer into the caller's memory and unlocked.
 */
#pragma once

#ifdef __cplusplus

#include "core/api_lock.h"
#include "core/check.h"
#include "core/message_queue.h"

#include <type_traits>

namespace mivo {

/**
 * Puts a fresh lock into the message's lock field, lets `post` hand the
 * message to the service and waits for the unlock. `post` may return false
 * when the service takes no more messages: the lock is then freed unwaited
 * and false returned.
 */
template <typename Post> bool api_call(MivoApiLock& lock, Post&& post) {
    lock = api_lock_alloc_locked();
    // Once posted the message belongs to the service until it unlocks.
    const MivoApiLock held = lock;
    if constexpr(std::is_void_v<std::invoke_result_t<Post&>>) {
        post();
    } else if(!post()) {
        api_lock_free(held);
        return false;
    }
    api_lock_wait_unlock_and_free(held);
    return true;
}

/** Puts `item` on a service's queue, waiting for room; the queue must be
 *  made for items of this type. */
template <typename Item> void api_queue_put(MivoMessageQueue* queue, const Item& item) {
    static_assert(std::is_trivially_copyable_v<Item>, "queues copy bytes");
    mivo_check(mivo_message_queue_get_message_size(queue) == sizeof(Item));
    mivo_check(mivo_message_queue_put(queue, &item, MivoWaitForever) == MivoStatusOk);
}

/**
 * The usual call: `item` (the message, or a pointer to it on a queue of
 * pointers) goes on the service's queue with a fresh lock in `lock`, the
 * message's lock field, and the caller waits for the answer.
 */
template <typename Item>
void api_call(MivoMessageQueue* queue, const Item& item, MivoApiLock& lock) {
    api_call(lock, [&] { api_queue_put(queue, item); });
}

/**
 * For a service whose messages may carry no lock: puts `item` and waits only
 * when `lock` (the lock the caller put into the message) is set; a message
 * without one is left to the service.
 */
template <typename Item>
void api_post(MivoMessageQueue* queue, const Item& item, MivoApiLock lock) {
    api_queue_put(queue, item);
    if(lock != nullptr)
        api_lock_wait_unlock_and_free(lock);
}

} // namespace mivo

#endif
