// Shared pieces of the debug applications.
#include "debug_tools/debug_tools.h"

#include "core/check.h"
#include "core/log.h"

extern "C" bool debug_tools_offer(MivoMessageQueue* queue, const void* msg, const char* tag) {
    mivo_check(queue != nullptr && msg != nullptr && tag != nullptr);
    if(mivo_message_queue_put(queue, msg, 0) == MivoStatusOk)
        return true;
    MIVO_LOG_W(tag, "Queue full, event dropped");
    return false;
}
