/*
 * Tries once to queue a key event without blocking and, when that fails, logs the dropped key and
 * reports false to the caller.
 */
#include "vorn_input_queue.h"

#include "core/check.h"
#include "core/log.h"

extern "C" bool vorn_input_queue_offer(MivoMessageQueue* queue, const InputEvent* event,
                                       const char* tag) {
    mivo_assert(queue != nullptr && event != nullptr && tag != nullptr);
    if(mivo_message_queue_put(queue, event, 0) == MivoStatusOk)
        return true;
    MIVO_LOG_W(tag, "Input queue full, key %u dropped", static_cast<unsigned>(event->key));
    return false;
}
