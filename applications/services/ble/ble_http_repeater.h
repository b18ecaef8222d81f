/**
 * @file ble_http_repeater.h
 * The HTTP repeater between Nordic UART and the local web server ("BleHttp").
 */
#pragma once

#include "ble.h"

#include "core/semaphore.h"
#include "core/thread.h"
#include "mongoose.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

/** One characteristic value: the most one notification carries. */
#define BLE_HTTP_REPEATER_PIECE_MAX 237U
/** How long a peer's write waits for the connection to take it, ms. */
#define BLE_HTTP_REPEATER_WRITE_TIMEOUT_MS 5000U

/** Sends one piece to the peer. */
typedef void (*BleHttpRepeaterTx)(void* context, const uint8_t* data, size_t size);

typedef struct {
    struct mg_mgr mgr;
    struct mg_connection* conn;         /**< repeater thread only */
    std::atomic<unsigned long> conn_id; /**< 0: not connected */
    MivoThread* thread;
    MivoSemaphore* wait;           /**< a piece was confirmed sent */
    MivoSemaphore* uart_conn_sync; /**< the connection takes the next write */
    Ble* ble;
    BleHttpRepeaterTx tx;
    void* tx_context;
    std::atomic<bool> exit;
    /** The BLE peer changed: the connection to the server starts afresh. */
    std::atomic<bool> peer_changed;
    bool reopen;                /**< repeater thread only */
    bool reopen_at_once;        /**< repeater thread only: the last one connected */
    uint32_t last_connect_tick; /**< repeater thread only */
} BleHttpRepeater;

/** With ble NULL nothing is registered (tests set tx themselves). */
BleHttpRepeater* ble_http_repeater_alloc(Ble* ble);
/** Unregisters the characteristic callbacks first; the thread must be done. */
void ble_http_repeater_free(BleHttpRepeater* repeater);
/** The server's bytes to the peer in pieces, each waiting for its tx-done;
 *  false when one was not confirmed within 1000 ms (the rest is dropped). */
bool ble_http_repeater_relay_to_peer(BleHttpRepeater* repeater, const uint8_t* data, size_t size);

} // extern "C"
