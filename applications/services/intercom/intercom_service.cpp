#include "intercom_i.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "intercom_frame.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_power.h"
#include "mivo_hal_serial.h"

#define TAG "IntercomSrv"

namespace {

constexpr uint32_t baud_rate = 11250000;
constexpr uint32_t tx_timeout_ms = 1000;
constexpr uint32_t sync_step_timeout_ms = 1000;
constexpr uint32_t initial_sync_retry_ms = 500;
constexpr uint32_t error_repeat_ms = 5000;
constexpr uint32_t sync_settle_ms = 100;

enum : uint32_t {
    IntercomThreadFlagFrameReceived = 1,
    IntercomThreadFlagSyncStarted = 2,
    IntercomThreadFlagSyncFinished = 4,
};

} // namespace

typedef struct {
    uint8_t leader;
    uint32_t interval;
    bool repeat_leader;
} IntercomSyncSequence;

static const IntercomSyncSequence intercom_sync_sequences[] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

static void intercom_error_handler(Intercom* intercom, IntercomError error, uint32_t since);

/* Interrupt context --------------------------------------------------------- */

static void intercom_serial_tx_callback(MivoHalSerialHandle*, MivoHalSerialTxEvent event,
                                        void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(!(event & MivoHalSerialTxEventComplete))
        return;
    // At most one frame is in flight. A transfer given up after its
    // time-out must not free the permit twice.
    for(unsigned slot = 0; slot < intercom_tx_slots; slot++) {
        TxState expected = TxState::InFlight;
        if(!intercom->tx_states[slot].compare_exchange_strong(expected, TxState::Done))
            continue;
        // The frame filled behind it is the next in order: it goes on the
        // wire now rather than after a round through the service thread,
        // which still frees this buffer.
        const unsigned next = (slot + 1) % intercom_tx_slots;
        TxState filled = TxState::Filled;
        if(intercom->tx_states[next].compare_exchange_strong(filled, TxState::InFlight)) {
            intercom->tx_start_tick = mivo_get_tick();
            intercom->tx_start_switches = intercom->error_handling_switches.load();
            mivo_hal_serial_dma_tx(intercom->serial,
                                   reinterpret_cast<const uint8_t*>(&intercom->tx_frames[next]),
                                   sizeof(IntercomFrame));
        }
        mivo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
        return;
    }
}

static void intercom_serial_rx_callback(MivoHalSerialHandle*, MivoHalSerialRxEvent event,
                                        void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(event & MivoHalSerialRxEventData) {
        mivo_thread_flags_set(mivo_thread_get_id(intercom->rx_thread),
                              IntercomThreadFlagFrameReceived);
    }
}

static void intercom_line_callback(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    // Each request is taken once. Another one while it is answered means
    // the co-processor restarted meanwhile: kept in case the attempt fails.
    if(intercom->request_taken.exchange(true)) {
        intercom->asked_again = true;
        return;
    }
    intercom->request_switches = intercom->error_handling_switches.load();
    mivo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
}

/* Serial port ---------------------------------------------------------------- */

static void intercom_serial_setup(Intercom* intercom) {
    mivo_hal_serial_init(intercom->serial, baud_rate);
    mivo_hal_serial_set_config(intercom->serial, MivoHalSerialConfigDataBits8,
                               MivoHalSerialConfigParityNone, MivoHalSerialConfigStopBits_1);
    mivo_hal_serial_set_hw_flow_control(intercom->serial, MivoHalSerialHwFlowControlRtsCts);
    mivo_hal_serial_set_callback(intercom->serial, intercom_serial_tx_callback,
                                 intercom_serial_rx_callback, intercom);
}

static void intercom_rx_pause(Intercom* intercom) {
    mivo_thread_flags_set(mivo_thread_get_id(intercom->rx_thread), IntercomThreadFlagSyncStarted);
    mivo_check(mivo_semaphore_acquire(intercom->sync_semaphore, MivoWaitForever) == MivoStatusOk);
}

static void intercom_rx_resume(Intercom* intercom) {
    mivo_thread_flags_set(mivo_thread_get_id(intercom->rx_thread), IntercomThreadFlagSyncFinished);
    mivo_check(mivo_semaphore_acquire(intercom->sync_semaphore, MivoWaitForever) == MivoStatusOk);
}

/* Events --------------------------------------------------------------------- */

static void intercom_publish_sync_state(Intercom* intercom, bool in_sync) {
    IntercomEvent event = {};
    event.type = IntercomEventTypeSyncStateChanged;
    event.is_in_sync = in_sync;
    mivo_pubsub_publish(intercom->pubsub, &event);
}

/* Transmission (service thread) ------------------------------------------------ */

static std::atomic<TxState>& intercom_oldest_state(Intercom* intercom) {
    return intercom->tx_states[intercom->tx_next % intercom_tx_slots];
}

// Starts the oldest frame once it is filled; the one before it must have
// left, so frames go out one at a time in the order they were taken.
static void intercom_start_transmission(Intercom* intercom) {
    TxState expected = TxState::Filled;
    if(!intercom_oldest_state(intercom).compare_exchange_strong(expected, TxState::InFlight))
        return;
    intercom->tx_start_tick = mivo_get_tick();
    intercom->tx_start_switches = intercom->error_handling_switches.load();
    mivo_event_loop_timer_start(intercom->tx_timer, tx_timeout_ms);
    const IntercomFrame* frame = &intercom->tx_frames[intercom->tx_next % intercom_tx_slots];
    mivo_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(frame),
                           sizeof(IntercomFrame));
}

// The oldest frame has left: stop the timer and move on to the next one.
// Returns whether there was one; its permit is the caller's to pass on.
static bool intercom_finish_transmission(Intercom* intercom) {
    TxState expected = TxState::Done;
    if(!intercom_oldest_state(intercom).compare_exchange_strong(expected, TxState::Idle))
        return false;
    mivo_event_loop_timer_stop(intercom->tx_timer);
    intercom->tx_next++;
    return true;
}

// Gives up the oldest frames, up to `most`, stopping at a buffer a sender
// still fills; the port is set up afresh so the stale DMA request cannot
// send the old frame later. Returns the number dropped, whose permits are
// the caller's.
static uint32_t intercom_abort_transmission(Intercom* intercom, uint32_t most) {
    mivo_event_loop_timer_stop(intercom->tx_timer);
    uint32_t dropped = 0;
    while(dropped < most && intercom_oldest_state(intercom) != TxState::Idle) {
        intercom_oldest_state(intercom) = TxState::Idle;
        intercom->tx_next++;
        dropped++;
    }
    intercom_rx_pause(intercom);
    mivo_hal_serial_deinit(intercom->serial);
    intercom_serial_setup(intercom);
    intercom_rx_resume(intercom);
    // A frame the interrupt started behind a dead one that completed just
    // now lost its transfer with the port: it is sent again.
    TxState in_flight = TxState::InFlight;
    intercom_oldest_state(intercom).compare_exchange_strong(in_flight, TxState::Filled);
    return dropped;
}

static void intercom_release_permits(Intercom* intercom, uint32_t count) {
    for(uint32_t i = 0; i < count; i++)
        mivo_check(mivo_semaphore_release(intercom->tx_semaphore) == MivoStatusOk);
}

static void intercom_tx_timer_callback(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(intercom_oldest_state(intercom) != TxState::InFlight)
        return;
    intercom_error_handler(intercom, IntercomErrorTransmit, intercom->tx_start_switches);
    // Only reached when the error does not stop the link: only the dead frame goes,
    // the one filled behind it is sent on the fresh port.
    intercom_release_permits(intercom, intercom_abort_transmission(intercom, 1));
    intercom_start_transmission(intercom);
}

/* Synchronisation (service thread) -------------------------------------------- */

static void intercom_sync_request(void) {
    mivo_hal_gpio_init(&gpio_917_irq, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_write(&gpio_917_irq, false);
    mivo_hal_cortex_delay_us(10);
    mivo_hal_gpio_write(&gpio_917_irq, true);
    mivo_hal_gpio_init(&gpio_917_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
}

static bool intercom_sync_serial(Intercom* intercom, const IntercomSyncSequence* sequence) {
    const uint32_t start = mivo_get_tick();
    bool send_leader = true;
    for(;;) {
        if(mivo_get_tick() - start >= sync_step_timeout_ms)
            return false;
        if(send_leader) {
            if(mivo_hal_serial_tx(intercom->serial, &sequence->leader, 1, sync_step_timeout_ms) < 1)
                return false;
            if(!mivo_hal_serial_tx_wait_complete(intercom->serial, sync_step_timeout_ms))
                return false;
            if(!sequence->repeat_leader)
                send_leader = false;
        }
        if(mivo_hal_serial_rx_available(intercom->serial)) {
            if(mivo_hal_serial_rx(intercom->serial) == sequence->leader)
                return true;
        }
        mivo_delay_ms(sequence->interval);
    }
}

// After the initial synchronisation the attempt needs every permit; frames
// that are filled or on the wire go out first, each within the transmit
// time-out. Counts the permits taken in `held`; returns false when a frame
// did not complete in time.
static bool intercom_claim_permits_for_sync(Intercom* intercom, uint32_t* held) {
    const uint32_t start = mivo_get_tick();
    for(;;) {
        while(*held < intercom_tx_slots &&
              mivo_semaphore_acquire(intercom->tx_semaphore, 0) == MivoStatusOk)
            (*held)++;
        if(*held == intercom_tx_slots)
            return true;
        switch(intercom_oldest_state(intercom).load()) {
            case TxState::Filled:
                intercom_start_transmission(intercom);
                break;
            case TxState::Done:
                // The permit passes straight to the attempt.
                if(intercom_finish_transmission(intercom))
                    (*held)++;
                continue;
            case TxState::InFlight:
                if(mivo_get_tick() - intercom->tx_start_tick >= tx_timeout_ms)
                    return false;
                break;
            case TxState::Idle:
                // A sender holds the permit and is filling the frame.
                if(mivo_get_tick() - start >= tx_timeout_ms)
                    return false;
                break;
        }
        mivo_delay_ms(1);
    }
}

// `reception_paused`: the receive thread already stopped reception for it.
// `since`: the switches of error handling when the attempt was asked for.
static bool intercom_try_sync(Intercom* intercom, bool reception_paused, uint32_t since) {
    // Permits the attempt gives (back) to the senders when it is done.
    uint32_t held = 0;
    if(intercom->is_initial_sync_done) {
        if(!intercom_claim_permits_for_sync(intercom, &held)) {
            // A frame held too long is judged by when it went out.
            const bool frame = intercom_oldest_state(intercom) == TxState::InFlight;
            intercom_error_handler(intercom, IntercomErrorTransmit,
                                   frame ? intercom->tx_start_switches.load() : since);
            // The error did not stop the link: drop the dead frames and go on.
            // Setting the port up afresh armed reception again.
            held += intercom_abort_transmission(intercom, intercom_tx_slots);
            reception_paused = false;
        }
    } else {
        // Nobody may have sent before the first success, which creates the
        // permits.
        mivo_check(mivo_semaphore_acquire(intercom->tx_semaphore, 0) != MivoStatusOk);
        held = intercom_tx_slots;
    }

    if(!reception_paused)
        intercom_rx_pause(intercom);
    // Bytes left over from an aborted frame must not pass for a leader.
    mivo_hal_serial_clear(intercom->serial, MivoHalSerialDirectionRx);
    bool success = true;
    for(const IntercomSyncSequence& sequence : intercom_sync_sequences) {
        if(!intercom_sync_serial(intercom, &sequence)) {
            success = false;
            break;
        }
    }

    if(success) {
        mivo_hal_gpio_remove_int_callback(&gpio_917_irq);
        mivo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_add_int_callback(&gpio_917_irq, intercom_line_callback, intercom);
        // Requests made during the attempt are answered by it; the next one
        // is taken from now on.
        intercom->asked_again = false;
        intercom->request_taken = false;
        // Only the transmit side is flushed: whatever was received after
        // the last echo is the start of the peer's first frame, which may
        // already wait in the FIFO; dropping it would shift every later
        // frame (and a frame read from inside the zeros of another passes
        // the check as an empty one). Stale bytes from before the attempt
        // were cleared when it began and the leader polls consumed the rest.
        mivo_hal_serial_clear(intercom->serial, MivoHalSerialDirectionTx);
        intercom_publish_sync_state(intercom, true);
        intercom->is_in_sync.store(true, std::memory_order_release);
        intercom->is_initial_sync_done = true;
        mivo_delay_ms(sync_settle_ms);
        intercom_release_permits(intercom, held);
    } else if(intercom->is_initial_sync_done) {
        intercom_error_handler(intercom, IntercomErrorSync, since);
        // The error did not stop the link: keep it able to resynchronise
        // once the co-processor is back.
        mivo_hal_gpio_remove_int_callback(&gpio_917_irq);
        mivo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_add_int_callback(&gpio_917_irq, intercom_line_callback, intercom);
        intercom_release_permits(intercom, held);
        // The co-processor restarted during the attempt and asked again:
        // nothing else would answer it.
        intercom->request_taken = false;
        if(intercom->asked_again.exchange(false) && !intercom->request_taken.exchange(true)) {
            intercom->request_switches = intercom->error_handling_switches.load();
            mivo_event_loop_set_custom_event(intercom->event_loop,
                                             IntercomCustomEventSyncRequested);
        }
    }

    intercom_rx_resume(intercom);
    return success;
}

static void intercom_custom_event_callback(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(events & IntercomCustomEventSyncRequested) {
        // A failed link stays stopped; its receive thread may never answer.
        // Reception stops first, and this loop goes on meanwhile: a receive
        // callback may be waiting for a thread that is itself waiting to
        // send. Had the attempt taken the permits and waited here for the
        // receive thread, the three would wait on each other for good, with
        // the link silent and every later request unheard.
        if(!intercom->failed) {
            intercom->rx_pause_async = true;
            mivo_thread_flags_set(mivo_thread_get_id(intercom->rx_thread),
                                  IntercomThreadFlagSyncStarted);
        }
    }
    if(events & IntercomCustomEventRxPaused) {
        if(!intercom->failed)
            intercom_try_sync(intercom, true, intercom->request_switches);
    }
    if(events & IntercomCustomEventFrameSent) {
        // Several may have left since the last look (the interrupt starts
        // the next one itself). The next frame goes first; the sender a
        // permit wakes fills the buffer just freed meanwhile.
        uint32_t finished = 0;
        while(intercom_finish_transmission(intercom))
            finished++;
        if(finished > 0) {
            if(intercom_oldest_state(intercom) == TxState::InFlight)
                mivo_event_loop_timer_start(intercom->tx_timer, tx_timeout_ms);
            intercom_start_transmission(intercom);
            intercom_release_permits(intercom, finished);
        }
    }
    if(events & IntercomCustomEventDataAvailable)
        intercom_start_transmission(intercom);
}

/* Errors ----------------------------------------------------------------------- */

static void intercom_error_handler(Intercom* intercom, IntercomError error, uint32_t since) {
    if(intercom->error_handling_disabled || intercom->error_handling_switches != since) {
        MIVO_LOG_E(TAG, "Intercom error in disabled state: %d", static_cast<int>(error));
        // A failed resynchronisation leaves the sides misaligned.
        if(error == IntercomErrorSync && intercom->is_in_sync.exchange(false)) {
            intercom_publish_sync_state(intercom, false);
        }
        return;
    }
    const char* message = "Other side has died";
    if(error == IntercomErrorSync) {
        message = "Externally requested sync failed";
    } else if(error == IntercomErrorFraming) {
        message = "Corrupted frame received";
    }
    intercom->failed = true;
    if(intercom->is_in_sync.exchange(false))
        intercom_publish_sync_state(intercom, false);
    for(;;) {
        IntercomEvent event = {};
        event.type = IntercomEventTypeError;
        event.message = message;
        mivo_pubsub_publish(intercom->pubsub, &event);
        MIVO_LOG_E(TAG, "%s", message);
        mivo_delay_ms(error_repeat_ms);
    }
}

/* Reception (thread "IntercomRxSrv") -------------------------------------------- */

static void intercom_rx_arm(Intercom* intercom) {
    mivo_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                                 sizeof(IntercomFrame));
}

static void intercom_rx_dispatch(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if(!intercom_frame_is_valid(frame)) {
        intercom_dump_frame(frame);
        intercom_error_handler(intercom, IntercomErrorFraming,
                               intercom->error_handling_switches.load());
        return;
    }
    if(frame->channel >= IntercomChannelMax)
        return;
    mivo_check(mivo_mutex_acquire(intercom->channels_mutex, MivoWaitForever) == MivoStatusOk);
    const IntercomChannelData channel = intercom->channels[frame->channel];
    mivo_check(mivo_mutex_release(intercom->channels_mutex) == MivoStatusOk);
    if(channel.rx_callback != nullptr) {
        channel.rx_callback(frame->data, frame->data_size, channel.callback_context);
    }
}

static int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    constexpr uint32_t all = IntercomThreadFlagFrameReceived | IntercomThreadFlagSyncStarted |
                             IntercomThreadFlagSyncFinished;
    for(;;) {
        const uint32_t flags = mivo_thread_flags_wait(all, MivoFlagWaitAny, MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        if(flags & IntercomThreadFlagFrameReceived) {
            intercom_rx_dispatch(intercom);
            intercom_rx_arm(intercom);
        }
        if(flags & IntercomThreadFlagSyncStarted) {
            mivo_hal_serial_dma_rx_stop(intercom->serial);
            if(intercom->rx_pause_async.exchange(false)) {
                mivo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventRxPaused);
            } else {
                mivo_check(mivo_semaphore_release(intercom->sync_semaphore) == MivoStatusOk);
            }
        }
        if(flags & IntercomThreadFlagSyncFinished) {
            intercom_rx_arm(intercom);
            mivo_check(mivo_semaphore_release(intercom->sync_semaphore) == MivoStatusOk);
        }
    }
}

/* Interface ---------------------------------------------------------------------- */

Intercom* intercom_alloc(void) {
    // Lives as long as the device: never freed.
    auto* intercom = new Intercom{};
    intercom->rx_thread =
        mivo_thread_alloc_service("IntercomRxSrv", 2048, intercom_rx_thread, intercom);
    intercom->sync_semaphore = mivo_semaphore_alloc(1, 0);
    intercom->event_loop = mivo_event_loop_alloc();
    intercom->tx_semaphore = mivo_semaphore_alloc(intercom_tx_slots, 0);
    intercom->tx_timer = mivo_event_loop_timer_alloc(
        intercom->event_loop, intercom_tx_timer_callback, MivoEventLoopTimerTypeOnce, intercom);
    intercom->channels_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    for(std::atomic<TxState>& state : intercom->tx_states)
        state = TxState::Idle;

    intercom->serial = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart1);
    mivo_check(intercom->serial != nullptr);
    intercom->pubsub = mivo_pubsub_alloc();
    intercom->error_handling_disabled = false;
    mivo_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event_callback,
                                              intercom);

    intercom_serial_setup(intercom);

    mivo_thread_start(intercom->rx_thread);
    mivo_record_create(RECORD_INTERCOM, intercom);

    for(;;) {
        intercom_sync_request();
        if(intercom_try_sync(intercom, false, intercom->error_handling_switches.load()))
            break;
        MIVO_LOG_E(TAG, "Initial sync failed, retrying in %ld ms",
                   static_cast<long>(initial_sync_retry_ms));
        mivo_delay_ms(initial_sync_retry_ms);
    }
    return intercom;
}

int32_t intercom_srv(void* context) {
    MIVO_UNUSED(context);
    if(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug)) {
        mivo_hal_power_reset_917(false);
        MIVO_LOG_I(TAG, "917 was reset");
    }
    Intercom* intercom = intercom_alloc();
    mivo_event_loop_run(intercom->event_loop);
    mivo_crash("Intercom event loop returned");
}
