/**
 * @file fetch_client.h
 * One HTTP or HTTPS GET on a thread of its own: headers, body bytes,
 * progress and errors go to callbacks on that thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"
/** A connection that brings no byte for this long fails. */
#define FETCH_CLIENT_IDLE_TIMEOUT_MS 15000U

typedef struct {
    size_t total_download_size; /**< 0 when the server gave no length */
    size_t received_download_size;
    float speed_bytes_per_sec;
} FetchClientStatus;

typedef FetchClientStatus FetchLoaderStatus;

typedef struct FetchClient FetchClient;

typedef void (*FetchClientRawDataCallback)(const uint8_t* data, size_t length, void* context);
typedef void (*FetchClientHeaderCallback)(const char* header, size_t length, void* context);
typedef void (*FetchClientErrorCallback)(const char* message, void* context);
typedef void (*FetchClientStatusCallback)(FetchClientStatus status, void* context);

FetchClient* fetch_client_alloc(void);
/** Only while no fetch runs. */
void fetch_client_free(FetchClient* client);
void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);
/** Answers other than 2xx are errors and their body is not delivered,
 *  unless any_status is set (the body of any answer is then delivered). */
void fetch_client_set_accept_any_status(FetchClient* client, bool any_status);
/** How long a connection may stay silent; FETCH_CLIENT_IDLE_TIMEOUT_MS by default. */
void fetch_client_set_idle_timeout(FetchClient* client, uint32_t timeout_ms);
/** Only while no fetch runs; the URL is copied. */
void fetch_client_run(FetchClient* client, const char* url);
/** The running fetch closes its connection at its next poll. */
void fetch_client_forced_done(FetchClient* client);
bool fetch_client_is_processing_done(FetchClient* client);

#ifdef __cplusplus
}
#endif
