/**
 * @file ble_service.cpp
 * The "BleSrv" thread: callers' system commands, the co-processor's answers
 * and status reports on channel 5, and the GATT services' messages.
 */
#include "ble_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"
#include "device_name/device_name.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// Runs BLE as a state machine on one event loop thread. Callers' commands, frames from the
// co-processor, name changes and link restarts arrive as event bits, and messages of the GATT
// services arrive through a queue. kCommands pairs the handler that sends a command with the one
// that takes its answer; ble_answer then wakes the caller. Since answers carry no serial, the code
// counts unanswered requests and relies on their order to tell a late answer from the current one.
// The command buffer, the state and the counters are handled under ble_lock.
#define TAG "BLE"
#define TAG_U5 "BLE_U5"

namespace {

// Bounds the waits for ble_lock in the event callback, for the command lock on a name change and
// for the mailbox.
constexpr uint32_t kLockTimeoutMs = 100;

BleIntercomFrameHeader* ble_command_header(Ble* ble) {
    return reinterpret_cast<BleIntercomFrameHeader*>(ble->current_command);
}

bool ble_send_frame(Ble* ble, const uint8_t* frame, size_t size) {
    const size_t sent =
        intercom_tx(ble->intercom, IntercomChannelBle, frame, size, MivoWaitForever);
    // A frame that did not go out whole is not counted below, because no answer to it can be
    // expected.
    if(sent != size) {
        MIVO_LOG_E(TAG, "Frame not sent");
        return false;
    }
    BleIntercomFrameHeader header;
    std::memcpy(&header, frame, sizeof(header));
    // Only system requests enter the count; last_sent together with the counts later identifies
    // the answer to the newest request.
    if(header.source == BleIntercomFrameSourceSystem &&
       header.frame_type == BleIntercomFrameTypeRequest && header.command < BleCommandCount) {
        ble->unanswered[header.command]++;
        ble->last_sent = header.command;
    }
    return true;
}

void ble_send_device_name(Ble* ble);

/** Sends a request that only marks the place in the order of answers: a
 *  status query, or the device name again while a status answer is out. */
void ble_send_barrier(Ble* ble, uint8_t command) {
    // The barrier should be of a kind with no answer outstanding. If an Enable timed out and is
    // tried again, a status query goes first; if a GetStatus timed out and is tried again, the
    // device name goes first.
    const bool status_free =
        command != BleCommandGetStatus && ble->unanswered[BleCommandGetStatus] == 0;
    ble->barrier = status_free ? BleCommandGetStatus : BleCommandSetDeviceName;
    // Ties the barrier to the present caller, so that its answer does not release a later caller's
    // command.
    ble->barrier_serial = ble->command_serial;
    MIVO_LOG_I(TAG, "Command %u: an earlier answer may still come, %u first",
               static_cast<unsigned>(command), static_cast<unsigned>(ble->barrier));
    if(ble->barrier == BleCommandSetDeviceName) {
        ble_send_device_name(ble);
        return;
    }
    uint8_t frame[BLE_FRAME_HEADER_SIZE + BLE_STATUS_SIZE] = {};
    BleIntercomFrameHeader header = {};
    header.source = BleIntercomFrameSourceSystem;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = BleCommandGetStatus;
    header.data_size = BLE_STATUS_SIZE;
    std::memcpy(frame, &header, sizeof(header));
    ble_send_frame(ble, frame, sizeof(frame));
}

/** Sends the caller's command as a request, once no answer of its kind
 *  that a caller gave up on can still come. */
void ble_command_request_process(Ble* ble) {
    BleIntercomFrameHeader* header = ble_command_header(ble);
    // Example: a GetStatus timed out and its count is still 1. Sending another now would let the
    // old answer pass for the new one, so the command stays in the buffer until ble_handle_mailbox
    // sees the barrier's answer and calls this again.
    if(ble->unanswered[header->command] != 0) {
        ble_send_barrier(ble, header->command);
        return;
    }
    header->source = BleIntercomFrameSourceSystem;
    header->frame_type = BleIntercomFrameTypeRequest;
    // If sending fails, request_serial keeps its old value and nobody is answered; the caller's
    // own timeout ends the wait.
    if(ble_send_frame(ble, ble->current_command, BLE_FRAME_HEADER_SIZE + header->data_size))
        ble->request_serial = ble->command_serial;
}

/** Answers the waiting caller; nobody waits any more for a late one. */
void ble_answer(Ble* ble, bool result) {
    // command_active stays true until the caller has woken and taken ble_lock, so this check does
    // not stop a second answer to the same command. Where that could happen, the callers of this
    // function look at the event flag first.
    if(!ble->command_active) {
        MIVO_LOG_W(TAG, "Answer without a waiting command dropped");
        return;
    }
    // The result is written before the flag is set, because the flag is what lets the caller go on
    // to read it.
    ble_command_header(ble)->result = result ? 1 : 0;
    mivo_event_flag_set(ble->current_command_api_lock, API_LOCK_EVENT);
}

void ble_send_device_name(Ble* ble) {
    DeviceName* device_name = mivo::record_open(records::device_name);
    MivoString* name = mivo_string_alloc();
    device_name_get(device_name, name);
    mivo_record_close(RECORD_DEVICE_NAME);
    // The terminating zero travels with the name: a name of 4 bytes gives 5 bytes of data and a
    // frame of 17.
    const size_t data_size = mivo_string_size(name) + 1;
    const size_t total = BLE_FRAME_HEADER_SIZE + data_size;
    // The longest name that fits has 486 bytes, as 12 + 486 + 1 = 499 is still below the limit.
    // For a longer one nothing is sent, and a command lock held for the change is given back by
    // name_timer.
    if(total >= BLE_FRAME_LIMIT) {
        MIVO_LOG_W(TAG, "Device name too long for a frame");
        mivo_string_free(name);
        return;
    }
    uint8_t* frame = static_cast<uint8_t*>(memmgr_calloc(1, total));
    BleIntercomFrameHeader header = {};
    header.source = BleIntercomFrameSourceSystem;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = BleCommandSetDeviceName;
    header.data_size = static_cast<uint32_t>(data_size);
    std::memcpy(frame, &header, sizeof(header));
    std::memcpy(frame + BLE_FRAME_HEADER_SIZE, mivo_string_get_cstr(name), data_size);
    ble_send_frame(ble, frame, total);
    memmgr_free(frame);
    mivo_string_free(name);
}

// Request operations: the frame is the caller's command -----------------------

void ble_command_init_request(Ble* ble) {
    // The state remains Reset until the last service is ready, not merely until the co-processor
    // has answered. A caller that comes after one that timed out in between therefore sends Init
    // again.
    switch(ble->state) {
        case BleServiceStateReset:
            ble_command_request_process(ble);
            break;
        // Already set up, so the caller gets its answer without any traffic. This makes the
        // ble_init in front of every start and stop cheap.
        case BleServiceStateReady:
        case BleServiceStateAdvertising:
        case BleServiceStateConnected:
            ble_answer(ble, true);
            break;
        case BleServiceStateError:
            MIVO_LOG_W(TAG, "No init, error occured");
            ble_answer(ble, false);
            break;
        default:
            break; // the running initialisation answers
    }
}

void ble_command_enable_request(Ble* ble) {
    MIVO_LOG_I(TAG, "BleCommandEnable request");
    // ble_start runs init first, so the usual state here is Ready or one in which advertising is
    // already on.
    switch(ble->state) {
        case BleServiceStateReady:
            ble_command_request_process(ble);
            break;
        case BleServiceStateAdvertising:
        case BleServiceStateConnected:
            ble_answer(ble, true);
            break;
        case BleServiceStateError:
            MIVO_LOG_W(TAG, "No enable, error occured");
            ble_answer(ble, false);
            break;
        default:
            break;
    }
}

void ble_command_disable_request(Ble* ble) {
    MIVO_LOG_I(TAG, "BleCommandDisable request");
    // Unlike enabling, this is sent in every state but Error, even when the local state says BLE
    // is already off.
    if(ble->state == BleServiceStateError) {
        MIVO_LOG_W(TAG, "No disable, error occured");
        ble_answer(ble, false);
        return;
    }
    ble_command_request_process(ble);
}

void ble_command_send_request(Ble* ble) {
    // No local state is consulted, so a status query goes out even in Error; ble_status_check then
    // decides what the caller is told.
    ble_command_request_process(ble);
}

void ble_command_set_device_name_request(Ble* ble) {
    // The name is read from its record at the moment of sending, so the command in the buffer
    // needs no data and the latest name goes out.
    ble_send_device_name(ble);
}

// Response operations and the status report: the frame is the co-processor's

/** The status result check shared by GetStatus and SetStatus. */
bool ble_status_check(Ble* ble, bool result, const BleStatus& status) {
    // A failed result is treated as an error of the whole service, not just of this query.
    if(!result) {
        ble->state = BleServiceStateError;
        MIVO_LOG_W(TAG, "Failed to get state from remote");
        return false;
    }
    // A good report does not lift a local Error; while it lasts, status calls answer false
    // although the data is still copied back.
    if(ble->state == BleServiceStateError) {
        MIVO_LOG_W(TAG, "Local service error");
        return false;
    }
    if(status.state == BleServiceStateError) {
        ble->state = BleServiceStateError;
        MIVO_LOG_W(TAG, "Remote service error");
        return false;
    }
    return true;
}

/** Access over BLE is per connection. A report that ends the connection or
 *  names another peer leaves no one paired, whatever it says; only a later
 *  report for the same connection can say its peer paired (a bonded phone
 *  that comes back is reported paired again once its link is encrypted). */
void ble_note_connection(Ble* ble, bool result, const BleStatus& status) {
    const bool connected = result && status.state == BleServiceStateConnected;
    // Two reports without a connection count as the same whatever address they carry; with a
    // connection the addresses must match too.
    const bool same = connected == ble->peer_connected &&
                      (!connected || std::strncmp(ble->peer_address, status.remote_device_address,
                                                  BLE_REMOTE_ADDRESS_SIZE) == 0);
    // If the first report for a new peer already says paired, same is false and NotPaired is
    // stored. A second report with the same address and paired then stores Paired.
    const bool paired = connected && same && status.pairing == BlePairingStatePaired;
    // Stored before the early return, since the pairing can change while the connection stays the
    // same.
    ble->pairing.store(paired ? BlePairingStatePaired : BlePairingStateNotPaired);
    if(same)
        return;
    ble->peer_connected = connected;
    std::memset(ble->peer_address, 0, sizeof(ble->peer_address));
    if(connected)
        std::memcpy(ble->peer_address, status.remote_device_address, BLE_REMOTE_ADDRESS_SIZE);
    // Reached only when the connection ended, began or changed its peer, so repeated reports do
    // not interrupt a running HTTP exchange.
    ble_http_repeater_peer_changed(ble);
}

/** BLE switched off: no connection is left, and no one paired. */
void ble_forget_connection(Ble* ble) {
    // The repeater is not told of a peer change here, because both callers stop it right
    // afterwards.
    ble->pairing.store(BlePairingStateNotPaired);
    ble->peer_connected = false;
    std::memset(ble->peer_address, 0, sizeof(ble->peer_address));
}

BleStatus ble_frame_status(const BleIntercomFrameGeneric& frame) {
    BleStatus status = {};
    // Short data leaves the rest zero and long data is cut at 20 bytes: a data_size of 2 yields
    // state and pairing with an empty address.
    const size_t size =
        frame.header.data_size < sizeof(status) ? frame.header.data_size : sizeof(status);
    std::memcpy(&status, frame.data, size);
    // The address comes from outside, and later users treat it as text, so its end is enforced
    // here.
    status.remote_device_address[BLE_REMOTE_ADDRESS_SIZE - 1] = '\0';
    return status;
}

void ble_service_init_wait_callback(Ble* ble) {
    // Error is never left while the device runs: a report or a status check
    // that set it meanwhile ends the initialisation, whatever the services say.
    if(ble->state == BleServiceStateError) {
        ble->service_post_process_callback = nullptr;
        // When a failing service caused the Error, the caller was already answered there; the flag
        // shows that and prevents a second answer.
        if(!(mivo_event_flag_get(ble->current_command_api_lock) & API_LOCK_EVENT))
            ble_answer(ble, false);
        return;
    }
    // Runs again after a service's message has been handled, and returns early until the last one
    // is ready.
    for(BleServiceObject* service : ble->services) {
        if(!ble_service_is_ready(service))
            return;
    }
    ble->state = BleServiceStateReady;
    ble->service_post_process_callback = nullptr;
    ble_answer(ble, true);
    // Initialisation can run again after a co-processor restart; the subscription from the first
    // run is kept, so a name change does not arrive twice.
    if(ble->name_subscription == nullptr) {
        DeviceName* device_name = mivo::record_open(records::device_name);
        ble->name_subscription = mivo_pubsub_subscribe(
            device_name_get_pubsub(device_name),
            [](void* message, void* context) {
                MIVO_UNUSED(message);
                Ble* self = static_cast<Ble*>(context);
                // The publisher's thread only posts an event. Sending needs the command lock and
                // ble_lock, which are left to the BLE thread.
                mivo_event_loop_set_custom_event(self->event_loop, BleEventTypeDeviceNameChanged);
            },
            ble);
    }
}

void ble_command_init_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    MIVO_UNUSED(frame);
    // The caller is not answered yet. From here on the outcome depends on the services, whose
    // messages lead to this callback.
    ble->service_post_process_callback = ble_service_init_wait_callback;
    // The queue has five places and this thread is also its reader, so no place becomes free while
    // the loop runs.
    for(BleServiceObject* service : ble->services)
        ble_service_enqueue_init(service);
    // This request is counted like any other, but the command lock belongs to the waiting caller,
    // so its answer releases nothing.
    ble_send_device_name(ble);
}

/** An answer that came while an Error was set meanwhile: Error stays. */
bool ble_error_stays(Ble* ble) {
    if(ble->state != BleServiceStateError)
        return false;
    MIVO_LOG_W(TAG, "Local service error");
    ble_answer(ble, false);
    return true;
}

void ble_command_enable_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    if(ble_error_stays(ble))
        return;
    const bool result = frame.header.result != 0;
    ble_answer(ble, result);
    // Changing the state after answering is no race: the woken caller needs ble_lock, which this
    // thread still holds.
    ble->state = result ? BleServiceStateAdvertising : BleServiceStateError;
    ble_http_repeater_start(ble);
}

void ble_command_disable_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    if(ble_error_stays(ble)) {
        // The co-processor has switched BLE off all the same.
        ble_forget_connection(ble);
        ble_http_repeater_stop(ble);
        return;
    }
    const bool result = frame.header.result != 0;
    ble_answer(ble, result);
    ble->state = result ? BleServiceStateReady : BleServiceStateError;
    ble_forget_connection(ble);
    // Stopping joins the repeater's thread from here. If that thread is waiting for a tx-done,
    // which is delivered on this very thread, it has to run into its 1000 ms limit first, and the
    // BLE thread is held up meanwhile.
    ble_http_repeater_stop(ble);
}

void ble_command_get_status_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    const BleStatus status = ble_frame_status(frame);
    const bool result = ble_status_check(ble, frame.header.result != 0, status);
    ble_note_connection(ble, frame.header.result != 0, status);
    // Copies the checked and terminated status, not the raw frame. The waiting command is a
    // GetStatus here, and its caller must have passed room for a whole BleStatus.
    if(ble->command_active)
        std::memcpy(ble->current_command + BLE_FRAME_HEADER_SIZE, &status, sizeof(status));
    ble_answer(ble, result);
}

void ble_command_set_status_request(Ble* ble, const BleIntercomFrameGeneric& frame) {
    const BleStatus status = ble_frame_status(frame);
    ble_status_check(ble, frame.header.result != 0, status);
    ble_note_connection(ble, frame.header.result != 0, status);
    // Keeps the address of the last report whatever its state, whereas peer_address is filled only
    // while a peer is connected.
    std::memcpy(ble->remote_device_address, status.remote_device_address, BLE_REMOTE_ADDRESS_SIZE);
    // The message is empty, so subscribers have to ask for the status themselves. ble_lock is held
    // during the call.
    mivo_pubsub_publish(ble->on_status_change, nullptr);
}

void ble_command_forget_pairing_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    // Only the pairing changes; the connection is left as it is, and a later report for it can say
    // paired again.
    if(frame.header.result != 0)
        ble->pairing.store(BlePairingStateNotPaired);
    ble_answer(ble, frame.header.result != 0);
}

void ble_command_set_device_name_response(Ble* ble, const BleIntercomFrameGeneric& frame) {
    if(!frame.header.result)
        MIVO_LOG_W(TAG, "Device name refused");
    // Held by this thread only for a change the service sent itself.
    if(mivo_mutex_get_owner(ble->current_command_lock) == mivo_thread_get_current_id()) {
        // Stopped before the lock is released, so an old timeout cannot give back a lock taken for
        // the next name change.
        mivo_event_loop_timer_stop(ble->name_timer);
        mivo_check(mivo_mutex_release(ble->current_command_lock) == MivoStatusOk);
    }
}

typedef void (*BleRequestOperation)(Ble* ble);
typedef void (*BleResponseOperation)(Ble* ble, const BleIntercomFrameGeneric& frame);

// The request handler works on the command buffer and the response handler on the mailbox; a null
// entry means that direction is dropped.
struct BleCommandItem {
    BleRequestOperation request;
    BleResponseOperation response;
};

// Index: BleSystemCommand. SetStatus is the co-processor's request.
constexpr BleCommandItem kCommands[BleCommandCount] = {
    {nullptr, nullptr},
    {ble_command_init_request, ble_command_init_response},
    {ble_command_enable_request, ble_command_enable_response},
    {ble_command_disable_request, ble_command_disable_response},
    {ble_command_send_request, ble_command_get_status_response},
    {nullptr, nullptr},
    {ble_command_send_request, ble_command_forget_pairing_response},
    {ble_command_set_device_name_request, ble_command_set_device_name_response},
};

/** A frame from the co-processor, in the mailbox. */
void ble_handle_mailbox(Ble* ble) {
    // A reference, not a copy: the contents hold until the event callback releases mailbox_lock
    // after this function.
    const BleIntercomFrameGeneric& frame = ble->mailbox;
    const uint8_t command = frame.header.command;
    // The number comes from the frame and indexes both kCommands and unanswered below, so it is
    // bounded first.
    if(command == BleCommandUnknown || command >= BleCommandCount) {
        MIVO_LOG_W(TAG, "System command %u dropped", static_cast<unsigned>(command));
        return;
    }
    if(frame.header.frame_type == BleIntercomFrameTypeRequest) {
        if(command == BleCommandSetStatus)
            ble_command_set_status_request(ble, frame);
        else
            MIVO_LOG_W(TAG, "Request %u from the co-processor dropped",
                       static_cast<unsigned>(command));
        return;
    }
    if(kCommands[command].response == nullptr) {
        MIVO_LOG_W(TAG, "Response %u dropped", static_cast<unsigned>(command));
        return;
    }
    if(ble->unanswered[command] == 0) {
        MIVO_LOG_W(TAG, "Response %u without its request dropped", static_cast<unsigned>(command));
        return;
    }
    // Answers come in the order of their requests: the one to the request
    // sent last shows that every earlier one is in or lost. Any other
    // belongs to a request whose caller gave up.
    const bool latest = ble->unanswered[command] == 1 && ble->last_sent == command;
    // Example: a GetStatus was given up and a Disable sent after it. The status answer finds
    // last_sent set to Disable, so it only lowers its count and is dropped; the Disable answer
    // that follows is the latest.
    ble->unanswered[command]--;
    if(!latest) {
        MIVO_LOG_W(TAG, "Response %u without its request dropped", static_cast<unsigned>(command));
        return;
    }
    // With the newest request answered, older ones still counted can no longer be answered, so
    // lost answers do not force barriers for ever.
    std::fill(std::begin(ble->unanswered), std::end(ble->unanswered), 0U);
    const bool waiting = ble->command_active;
    if(ble->barrier != BleCommandUnknown) {
        // Both kind and serial must fit. A barrier left behind by an earlier caller is cleared
        // without sending anything for the present one.
        const bool mine = ble->barrier == command && ble->barrier_serial == ble->command_serial;
        ble->barrier = BleCommandUnknown;
        if(mine) {
            // The counts are zero now, so this call sends the held-back command itself instead of
            // another barrier.
            if(waiting)
                ble_command_request_process(ble);
            return;
        }
    }
    // Handled ahead of the caller checks, since a name can be sent without any caller waiting for
    // it.
    if(command == BleCommandSetDeviceName) {
        ble_command_set_device_name_response(ble, frame);
        return;
    }
    // The answer has to find a caller still waiting, the request of that very caller sent, and the
    // same command in the buffer.
    if(!waiting || ble->request_serial != ble->command_serial ||
       ble_command_header(ble)->command != command) {
        MIVO_LOG_W(TAG, "Response %u without its request dropped", static_cast<unsigned>(command));
        return;
    }
    kCommands[command].response(ble, frame);
}

void ble_handle_command(Ble* ble) {
    const uint8_t command = ble_command_header(ble)->command;
    // The command is Unknown when the call has already ended and cleared the buffer before its
    // event was handled.
    if(command == BleCommandUnknown || command >= BleCommandCount ||
       kCommands[command].request == nullptr)
        return;
    // A caller that gave up has nothing left to send.
    if(!ble->command_active && command != BleCommandSetDeviceName)
        return;
    kCommands[command].request(ble);
}

void ble_invoke_retry_command_on_internal_event(Ble* ble) {
    // This thread holds ble_lock, and a caller holding the command lock needs ble_lock to finish.
    // Waiting without a bound would block both, so the attempt is given up and posted again, which
    // frees ble_lock in between.
    if(mivo_mutex_acquire(ble->current_command_lock, kLockTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG_U5, "Invoke retry");
        mivo_event_loop_set_custom_event(ble->event_loop, BleEventTypeDeviceNameChanged);
        return;
    }
    // From here the BLE thread owns the command lock beyond the end of this function, until the
    // answer or name_timer releases it. No caller waits, so ble_answer has nobody to wake.
    ble->command_active = false;
    BleIntercomFrameHeader* header = ble_command_header(ble);
    std::memset(header, 0, sizeof(*header));
    header->source = BleIntercomFrameSourceSystem;
    header->frame_type = BleIntercomFrameTypeRequest;
    header->command = BleCommandSetDeviceName;
    mivo_event_loop_timer_start(ble->name_timer, BLE_NAME_ANSWER_TIMEOUT_MS);
    // The name takes the same way through ble_handle_command as a caller's command, in a later
    // round of the event loop.
    mivo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
}

void ble_name_answer_timeout(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    // The timer runs on the event loop's thread, the one that took the lock. If the owner is
    // another thread, the lock belongs to a caller and is left alone.
    if(mivo_mutex_get_owner(ble->current_command_lock) == mivo_thread_get_current_id()) {
        MIVO_LOG_W(TAG, "Device name: no answer");
        mivo_check(mivo_mutex_release(ble->current_command_lock) == MivoStatusOk);
    }
}

// A single bit, so several restarts before the thread wakes lead to one set-up.
constexpr uint32_t kSetupFlag = 1;
constexpr uint32_t kSetupStackSize = 2048;

// Runs the set-up through the public calls, so it is serialised with the
// callers' commands and bounded like them.
int32_t ble_setup_thread(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    for(;;) {
        // A thread of its own is needed because the public calls block until the BLE thread
        // answers, which it could not do while waiting in them itself.
        const uint32_t flags = mivo_thread_flags_wait(kSetupFlag, MivoFlagWaitAny, MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        // Read after waking, so the value left by the most recent restart decides.
        const bool enable = ble->setup_enables.load();
        const bool ok = enable ? ble_start(ble) : ble_init(ble);
        if(ok)
            MIVO_LOG_I(TAG, "Set up again%s", enable ? " and enabled" : "");
        else
            MIVO_LOG_W(TAG, "Setting up again failed");
    }
}

// Link hub, in the thread that synchronised the link. Every
// synchronisation after the first may follow a restart of the co-processor
// (its reset line, a bootloader session, its own boot). Whether a peer is
// paired is unknown from here on, before frames flow again, so nothing of
// the old run can be taken for the new one's.
void ble_on_link_event(void* message, void* context) {
    const IntercomEvent* event = static_cast<const IntercomEvent*>(message);
    Ble* ble = static_cast<Ble*>(context);
    if(event->type != IntercomEventTypeSyncStateChanged || !event->is_in_sync)
        return;
    // exchange returns the old value: the first synchronisation gets false and ends here, a later
    // one gets true and goes on.
    if(!ble->link_was_in_sync.exchange(true))
        return;
    ble->pairing.store(BlePairingStateUnkown);
    mivo_event_loop_set_custom_event(ble->event_loop, BleEventTypeCoprocessorRestarted);
}

/** The co-processor lost whatever was set up: set it up again as it was. */
void ble_handle_restart(Ble* ble) {
    // Remembered before it is overwritten, as it decides whether BLE is only initialised or also
    // enabled again.
    const BleServiceState state = ble->state;
    // Never set up, nothing lost; an error stays, as it always does.
    if(state == BleServiceStateReset || state == BleServiceStateError)
        return;
    const bool enabled = state == BleServiceStateAdvertising || state == BleServiceStateConnected;
    MIVO_LOG_I(TAG, "Co-processor restarted: BLE is set up again");
    // Without this, ble_init would be answered with true at once and no Init would reach the
    // restarted co-processor. The counts of unanswered requests are kept; a barrier settles them
    // when the same kind is sent again.
    ble->state = BleServiceStateReset;
    ble->service_post_process_callback = nullptr;
    // The new initialisation ends when the services report ready, so their readiness from the last
    // run must not carry over.
    for(BleServiceObject* service : ble->services)
        ble_service_reset(service);
    if(ble->peer_connected) {
        ble->peer_connected = false;
        std::memset(ble->peer_address, 0, sizeof(ble->peer_address));
        ble_http_repeater_peer_changed(ble);
    }
    ble->pairing.store(BlePairingStateUnkown);
    // Must be stored before the flag is set below, since the thread reads it as soon as it wakes.
    ble->setup_enables = enabled;
    if(ble->setup_thread == nullptr) {
        ble->setup_thread =
            mivo_thread_alloc_ex("BleSetup", kSetupStackSize, ble_setup_thread, ble);
        mivo_thread_start(ble->setup_thread);
    }
    mivo_thread_flags_set(mivo_thread_get_id(ble->setup_thread), kSetupFlag);
}

void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if(mivo_mutex_acquire(ble->ble_lock, kLockTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Unable to lock BLE");
        return;
    }
    // The name change may post an IncomingMessage event; that one is handled in a later call, not
    // by the check further down.
    if(events & BleEventTypeDeviceNameChanged)
        ble_invoke_retry_command_on_internal_event(ble);
    // Frames go before new commands, so an answer already in the mailbox lowers its count before a
    // command decides whether it needs a barrier.
    if(events & BleEventTypeFrameReceived) {
        ble_handle_mailbox(ble);
        // Released only after handling, because the receive callback overwrites the mailbox as
        // soon as it gets the semaphore.
        mivo_semaphore_release(ble->mailbox_lock);
    }
    if(events & BleEventTypeIncomingMessage)
        ble_handle_command(ble);
    if(events & BleEventTypeCoprocessorRestarted)
        ble_handle_restart(ble);
    mivo_check(mivo_mutex_release(ble->ble_lock) == MivoStatusOk);
}

void ble_check_invoke_service_process_result(Ble* ble, BleServiceObject* service, bool result) {
    // A message that fails on a service already set up does not put BLE into Error; only a failure
    // before the service is ready does.
    if(result || ble_service_is_ready(service)) {
        if(ble->service_post_process_callback != nullptr)
            ble->service_post_process_callback(ble);
        return;
    }
    MivoString* error = mivo_string_alloc();
    ble_service_get_error(service, error);
    mivo_string_printf(ble->error, "%s - %s", ble_service_get_name(service),
                       mivo_string_get_cstr(error));
    mivo_string_free(error);
    MIVO_LOG_W(TAG, "Error: %s", mivo_string_get_cstr(ble->error));
    ble->state = BleServiceStateError;
    // Skipped if the waiting caller has its answer already, so a second failing service does not
    // answer again.
    if(!(mivo_event_flag_get(ble->current_command_api_lock) & API_LOCK_EVENT))
        ble_answer(ble, false);
}

void ble_event_loop_msg_queue_handler(void* object, void* context) {
    MIVO_UNUSED(object);
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObject* service = nullptr;
    // No waiting: the handler is called because the queue has an entry, and blocking here would
    // stop the whole event loop.
    if(mivo_message_queue_get(ble->message_queue, &service, 0) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Unable to get message from queue!");
        return;
    }
    // The service works without ble_lock; only the evaluation of its result touches shared state
    // and takes the lock.
    const bool result = ble_service_process(service);
    // Waits without a bound because the message has left the queue and its result would otherwise
    // be lost.
    mivo_check(mivo_mutex_acquire(ble->ble_lock, MivoWaitForever) == MivoStatusOk);
    ble_check_invoke_service_process_result(ble, service, result);
    mivo_check(mivo_mutex_release(ble->ble_lock) == MivoStatusOk);
}

} // namespace

extern "C" {

void ble_backend_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleIntercomFrameHeader header;
    // Checked before the header is read and before the subtraction below, which would wrap round
    // for a size under 12.
    if(size < BLE_FRAME_HEADER_SIZE || size >= BLE_FRAME_LIMIT) {
        MIVO_LOG_W(TAG, "Frame of %zu bytes dropped", size);
        return;
    }
    std::memcpy(&header, data, sizeof(header));
    // The announced data must really be there: a frame of 32 bytes may claim at most 20.
    if(header.source == BleIntercomFrameSourceUnknown ||
       header.frame_type == BleIntercomFrameTypeUnknown ||
       header.data_size > size - BLE_FRAME_HEADER_SIZE) {
        MIVO_LOG_W(TAG, "Frame outside the channel's contract dropped");
        return;
    }
    if(header.source == BleIntercomFrameSourceSystem) {
        // There is one mailbox for system frames. This thread takes the semaphore and the BLE
        // thread gives it back, which a mutex with an owner would not allow.
        if(mivo_semaphore_acquire(ble->mailbox_lock, kLockTimeoutMs) != MivoStatusOk) {
            MIVO_LOG_W(TAG, "Packet lost!");
            return;
        }
        // Clears the rest of the last frame, so a shorter one is followed by zeros and not by old
        // data.
        std::memset(&ble->mailbox, 0, sizeof(ble->mailbox));
        std::memcpy(&ble->mailbox, data, size);
        mivo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
        return;
    }
    // The index selects an entry of the services array, so it must be within bounds first.
    if(header.service_index >= BleServiceIndexCount) {
        MIVO_LOG_W(TAG, "Frame for service %u dropped",
                   static_cast<unsigned>(header.service_index));
        return;
    }
    ble_service_process_mailbox(ble->services[header.service_index], data, size);
}

Ble* ble_alloc(void) {
    // Zeroed memory supplies the starting values: pairing unknown, no barrier, no unanswered
    // requests, no caller waiting.
    Ble* ble = static_cast<Ble*>(memmgr_calloc(1, sizeof(Ble)));
    ble->state = BleServiceStateReset;
    ble->event_loop = mivo_event_loop_alloc();
    // Starts with one unit available, so the first frame finds the mailbox free.
    ble->mailbox_lock = mivo_semaphore_alloc(1, 1);
    ble->ble_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    ble->message_queue =
        mivo_message_queue_alloc(BLE_SERVICE_MESSAGE_QUEUE_SIZE, sizeof(BleServiceObject*));
    mivo_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
    mivo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue,
                                            MivoEventLoopEventIn, ble_event_loop_msg_queue_handler,
                                            ble);
    ble->name_timer = mivo_event_loop_timer_alloc(ble->event_loop, ble_name_answer_timeout,
                                                  MivoEventLoopTimerTypeOnce, ble);
    ble->intercom = mivo::record_open(records::intercom);
    // Subscribed before the state is asked, so a synchronisation in between is not missed. Noting
    // it both ways does no harm, as each only sets link_was_in_sync.
    ble->link_subscription =
        mivo_pubsub_subscribe(intercom_get_pubsub(ble->intercom), ble_on_link_event, ble);
    if(intercom_is_in_sync(ble->intercom))
        ble->link_was_in_sync = true;
    intercom_set_rx_callback(ble->intercom, IntercomChannelBle, ble_backend_intercom_rx_callback,
                             ble);
    for(size_t i = 0; i < BleServiceIndexCount; i++)
        ble->services[i] =
            ble_service_alloc(&ble_service_config[i], ble->message_queue, ble->intercom);
    ble->error = mivo_string_alloc();
    // Waits until the network record exists, which delays everything after it, including the
    // record clients open.
    ble_http_repeater_init(ble);
    ble->on_status_change = mivo_pubsub_alloc();
    ble->current_command_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    ble->current_command_api_lock = mivo_event_flag_alloc();
    // Enough for a command without data; ble_send_message enlarges the buffer when a command
    // brings more.
    ble->current_command_capacity = BLE_FRAME_HEADER_SIZE + 1;
    ble->current_command = static_cast<uint8_t*>(memmgr_calloc(1, ble->current_command_capacity));
    // Comes last, so a client that opens the record finds the locks, the buffer and the services
    // in place.
    mivo_record_create(RECORD_BLE, ble);
    return ble;
}

int32_t ble_srv(void* context) {
    MIVO_UNUSED(context);
    Ble* ble = ble_alloc();
    // The loop runs on the thread that called ble_srv, so this is the BLE thread whose ownership
    // of the command lock is tested above.
    mivo_event_loop_run(ble->event_loop);
    return 0;
}

} // extern "C"
