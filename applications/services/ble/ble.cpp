/**
 * @file ble.cpp
 * The BLE service's public calls: one system command at a time, each
 * waiting a bounded time for the BLE thread's answer.
 */
#include "ble_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"

#include <cstring>

// Turns each public call into one request that the BLE thread carries out. ble_send_message holds
// current_command_lock for the whole exchange, fills the shared buffer under ble_lock, posts an
// event and sleeps until the answer flag is set or its time is up. The other blocking calls are
// built on it, and ble_start, ble_stop and ble_forget chain two commands. UART and pairing calls
// bypass the command path and go straight to a service object or an atomic.
#define TAG "BLE"

namespace {

BleIntercomFrameHeader* ble_command_header(Ble* ble) {
    return reinterpret_cast<BleIntercomFrameHeader*>(ble->current_command);
}

BleServiceObject* ble_uart_service(Ble* ble, BleUartChannel channel) {
    mivo_check(ble != nullptr);
    // Any channel other than Nordic maps to HM10 below, so an out-of-range value has to stop here.
    mivo_check(channel < BleUartChannelCount);
    return ble->services[channel == BleUartChannelNordic ? BleServiceIndexNordicUart
                                                         : BleServiceIndexHm10Uart];
}

} // namespace

extern "C" {

bool ble_send_message(Ble* ble, BleSystemCommand command, void* data, size_t size,
                      uint32_t timeout_ms) {
    mivo_check(ble != nullptr);
    const uint32_t start = mivo_get_tick();
    // A name change the service sends itself holds the lock for a moment;
    // one whose answer is lost gives it back after its own bound.
    if(mivo_mutex_acquire(ble->current_command_lock, timeout_ms) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Command %u: BLE busy", static_cast<unsigned>(command));
        return false;
    }
    // An answer that arrived just as the previous caller timed out may have left the flag set;
    // uncleared, it would end this wait at once.
    mivo_event_flag_clear(ble->current_command_api_lock, API_LOCK_EVENT);
    // A status query needs 12 + 1 + 20 = 33 bytes, so the initial 13-byte buffer is replaced once
    // and then kept.
    const size_t needed = BLE_FRAME_HEADER_SIZE + 1 + size;
    if(ble->current_command_capacity < needed) {
        memmgr_free(ble->current_command);
        ble->current_command = static_cast<uint8_t*>(memmgr_calloc(1, needed));
        mivo_check(ble->current_command != nullptr);
        ble->current_command_capacity = needed;
    }
    mivo_check(mivo_mutex_acquire(ble->ble_lock, MivoWaitForever) == MivoStatusOk);
    BleIntercomFrameHeader* header = ble_command_header(ble);
    std::memset(header, 0, sizeof(*header));
    header->source = BleIntercomFrameSourceSystem;
    header->frame_type = BleIntercomFrameTypeRequest;
    header->command = command;
    header->data_size = static_cast<uint32_t>(size);
    if(size != 0)
        std::memcpy(ble->current_command + BLE_FRAME_HEADER_SIZE, data, size);
    ble->current_command_size = BLE_FRAME_HEADER_SIZE + size;
    ble->command_active = true;
    // The BLE thread compares this serial with that of the request it sent, which separates two
    // commands of the same kind.
    ble->command_serial++;
    mivo_check(mivo_mutex_release(ble->ble_lock) == MivoStatusOk);

    mivo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
    const uint32_t spent = mivo_get_tick() - start;
    // Time spent waiting for the lock counts: with 3000 ms allowed and 1200 ms spent, 1800 ms
    // remain for the answer.
    const uint32_t left = spent < timeout_ms ? timeout_ms - spent : 0;
    const uint32_t flags =
        mivo_event_flag_wait(ble->current_command_api_lock, API_LOCK_EVENT, MivoFlagWaitAny, left);

    // Under the BLE thread's lock: an answer is either in, or will be dropped.
    mivo_check(mivo_mutex_acquire(ble->ble_lock, MivoWaitForever) == MivoStatusOk);
    bool answered = !(flags & MivoFlagError) && (flags & API_LOCK_EVENT);
    // The answer may have come between the end of the wait and taking ble_lock, so the flag is
    // read once more.
    if(!answered && (mivo_event_flag_get(ble->current_command_api_lock) & API_LOCK_EVENT))
        answered = true;
    ble->command_active = false;
    bool result = false;
    if(answered) {
        result = header->result != 0;
        if(size != 0)
            std::memcpy(data, ble->current_command + BLE_FRAME_HEADER_SIZE, size);
    } else {
        MIVO_LOG_W(TAG, "Command %u: no answer within %lu ms", static_cast<unsigned>(command),
                   static_cast<unsigned long>(timeout_ms));
    }
    // Zeroing sets the command to BleCommandUnknown, so an event still pending for this call finds
    // nothing to send.
    std::memset(ble->current_command, 0, ble->current_command_capacity);
    mivo_check(mivo_mutex_release(ble->ble_lock) == MivoStatusOk);
    mivo_check(mivo_mutex_release(ble->current_command_lock) == MivoStatusOk);
    return result;
}

bool ble_init(Ble* ble) {
    return ble_send_message(ble, BleCommandInit, nullptr, 0, BLE_INIT_TIMEOUT_MS);
}

bool ble_start(Ble* ble) {
    return ble_init(ble) &&
           ble_send_message(ble, BleCommandEnable, nullptr, 0, BLE_COMMAND_TIMEOUT_MS);
}

bool ble_stop(Ble* ble) {
    // Disabling goes through init as well, so stopping a BLE that was never set up sets it up
    // first.
    return ble_init(ble) &&
           ble_send_message(ble, BleCommandDisable, nullptr, 0, BLE_COMMAND_TIMEOUT_MS);
}

bool ble_get_status(Ble* ble, BleStatus* status) {
    mivo_check(status != nullptr);
    // The caller's struct is overwritten even on failure; after a timeout it holds zeros, which
    // read as state Reset.
    BleStatus answer = {};
    const bool result =
        ble_send_message(ble, BleCommandGetStatus, &answer, sizeof(answer), BLE_COMMAND_TIMEOUT_MS);
    answer.remote_device_address[BLE_REMOTE_ADDRESS_SIZE - 1] = '\0';
    *status = answer;
    return result;
}

bool ble_forget(Ble* ble) {
    BleStatus status = {};
    if(!ble_get_status(ble, &status))
        return false;
    // This is the co-processor's own state from the answer, not the copy in ble->state.
    if(status.state == BleServiceStateError || status.state == BleServiceStateReset)
        return false;
    return ble_send_message(ble, BleCommandForgetPairing, nullptr, 0, BLE_COMMAND_TIMEOUT_MS);
}

void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t size) {
    // Value 1 carries data to the peer and value 0 brings data from it, as the two registrations
    // below show.
    ble_service_write_data(ble_uart_service(ble, channel), 1, data, size);
}

void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleUartRxCallback callback,
                              void* context) {
    ble_service_register_update_callback(ble_uart_service(ble, channel), 0, callback, context);
}

void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleUartTxDoneCallback callback,
                                   void* context) {
    ble_service_register_transmission_done_callback(ble_uart_service(ble, channel), 1, callback,
                                                    context);
}

BlePairingState ble_get_pairing_state(Ble* ble) {
    mivo_check(ble != nullptr);
    // An atomic read without ble_lock, so it can't be held up by a running command.
    return ble->pairing.load();
}

MivoPubSub* ble_get_status_pubsub(Ble* ble) {
    mivo_check(ble != nullptr);
    return ble->on_status_change;
}

} // extern "C"
