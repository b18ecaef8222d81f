/**
 * @file ble.h
 * Bluetooth Low Energy on the radio co-processor: start, stop, status,
 * pairing, and two UART-like data channels for peers. Clients open the
 * record "ble" (it exists once the IP stack runs).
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

#define RECORD_BLE "ble"

/** Longest a blocking call waits for the co-processor's answer, ms. */
#define BLE_COMMAND_TIMEOUT_MS 3000U
/** Longest the first initialisation (Init and the five services) may take, ms. */
#define BLE_INIT_TIMEOUT_MS 10000U

#define BLE_REMOTE_ADDRESS_SIZE 18U

typedef enum {
    BleServiceStateReset = 0,
    BleServiceStateInitialization = 1,
    BleServiceStateReady = 2,
    BleServiceStateAdvertising = 3,
    BleServiceStateConnected = 4,
    BleServiceStateError = 5,
    BleServiceStateCount = 6,
} BleServiceStateValue;

typedef uint8_t BleServiceState;

typedef enum {
    BlePairingStateUnkown = 0,
    BlePairingStateNotPaired = 1,
    BlePairingStatePaired = 2,
    BlePairingStateCount = 3,
} BlePairingStateValue;

typedef uint8_t BlePairingState;

/** As the co-processor reports it (20 bytes). */
typedef struct {
    BleServiceState state;
    BlePairingState pairing;
    char remote_device_address[BLE_REMOTE_ADDRESS_SIZE]; /**< zero-terminated text */
} BleStatus;

typedef enum {
    BleUartChannelNordic = 0,
    BleUartChannelHM10 = 1,
    BleUartChannelCount = 2,
} BleUartChannelValue;

typedef uint8_t BleUartChannel;

/** Bytes a peer wrote; runs on the BLE thread. */
typedef void (*BleUartRxCallback)(const uint8_t* data, size_t size, void* context);
/** A write to the peer was sent; runs on the BLE thread. */
typedef void (*BleUartTxDoneCallback)(void* context);

typedef struct Ble Ble;

/** Service entry ("BleSrv"); never returns. */
int32_t ble_srv(void* context);

/* The calls below block (not on the BLE thread) and answer false when the
 * co-processor refused, an error state is involved, or no answer came in
 * time. */

/** Initialises BLE on the co-processor once (later calls find it done). */
bool ble_init(Ble* ble);
/** ble_init, then advertising on. */
bool ble_start(Ble* ble);
/** ble_init, then advertising off. */
bool ble_stop(Ble* ble);
/** The co-processor's status. */
bool ble_get_status(Ble* ble, BleStatus* status);
/** Forgets the paired peer; false without asking while BLE is in Reset or Error. */
bool ble_forget(Ble* ble);

/** Sends data to the peer on a channel (at most 237 bytes on Nordic UART,
 *  100 on HM10); returns at once. */
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t size);
/** Called with what a peer writes on the channel (NULL: nobody). */
void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleUartRxCallback callback,
                              void* context);
/** Called when a write to the channel's peer has been sent (NULL: nobody). */
void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleUartTxDoneCallback callback,
                                   void* context);

/** The pairing state the co-processor last reported; asks nothing. */
BlePairingState ble_get_pairing_state(Ble* ble);

/** Local port (host order) of the HTTP repeater's loopback connection to the
 *  web server, by which the server tells bridged requests; 0 while none. */
uint16_t ble_http_repeater_connection_port(void);

/** Hub on which an empty message follows each status the co-processor reports. */
MivoPubSub* ble_get_status_pubsub(Ble* ble);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Ble> ble{RECORD_BLE};
} // namespace records
#endif
