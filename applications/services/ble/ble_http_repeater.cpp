/**
 * @file ble_http_repeater.cpp
 * The repeater that carries HTTP between a BLE peer on Nordic UART and the
 * local web server: what the peer writes goes to 127.0.0.1:80, the answer
 * comes back in notifications of at most one characteristic value each.
 */
#include "ble_http_repeater.h"
#include "ble_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/thread.h"
#include "network.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#define TAG "BleHttp"

namespace {

constexpr uint32_t kRepeaterLockTimeoutMs = 100;
constexpr uint32_t kTxDoneTimeoutMs = 1000;
constexpr int kPollMs = 1000;
constexpr uint32_t kStackSize = 8192;
constexpr const char* kServerUrl = "http://127.0.0.1:80";

MivoMutex* repeater_lock = nullptr;
BleHttpRepeater* repeater = nullptr;
// The local port of the repeater's connection to the server, host order; 0: none.
std::atomic<uint16_t> repeater_port{0};

void ble_http_repeater_tx(void* context, const uint8_t* data, size_t size) {
    BleHttpRepeater* self = static_cast<BleHttpRepeater*>(context);
    ble_uart_tx_data(self->ble, BleUartChannelNordic, data, size);
}

void ble_http_repeater_connect(BleHttpRepeater* self);

void ble_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    BleHttpRepeater* self = static_cast<BleHttpRepeater*>(c->fn_data);
    switch(ev) {
        case MG_EV_CONNECT:
            MIVO_LOG_D(TAG, "Connected");
            self->reopen_at_once = true;
            mivo_semaphore_release(self->uart_conn_sync);
            break;
        case MG_EV_WAKEUP: {
            const struct mg_str* data = static_cast<const struct mg_str*>(ev_data);
            mg_send(c, data->buf, data->len);
            mivo_semaphore_release(self->uart_conn_sync);
            break;
        }
        case MG_EV_READ:
            // A connection closed for a peer change answers nobody: its
            // bytes were meant for the last peer.
            if(!c->is_closing)
                ble_http_repeater_relay_to_peer(self, c->recv.buf, c->recv.len);
            c->recv.len = 0;
            break;
        case MG_EV_CLOSE:
            if(self->conn == c) {
                self->conn = nullptr;
                repeater_port.store(0);
            }
            // Writes that were waiting for this connection wait for the next.
            if(!self->exit.load()) {
                MIVO_LOG_I(TAG, "Reopen conn");
                self->reopen = true;
            }
            break;
        default:
            break;
    }
}

void ble_http_repeater_connect(BleHttpRepeater* self) {
    self->reopen = false;
    self->reopen_at_once = false;
    self->last_connect_tick = mivo_get_tick();
    // Not yet connected: writes wait until the connection takes them.
    while(mivo_semaphore_acquire(self->uart_conn_sync, 0) == MivoStatusOk) {
    }
    self->conn = mg_connect(&self->mgr, kServerUrl, ble_event_handler, self);
    if(self->conn == nullptr) {
        self->reopen = true;
        return;
    }
    // The server tells the bridge's connection from host clients by this port.
    repeater_port.store(ntohs(self->conn->loc.port));
}

void ble_uart_rx_callback(const uint8_t* data, size_t size, void* context) {
    BleHttpRepeater* self = static_cast<BleHttpRepeater*>(context);
    // Bounded: a repeater whose server never answers must not hold the BLE thread for good.
    const uint32_t start = mivo_get_tick();
    unsigned long id = 0;
    while(id == 0) {
        const uint32_t waited = mivo_get_tick() - start;
        if(waited >= BLE_HTTP_REPEATER_WRITE_TIMEOUT_MS ||
           mivo_semaphore_acquire(self->uart_conn_sync,
                                  BLE_HTTP_REPEATER_WRITE_TIMEOUT_MS - waited) != MivoStatusOk) {
            MIVO_LOG_W(TAG, "No connection, %zu bytes dropped", size);
            return;
        }
        // A go-ahead of the last peer's connection, given just before it
        // was dropped, is no go-ahead: the next connection's is waited for.
        id = self->conn_id.load();
    }
    if(!mg_wakeup(&self->mgr, id, data, size)) {
        MIVO_LOG_W(TAG, "Wake-up lost, %zu bytes dropped", size);
        mivo_semaphore_release(self->uart_conn_sync);
    }
}

void ble_uart_tx_done_callback(void* context) {
    BleHttpRepeater* self = static_cast<BleHttpRepeater*>(context);
    mivo_semaphore_release(self->wait);
}

int32_t ble_http_repeater_thread_handler(void* context) {
    BleHttpRepeater* self = static_cast<BleHttpRepeater*>(context);
    network_init_current_thread();
    while(!self->exit.load()) {
        // Nothing of one peer's exchange may reach the next: a request half
        // written, an answer on its way.
        if(self->peer_changed.exchange(false) && self->conn != nullptr) {
            MIVO_LOG_D(TAG, "BLE peer changed, server connection closed");
            self->conn->is_closing = 1;
            self->conn_id.store(0);
        }
        // A server that refuses at once would otherwise be asked again at
        // once, for ever: the next attempt waits out the poll interval.
        if(self->reopen &&
           (self->reopen_at_once || mivo_get_tick() - self->last_connect_tick >= kPollMs)) {
            ble_http_repeater_connect(self);
            self->conn_id.store(self->conn != nullptr ? self->conn->id : 0);
        }
        mg_mgr_poll(&self->mgr, kPollMs);
    }
    MIVO_LOG_D(TAG, "Ble repeater stopped");
    self->conn_id.store(0);
    repeater_port.store(0);
    network_deinit_current_thread();
    return 0;
}

} // namespace

extern "C" {

BleHttpRepeater* ble_http_repeater_alloc(Ble* ble) {
    BleHttpRepeater* self = mivo_new<BleHttpRepeater>();
    self->ble = ble;
    self->tx = ble_http_repeater_tx;
    self->tx_context = self;
    self->wait = mivo_semaphore_alloc(1, 0);
    self->uart_conn_sync = mivo_semaphore_alloc(1, 0);
    self->reopen = true;
    self->reopen_at_once = true;
    mg_mgr_init(&self->mgr);
    mg_wakeup_init(&self->mgr);
    if(ble != nullptr) {
        ble_uart_set_rx_callback(ble, BleUartChannelNordic, ble_uart_rx_callback, self);
        ble_uart_set_tx_done_callback(ble, BleUartChannelNordic, ble_uart_tx_done_callback, self);
    }
    self->thread =
        mivo_thread_alloc_ex("BleHttp", kStackSize, ble_http_repeater_thread_handler, self);
    return self;
}

void ble_http_repeater_free(BleHttpRepeater* self) {
    // A write after this must not reach the freed repeater.
    if(self->ble != nullptr) {
        ble_uart_set_rx_callback(self->ble, BleUartChannelNordic, nullptr, nullptr);
        ble_uart_set_tx_done_callback(self->ble, BleUartChannelNordic, nullptr, nullptr);
    }
    mivo_thread_free(self->thread);
    mg_mgr_free(&self->mgr);
    mivo_semaphore_free(self->wait);
    mivo_semaphore_free(self->uart_conn_sync);
    mivo_delete(self);
}

bool ble_http_repeater_relay_to_peer(BleHttpRepeater* self, const uint8_t* data, size_t size) {
    size_t at = 0;
    while(at < size) {
        const size_t piece =
            size - at < BLE_HTTP_REPEATER_PIECE_MAX ? size - at : BLE_HTTP_REPEATER_PIECE_MAX;
        self->tx(self->tx_context, data + at, piece);
        at += piece;
        if(mivo_semaphore_acquire(self->wait, kTxDoneTimeoutMs) != MivoStatusOk) {
            MIVO_LOG_W(TAG, "Error during send process");
            return false;
        }
    }
    return true;
}

uint16_t ble_http_repeater_connection_port(void) {
    return repeater_port.load();
}

void ble_http_repeater_init(Ble* ble) {
    MIVO_UNUSED(ble);
    repeater_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    // The repeater talks to the local server: wait for the IP stack.
    (void)mivo_record_open(RECORD_NETWORK);
}

void ble_http_repeater_start(Ble* ble) {
    if(mivo_mutex_acquire(repeater_lock, kRepeaterLockTimeoutMs) != MivoStatusOk)
        return;
    if(repeater == nullptr) {
        MIVO_LOG_D(TAG, "Start ble repeater");
        repeater = ble_http_repeater_alloc(ble);
        mivo_thread_start(repeater->thread);
    }
    mivo_mutex_release(repeater_lock);
}

void ble_http_repeater_peer_changed(Ble* ble) {
    MIVO_UNUSED(ble);
    if(mivo_mutex_acquire(repeater_lock, kRepeaterLockTimeoutMs) != MivoStatusOk)
        return;
    if(repeater != nullptr) {
        // The next peer's writes wait for the fresh connection.
        while(mivo_semaphore_acquire(repeater->uart_conn_sync, 0) == MivoStatusOk) {
        }
        repeater->conn_id.store(0);
        repeater->peer_changed.store(true);
        mg_wakeup(&repeater->mgr, 0, nullptr, 0);
    }
    mivo_mutex_release(repeater_lock);
}

void ble_http_repeater_stop(Ble* ble) {
    MIVO_UNUSED(ble);
    if(mivo_mutex_acquire(repeater_lock, kRepeaterLockTimeoutMs) != MivoStatusOk)
        return;
    if(repeater != nullptr) {
        MIVO_LOG_D(TAG, "Stop ble repeater");
        repeater->exit.store(true);
        // Cuts the poll's wait short.
        mg_wakeup(&repeater->mgr, 0, nullptr, 0);
        mivo_thread_join(repeater->thread);
        ble_http_repeater_free(repeater);
        repeater = nullptr;
    }
    mivo_mutex_release(repeater_lock);
}

} // extern "C"
