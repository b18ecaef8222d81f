/**
 * @file pubsub.h
 * MivoPubSub: an event hub. A publish calls every subscriber synchronously
 * in the publisher's thread, newest subscriber first, with the hub's mutex
 * held: subscribers copy the message and hand it on, and must not publish,
 * subscribe or unsubscribe on the same hub.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoPubSub MivoPubSub;
typedef struct MivoPubSubSubscription MivoPubSubSubscription;

typedef void (*MivoPubSubCallback)(void* message, void* context);

MivoPubSub* mivo_pubsub_alloc(void);
/** The hub must have no subscribers left. */
void mivo_pubsub_free(MivoPubSub* pubsub);

MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback,
                                              void* context);
void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription);
void mivo_pubsub_publish(MivoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
