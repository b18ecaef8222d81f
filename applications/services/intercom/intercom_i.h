/**
 * @file intercom_i.h
 * The link's own structures, shared by its public calls and its thread.
 */
#pragma once

#include <atomic>

#include "core/event_loop.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "intercom.h"
#include "intercom_frame.h"
#include "mivo_hal_serial.h"

/** Custom events of the service's loop. */
enum : uint32_t {
    IntercomCustomEventSyncRequested = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
};

/** How often a sender blocked on a failed link looks up (ms). */
constexpr uint32_t intercom_failed_poll_ms = 100;

// Where the one transmit frame is; only the holder of the permit moves it
// out of Idle, the service thread and the transmit interrupt move it on.
enum class TxState : uint8_t {
    Idle,     // permit free or held by a synchronisation attempt
    Filled,   // a sender filled the frame, DataAvailable is on its way
    InFlight, // DMA started, completion awaited
    Done,     // DMA completed, FrameSent is on its way
};

typedef struct {
    IntercomRxCallback rx_callback;
    void* callback_context;
} IntercomChannelData;

struct Intercom {
    MivoThread* rx_thread;
    MivoSemaphore* sync_semaphore;
    MivoEventLoop* event_loop;
    MivoSemaphore* tx_semaphore;
    MivoEventLoopTimer* tx_timer;
    MivoHalSerialHandle* serial;
    MivoPubSub* pubsub;
    bool is_initial_sync_done;
    std::atomic<bool> error_handling_disabled;
    std::atomic<bool> is_in_sync;
    IntercomChannelData channels[IntercomChannelMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;

    MivoMutex* channels_mutex;
    std::atomic<TxState> tx_state;
    uint32_t tx_start_tick;
    std::atomic<bool> failed; // an error stopped the link until restart
};
