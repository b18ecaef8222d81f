/**
 * @file loader_i.h
 * Inside of the loader: its object, its messages and their handlers.
 */
#pragma once

#include "loader.h"

#include "applications.h"
#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char* args;          /**< own copy of the argument text, or NULL */
    MivoThread* thread;  /**< running application, or NULL */
    bool insomniac;      /**< the insomnia counter was raised for it */
    bool exit_accepted;  /**< it accepted MivoSignalExit and is ending */
    uint32_t start_tick; /**< kernel tick at which it was started */
} LoaderAppData;

struct Loader {
    MivoEventLoop* event_loop;
    MivoMessageQueue* queue; /**< one LoaderMessage */
    MivoPubSub* pubsub;
    LoaderAppData app;
    bool locked; /**< locked with no application */
    /** Hook threads that have ended, to be joined and freed here. */
    MivoMessageQueue* finished_hooks;
    size_t hooks_running; /**< atomic: read by other threads */
};

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeIsAppStarting = 8,
    LoaderMessageTypeMax = 9,
} LoaderMessageType;

typedef struct {
    const char* name;
    const char* args;
    MivoString* error_message;
} LoaderMessageStartByName;

typedef struct {
    uint32_t signal;
    void* arg;
} LoaderMessageSignal;

typedef struct {
    MivoApiLock api_lock;
    LoaderMessageType type;
    union {
        LoaderMessageStartByName start;
        LoaderMessageSignal custom_signal;
        MivoString* application_name;
        uint32_t grace_ms;
    };
    union {
        LoaderStatus* status_value;
        bool* bool_value;
    };
} LoaderMessage;

Loader* loader_alloc(void);

/** Puts the message into the queue and, when it carries an API lock, waits
 *  for the answer and frees the lock. */
void loader_send_message(Loader* loader, LoaderMessage* message);

/** First row whose name or application id equals `name`: settings, system,
 *  debug, then main applications. */
const NorvaneInternalApplication* loader_find_application_by_name(const char* name);

/** Start-up hooks whose threads have not yet been joined and freed. */
size_t loader_get_hooks_running(Loader* loader);

#ifdef __cplusplus
}
#endif
