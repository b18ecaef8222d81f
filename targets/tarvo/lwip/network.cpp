// The network start-up hook and the per-thread set-up of socket users.
#include "network.h"

#include "lwip/tcpip.h"

#include "core/check.h"
#include "core/record.h"
#include "core/semaphore.h"

namespace {

// Called by the stack once it is initialised; arg is the semaphore that network_on_system_start
// waits on.
void tcpip_init_done(void* arg) {
    mivo_check(arg != nullptr);
    mivo_semaphore_release(static_cast<MivoSemaphore*>(arg));
}

} // namespace

extern "C" {

void network_on_system_start(void) {
    MivoSemaphore* ready = mivo_semaphore_alloc(1, 0);
    tcpip_init(tcpip_init_done, ready);
    // tcpip_init does not wait for its thread, so this does. The semaphore can be freed only
    // afterwards, and the record appears only when the stack is running.
    mivo_check(mivo_semaphore_acquire(ready, MivoWaitForever) == MivoStatusOk);
    mivo_semaphore_free(ready);
    mivo_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(void) {
    netconn_thread_init();
}

void network_deinit_current_thread(void) {
    netconn_thread_cleanup();
}

} // extern "C"
