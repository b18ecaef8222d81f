#include "vorn_engine_bridge.h"

#include "core/check.h"

extern "C" void vorn_engine_bridge_callback(const VornTimerEvent* event, void* context) {
    mivo_assert(event != nullptr && context != nullptr);
    auto* bridge = static_cast<VornEngineBridge*>(context);
    if(!vorn_event_ring_push(bridge->ring, event))
        return; // a wake-up is already on its way
    const uint32_t wake = VORN_ENGINE_BRIDGE_WAKE;
    // A full queue is being worked off; the reader drains the ring after
    // every value it takes, so this wake-up is not needed then.
    mivo_message_queue_put(bridge->event_queue, &wake, 0);
}
