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
    /** The receive thread stopped reception for a requested attempt. */
    IntercomCustomEventRxPaused = 8,
};

/** How often a sender blocked on a failed link looks up (ms). */
constexpr uint32_t intercom_failed_poll_ms = 100;

/** Transmit frame buffers: a sender fills the next one while the other is
 *  on the wire. Still one frame in flight at a time, in the order filled. */
constexpr unsigned intercom_tx_slots = 2;

// Where a transmit frame is; only the holder of a permit moves it out of
// Idle, the service thread and the transmit interrupt move it on.
enum class TxState : uint8_t {
    Idle,     // permit free, held by a sender filling it or by a synchronisation attempt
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
    IntercomFrame tx_frames[intercom_tx_slots];
    IntercomFrame rx_frame;

    MivoMutex* channels_mutex;
    std::atomic<TxState> tx_states[intercom_tx_slots];
    // Frames are numbered as senders take them; frame n uses buffer
    // n % intercom_tx_slots. A permit frees the buffer of the oldest frame
    // still held, so the next number's buffer is free.
    std::atomic<uint32_t> tx_taken;
    uint32_t tx_next;                    // oldest frame not yet sent (service thread only)
    std::atomic<uint32_t> tx_start_tick; // also set by the transmit interrupt
    std::atomic<bool> failed;            // an error stopped the link until restart
    // The receive thread answers the next pause with RxPaused on the
    // service loop instead of the semaphore.
    std::atomic<bool> rx_pause_async;
    // Counts every switch of error handling. An error stops the link only
    // when error handling stayed on from the start of the attempt or frame
    // that met it: one begun while the flasher owned the co-processor was
    // meant for a run of it the flasher has ended since.
    std::atomic<uint32_t> error_handling_switches;
    std::atomic<uint32_t> tx_start_switches; // at the start of the frame in flight
    std::atomic<uint32_t> request_switches;  // when the co-processor's request came
    // A request of the co-processor is being answered; one more meanwhile
    // is kept, and answered when the attempt fails.
    std::atomic<bool> request_taken;
    std::atomic<bool> asked_again;
};
