/**
 * @file fetch_loader.h
 * Downloads a URL into a file on a thread of its own, with progress, error
 * texts and a final result.
 */
#pragma once

#include "fetch_client.h"

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FetchLoaderDoneStatusSuccess = 0,
    FetchLoaderDoneStatusFailure = 1,
    FetchLoaderDoneStatusAbort = 2,
} FetchLoaderDoneStatus;

typedef struct FetchLoader FetchLoader;

typedef void (*FetchLoaderStatusCallback)(FetchLoaderStatus status, void* context);
typedef void (*FetchLoaderStateCallback)(const MivoString* text, void* context);
typedef void (*FetchLoaderDoneCallback)(FetchLoaderDoneStatus status, void* context);

FetchLoader* fetch_loader_alloc(void);
/** Only while idle. */
void fetch_loader_free(FetchLoader* loader);
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback,
                                      void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback,
                                     void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback,
                                    void* context);
/** False when a download runs already. */
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
/** Stops a running download and waits up to 5 s for the loader to end. */
void fetch_loader_forced_done(FetchLoader* loader);
bool fetch_loader_is_processing_done(FetchLoader* loader);

#ifdef __cplusplus
}
#endif
