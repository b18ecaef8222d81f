/**
 * @file loader.h
 * The loader: runs one application of the generated tables at a time,
 * announces loads and ends on its hub, and runs the start-up hooks.
 */
#pragma once

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1,
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

typedef struct {
    LoaderEventType type;
} LoaderEvent;

/** Starts the application whose display name or id is `name`, with the
 *  argument text `args` (NULL or empty: none). `error_message`, when given,
 *  receives the status text. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args,
                          MivoString* error_message);

/** Asks the running application to exit. Ok once it accepted the exit
 *  signal (also for a repeated request while it is still ending); it ends
 *  later, announced by LoaderEventTypeApplicationStopped. */
LoaderStatus loader_stop(Loader* loader);

/** True while the running application has not installed its signal
 *  handler and was started less than `grace_ms` ago: it is still on its
 *  way to the point where it can accept MivoSignalExit, not refusing it. */
bool loader_is_app_starting(Loader* loader, uint32_t grace_ms);

/** True while an application runs or the loader is locked. */
bool loader_is_locked(Loader* loader);

/** Copies the running application's display name; false when none runs. */
bool loader_get_application_name(Loader* loader, MivoString* name);

/** The running application's answer to the thread signal; false when none
 *  runs. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);

/** Hub of LoaderEvent, published on the loader's thread. */
MivoPubSub* loader_get_pubsub(Loader* loader);

/** Keeps the loader from starting applications while nothing runs: true
 *  when it was idle and is now locked, false otherwise. */
bool loader_lock(Loader* loader);

/** Ends a loader_lock; halts when the loader is not locked. */
void loader_unlock(Loader* loader);

/** Entry of the "LoaderSrv" service thread. */
int32_t loader_srv(void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Loader> loader{RECORD_LOADER};
} // namespace records
#endif
