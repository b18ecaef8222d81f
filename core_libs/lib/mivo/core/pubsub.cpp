/**
 * @file pubsub.cpp
 * Event hubs: a list of subscriptions, newest in front, under one mutex
 * that a publish holds while it calls them.
 */
#include "core/pubsub.h"

#include "core/check.h"
#include "core/mutex.h"

#include <FreeRTOS.h>

// One list node per subscribe call. The caller holds its address as the handle for unsubscribing,
// so subscribing the same callback twice gives two independent nodes.
struct MivoPubSubSubscription {
    MivoPubSubSubscription* next;
    MivoPubSubCallback callback;
    void* context;
};

struct MivoPubSub {
    MivoPubSubSubscription* items; /**< newest first */
    MivoMutex* mutex;
};

namespace {

void pubsub_lock(MivoPubSub* pubsub) {
    mivo_check(mivo_mutex_acquire(pubsub->mutex, MivoWaitForever) == MivoStatusOk);
}

void pubsub_unlock(MivoPubSub* pubsub) {
    mivo_check(mivo_mutex_release(pubsub->mutex) == MivoStatusOk);
}

} // namespace

extern "C" {

MivoPubSub* mivo_pubsub_alloc(void) {
    MivoPubSub* pubsub = static_cast<MivoPubSub*>(pvPortMalloc(sizeof(MivoPubSub)));
    mivo_check(pubsub);
    pubsub->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return pubsub;
}

void mivo_pubsub_free(MivoPubSub* pubsub) {
    mivo_check(pubsub);
    // The nodes belong to their subscribers, who each free theirs by unsubscribing. A node left
    // here would keep pointing into a freed hub, so that halts instead.
    mivo_check(pubsub->items == nullptr);
    mivo_mutex_free(pubsub->mutex);
    vPortFree(pubsub);
}

// The node is filled in completely before the lock is taken, so a publish never meets a half-made
// one. Subscribing A and then B leaves the list as B, A.
MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback,
                                              void* context) {
    mivo_check(pubsub);
    mivo_check(callback);
    MivoPubSubSubscription* subscription =
        static_cast<MivoPubSubSubscription*>(pvPortMalloc(sizeof(MivoPubSubSubscription)));
    mivo_check(subscription);
    subscription->callback = callback;
    subscription->context = context;

    pubsub_lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    pubsub_unlock(pubsub);
    return subscription;
}

void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription) {
    mivo_check(pubsub);
    mivo_check(subscription);

    pubsub_lock(pubsub);
    // Walks the links rather than the nodes, so removing the first node needs no case of its own.
    MivoPubSubSubscription** link = &pubsub->items;
    while(*link && *link != subscription) {
        link = &(*link)->next;
    }
    // The walk ends on a null link when the subscription is not in this hub, and that halts.
    mivo_check(*link == subscription);
    *link = subscription->next;
    pubsub_unlock(pubsub);

    // Publishing holds the mutex throughout, so once the node is unlinked no call through it is
    // still running.
    vPortFree(subscription);
}

void mivo_pubsub_publish(MivoPubSub* pubsub, void* message) {
    mivo_check(pubsub);
    pubsub_lock(pubsub);
    for(MivoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->context);
    }
    pubsub_unlock(pubsub);
}

} // extern "C"
