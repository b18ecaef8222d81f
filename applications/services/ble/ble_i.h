/**
 * @file ble_i.h
 * Inside of the BLE service: its object, the system commands of channel 5
 * and the parts its files share.
 */
#pragma once

#include "ble.h"
#include "ble_frame.h"
#include "ble_service_base.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mivo_string.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/semaphore.h"
#include "intercom/intercom.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum : uint8_t {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandEnable = 2,
    BleCommandDisable = 3,
    BleCommandGetStatus = 4,
    BleCommandSetStatus = 5,
    BleCommandForgetPairing = 6,
    BleCommandSetDeviceName = 7,
    BleCommandCount = 8,
} BleSystemCommand;

typedef enum : uint32_t {
    BleEventTypeIncomingMessage = 1,
    BleEventTypeFrameReceived = 2,
    BleEventTypeDeviceNameChanged = 4,
    /** The link synchronised again: the co-processor may have restarted. */
    BleEventTypeCoprocessorRestarted = 8,
} BleEventType;

#define BLE_STATUS_SIZE 20U
#define BLE_SERVICE_MESSAGE_QUEUE_SIZE 5U
/** How long a name change the service sent itself may wait for its answer, ms. */
#define BLE_NAME_ANSWER_TIMEOUT_MS BLE_COMMAND_TIMEOUT_MS

static_assert(sizeof(BleStatus) == BLE_STATUS_SIZE);

typedef void (*BleServicePostProcessCallback)(Ble* ble);

struct Ble {
    BleServiceState state; /**< this side's copy, BLE thread */
    MivoMutex* ble_lock;
    MivoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    MivoMessageQueue* message_queue; /**< BleServiceObject* */
    MivoEventLoop* event_loop;
    Intercom* intercom;
    MivoString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[BLE_REMOTE_ADDRESS_SIZE];
    /** Whether the peer connected now is paired, as reports for this very
     *  connection say (BlePairingState); read from other threads. */
    std::atomic<uint8_t> pairing;
    /** The connection the pairing is about: connected, and the peer's
     *  address. BLE thread. */
    bool peer_connected;
    char peer_address[BLE_REMOTE_ADDRESS_SIZE];
    MivoPubSub* on_status_change;
    MivoApiLock current_command_api_lock;
    MivoMutex* current_command_lock;
    uint8_t* current_command; /**< header and data */
    size_t current_command_capacity;
    size_t current_command_size;
    /** A caller waits for current_command; under ble_lock. A late answer
     *  finds it false and is dropped. */
    bool command_active;
    /** Counts the callers' commands; under ble_lock. */
    uint32_t command_serial;
    /** The serial of the command whose request went out last. */
    uint32_t request_serial;
    /** System requests sent whose answers have not come, by command: a
     *  caller that gave up leaves its request counted until its answer or
     *  one to a later request shows it is over. BLE thread. */
    uint32_t unanswered[BleCommandCount];
    /** The command of the system request sent last. */
    uint8_t last_sent;
    /** Sent before a command whose kind still has an answer outstanding,
     *  so that answer cannot be taken for the command's own: BleCommandUnknown
     *  when none is out. Answers come in the order of the requests, so the
     *  barrier's shows every earlier one is in or lost. */
    uint8_t barrier;
    uint32_t barrier_serial;
    BleServicePostProcessCallback service_post_process_callback;
    MivoPubSubSubscription* name_subscription;
    /** Releases the command lock of a name change whose answer never came. */
    MivoEventLoopTimer* name_timer;
    MivoPubSubSubscription* link_subscription; /**< the link's hub */
    /** The link was in sync once since this service started. */
    std::atomic<bool> link_was_in_sync;
    /** Sets BLE up again after a co-processor restart, as a caller would;
     *  made at the first restart. */
    MivoThread* setup_thread;
    /** Whether that set-up enables BLE too (it was enabled before). */
    std::atomic<bool> setup_enables;
};

Ble* ble_alloc(void);

/** Sends a system command and waits up to timeout_ms for its answer; `data`
 *  (size bytes, or NULL) goes out and the answer's bytes come back in it. */
bool ble_send_message(Ble* ble, BleSystemCommand command, void* data, size_t size,
                      uint32_t timeout_ms);

/** The channel-5 receive callback ("IntercomRxSrv"). */
void ble_backend_intercom_rx_callback(const uint8_t* data, size_t size, void* context);

/** Repeater hooks: created once with the service, run while BLE is enabled. */
void ble_http_repeater_init(Ble* ble);
void ble_http_repeater_start(Ble* ble);
/** The BLE connection ended or another peer took it: what the repeater
 *  carried for the last one goes, answers included. */
void ble_http_repeater_peer_changed(Ble* ble);
void ble_http_repeater_stop(Ble* ble);

} // extern "C"
