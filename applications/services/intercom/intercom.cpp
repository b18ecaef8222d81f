// The link's public calls: sending on a channel, receive callbacks, its
// hub and state.
#include "intercom_i.h"

#include <algorithm>
#include <cstring>

#include "core/check.h"
#include "core/kernel.h"

// Cuts the data into pieces and gives each its own permit and buffer, so 2500 bytes go as 1019,
// 1019 and 462. It returns once the last piece is queued, not when it has left. Pieces queued
// before a time-out are still sent, and frames of other senders may come between two pieces.
size_t intercom_tx(Intercom* intercom, IntercomChannel channel, const uint8_t* data, size_t size,
                   uint32_t timeout) {
    mivo_check(intercom != nullptr);
    mivo_check(data != nullptr && size > 0);
    mivo_check(channel < IntercomChannelMax);
    const uint32_t start = mivo_get_tick();
    size_t sent = 0;
    uint32_t wait = timeout;
    for(;;) {
        // A failed link never gives the permit back: look up now and then
        // instead of blocking the sender for good.
        MivoStatus status;
        if(wait == MivoWaitForever) {
            do {
                if(intercom->failed)
                    return sent;
                status = mivo_semaphore_acquire(intercom->tx_semaphore, intercom_failed_poll_ms);
            } while(status != MivoStatusOk);
        } else {
            status = mivo_semaphore_acquire(intercom->tx_semaphore, wait);
            if(status != MivoStatusOk)
                return sent;
        }

        const size_t piece = std::min<size_t>(size - sent, INTERCOM_FRAME_DATA_SIZE);
        // The counter wraps at 2^32, a multiple of the slot count, so the buffers keep alternating
        // across the wrap.
        const unsigned slot = intercom->tx_taken.fetch_add(1) % intercom_tx_slots;
        IntercomFrame* frame = &intercom->tx_frames[slot];
        std::memcpy(frame->data, data + sent, piece);
        frame->data_size = static_cast<uint16_t>(piece);
        frame->channel = static_cast<uint8_t>(channel);
        intercom_frame_seal(frame);
        // Must follow the seal: the transmit interrupt may start this frame as soon as it reads
        // Filled, without waiting for the event below.
        intercom->tx_states[slot] = TxState::Filled;
        mivo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
        sent += piece;

        if(sent == size)
            return sent;
        if(timeout != MivoWaitForever) {
            const uint32_t elapsed = mivo_get_tick() - start;
            if(elapsed >= timeout)
                return sent;
            // The time-out covers the whole call: with 1000 given and 300 gone, the next permit is
            // awaited for 700.
            wait = timeout - elapsed;
        }
    }
}

void intercom_set_rx_callback(Intercom* intercom, IntercomChannel channel,
                              IntercomRxCallback callback, void* context) {
    mivo_check(intercom != nullptr);
    mivo_check(channel < IntercomChannelMax);
    // The receive thread copies the pair under this mutex but calls it after releasing, so the old
    // callback may still run after this returns.
    mivo_check(mivo_mutex_acquire(intercom->channels_mutex, MivoWaitForever) == MivoStatusOk);
    intercom->channels[channel].rx_callback = callback;
    intercom->channels[channel].callback_context = context;
    mivo_check(mivo_mutex_release(intercom->channels_mutex) == MivoStatusOk);
}

MivoPubSub* intercom_get_pubsub(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    return intercom->pubsub;
}

bool intercom_is_in_sync(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    return intercom->is_in_sync.load(std::memory_order_acquire);
}

void intercom_error_handling_disable(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    intercom->error_handling_disabled = true;
    // A frame started at count 4 sees 6 after a disable and enable, so its error is only logged.
    intercom->error_handling_switches++;
}

void intercom_error_handling_enable(Intercom* intercom) {
    mivo_check(intercom != nullptr);
    intercom->error_handling_disabled = false;
    intercom->error_handling_switches++;
}
