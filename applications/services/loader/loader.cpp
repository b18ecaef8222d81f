/**
 * @file loader.cpp
 * The loader's public calls: each becomes one message to "LoaderSrv".
 */
#include "loader_i.h"

#include "core/api_call.h"
#include "core/check.h"

extern "C" {

// Hands requests from any thread to the loader's queue and returns the answers. Each call builds a
// message on its own stack, with a fresh locked api_lock, the arguments and a pointer to a local
// result, then passes it through this function. The callers read that local as soon as this
// returns, so the post must not return before the service has answered. Only the hub and the hook
// counter are read directly, without a message.
void loader_send_message(Loader* loader, LoaderMessage* message) {
    mivo_check(loader != nullptr);
    mivo_check(message != nullptr);
    mivo::api_post(loader->queue, *message, message->api_lock);
}

// The message carries the caller's pointers, not copies of the texts, so they must stay valid for
// the whole call. Only name is required; args and error_message may be null.
LoaderStatus loader_start(Loader* loader, const char* name, const char* args,
                          MivoString* error_message) {
    mivo_check(loader != nullptr);
    mivo_check(name != nullptr);
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = LoaderMessageTypeStart;
    message.start.name = name;
    message.start.args = args;
    message.start.error_message = error_message;
    message.status_value = &status;
    loader_send_message(loader, &message);
    return status;
}

LoaderStatus loader_stop(Loader* loader) {
    mivo_check(loader != nullptr);
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = LoaderMessageTypeStop;
    message.status_value = &status;
    loader_send_message(loader, &message);
    return status;
}

// Shared path for requests that have no arguments and a yes-or-no answer; the result starts as
// false.
static bool loader_ask(Loader* loader, LoaderMessageType type) {
    mivo_check(loader != nullptr);
    bool result = false;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = type;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result;
}

bool loader_is_locked(Loader* loader) {
    return loader_ask(loader, LoaderMessageTypeIsLocked);
}

bool loader_lock(Loader* loader) {
    return loader_ask(loader, LoaderMessageTypeLock);
}

void loader_unlock(Loader* loader) {
    // The answer is dropped, but the call still goes through the queue, in order with other
    // requests.
    loader_ask(loader, LoaderMessageTypeUnlock);
}

bool loader_is_app_starting(Loader* loader, uint32_t grace_ms) {
    mivo_check(loader != nullptr);
    bool result = false;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = LoaderMessageTypeIsAppStarting;
    message.grace_ms = grace_ms;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result;
}

bool loader_get_application_name(Loader* loader, MivoString* name) {
    mivo_check(loader != nullptr);
    mivo_check(name != nullptr);
    bool result = false;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = LoaderMessageTypeGetApplicationName;
    // The service writes into the caller's string, so no other thread may use it during the call.
    message.application_name = name;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result;
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    mivo_check(loader != nullptr);
    bool result = false;
    LoaderMessage message = {};
    message.api_lock = api_lock_alloc_locked();
    message.type = LoaderMessageTypeSendCustomSignal;
    message.custom_signal.signal = signal;
    // Passed on as a bare pointer; what it points to remains the caller's.
    message.custom_signal.arg = arg;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result;
}

MivoPubSub* loader_get_pubsub(Loader* loader) {
    mivo_check(loader != nullptr);
    return loader->pubsub;
}

size_t loader_get_hooks_running(Loader* loader) {
    mivo_check(loader != nullptr);
    // An atomic load, as the counter is read here outside the message queue; the value may be
    // outdated once returned.
    return __atomic_load_n(&loader->hooks_running, __ATOMIC_SEQ_CST);
}

} // extern "C"
