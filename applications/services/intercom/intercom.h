/**
 * @file intercom.h
 * The framed link to the radio co-processor: 1024-byte CRC-16 frames on
 * USART1, sixteen channels with one receive callback each, synchronisation
 * over the shared line, and a hub of link events. Clients open the record
 * "intercom".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

typedef enum {
    IntercomChannelInput = 0,
    IntercomChannelWifi = 1,
    IntercomChannelWifiData = 2,
    IntercomChannelStatusLights = 3,
    IntercomChannelCli = 4,
    IntercomChannelBle = 5,
    IntercomChannelCryptoBackup = 6,
    IntercomChannelTlsCrypto = 7,
    IntercomChannelMatter = 8,
    IntercomChannelDebug = 15, /**< reserved, no user */
    IntercomChannelMax = 16,
} IntercomChannel;

/** Receive callback of one channel, run in "IntercomRxSrv". The payload is
 *  valid only during the call: copy what you keep. */
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t size, void* context);

typedef enum {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
} IntercomError;

typedef enum {
    IntercomEventTypeError = 0,
    IntercomEventTypeSyncStateChanged = 1,
} IntercomEventTypeValue;

typedef uint8_t IntercomEventType;

typedef struct {
    IntercomEventType type;
    union {
        const char* message; /**< Error */
        bool is_in_sync;     /**< SyncStateChanged */
    };
} IntercomEvent;

typedef struct Intercom Intercom;

/** Service entry ("IntercomSrv"); never returns. */
int32_t intercom_srv(void* context);

/** Creates the link and the record "intercom"; returns once the initial
 *  synchronisation succeeded. */
Intercom* intercom_alloc(void);

/** Splits the data into frames of at most 1019 payload bytes and queues
 *  them one by one. Returns the bytes handed to the link before the
 *  time-out (ms, MivoWaitForever: no limit). Once the link has failed for
 *  good it returns what was queued so far instead of waiting. */
size_t intercom_tx(Intercom* intercom, IntercomChannel channel, const uint8_t* data, size_t size,
                   uint32_t timeout);

/** The channel's receive callback (NULL: none). */
void intercom_set_rx_callback(Intercom* intercom, IntercomChannel channel,
                              IntercomRxCallback callback, void* context);

/** Hub of IntercomEvent. */
MivoPubSub* intercom_get_pubsub(Intercom* intercom);

bool intercom_is_in_sync(Intercom* intercom);

/** Link errors are only logged from now on (the co-processor flasher). */
void intercom_error_handling_disable(Intercom* intercom);
/** Link errors stop the link again (the default). */
void intercom_error_handling_enable(Intercom* intercom);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Intercom> intercom{RECORD_INTERCOM};
} // namespace records
#endif
