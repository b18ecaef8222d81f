/**
 * @file matter_service.cpp
 * The "MatterSrv" thread: callers' requests and the co-processor's frames on
 * channel 8, both handled in this thread's loop.
 */
#include "matter_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"

#include <cstring>

// Keeps the switch state, start-up mode and fabric count cached in MatterSrv and exchanges
// fixed-size frames with the co-processor. The link's receive callback queues frames and callers
// queue request pointers; one event loop takes both, so the switch state and start-up mode are
// touched by a single thread. The fabric count and the sync flag are atomic because the link's hub
// callback changes them from another thread. A commission request is the one that waits for a
// reply: it reads the frame queue itself and sets other frames aside until it is done.
#define TAG "MatterSrv"

namespace {

/** Frames set aside while a request waits for one type; past this many the
 *  oldest is handled at once, which keeps the arrival order. */
constexpr size_t kAsideCapacity = 8;

// Eight frames of 284 bytes make 2272 bytes, which is why matter_pick_frame_of_type takes it from
// the heap and not from the thread's stack.
struct MatterAside {
    MatterIntercomFrame frames[kAsideCapacity];
    size_t count;
};

// May block the Matter thread for as long as the link takes, and callers' requests wait meanwhile.
void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame& frame) {
    const size_t sent =
        intercom_tx(matter->intercom, IntercomChannelMatter,
                    reinterpret_cast<const uint8_t*>(&frame), sizeof(frame), MivoWaitForever);
    // Only a link that failed for good takes less; the state stays cached.
    if(sent != sizeof(frame))
        MIVO_LOG_E(TAG, "Frame type %u not sent", static_cast<unsigned>(frame.type));
}

// Clearing the whole frame keeps the bytes behind the member in use at zero, as the channel's
// format demands, and sends no stack leftovers.
MatterIntercomFrame matter_frame_of_type(MatterIntercomFrameType type) {
    MatterIntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.type = type;
    return frame;
}

void matter_send_switch_state(MatterSrv* matter) {
    MatterIntercomFrame frame = matter_frame_of_type(MatterIntercomFrameTypeSwitchState);
    frame.switch_state.value = matter->switch_state ? 1 : 0;
    matter_send_frame(matter, frame);
}

void matter_send_startup_mode(MatterSrv* matter) {
    MatterIntercomFrame frame = matter_frame_of_type(MatterIntercomFrameTypeSwitchStartupMode);
    frame.startup.mode = matter->startup_mode;
    matter_send_frame(matter, frame);
}

// Link hub, in the thread that synchronised the link. Every
// synchronisation after the first may follow a restart of the co-processor
// (its reset line, a bootloader session, its own boot): what it knew is
// gone. The count is cleared here, before frames flow again, so a report
// of the new run cannot come first and be lost.
void matter_on_link_event(void* message, void* context) {
    const IntercomEvent* event = static_cast<const IntercomEvent*>(message);
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    // Losing the link changes nothing here; what counts is the moment it is in sync again.
    if(event->type != IntercomEventTypeSyncStateChanged || !event->is_in_sync)
        return;
    // The first one, on a link that came up after this service, is the
    // start of the co-processor's run that this service began with.
    if(!matter->link_was_in_sync.exchange(true))
        return;
    matter->commissioned_fabrics = 0;
    // Sending is left to the Matter thread, which owns the cached switch state and start-up mode.
    mivo_event_loop_set_custom_event(matter->event_loop, MATTER_EVENT_COPROCESSOR_RESTARTED);
}

void matter_custom_event_callback(uint32_t events, void* context) {
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    if(!(events & MATTER_EVENT_COPROCESSOR_RESTARTED))
        return;
    MIVO_LOG_I(TAG, "Link synchronised again: switch state and start-up mode sent again");
    matter_send_switch_state(matter);
    // Before any mode was set the field is 0, which means off; sending that would impose a choice
    // nobody made.
    if(matter->startup_mode_set)
        matter_send_startup_mode(matter);
}

void matter_publish(MatterSrv* matter, const MatterEvent& event) {
    // Subscribers get a writable pointer, so they are given a copy and not the caller's event.
    MatterEvent message = event;
    mivo_pubsub_publish(matter->pubsub, &message);
}

// Everything already received goes first: a reply that came too late for an
// earlier request must not be taken for the answer to the next one.
void matter_handle_queued_frames(MatterSrv* matter) {
    MatterIntercomFrame frame;
    // With no waiting time the loop ends as soon as the queue is empty.
    while(mivo_message_queue_get(matter->frame_queue, &frame, 0) == MivoStatusOk)
        matter_handle_frame(matter, &frame);
}

// Drains old frames, asks for the codes and waits for them. The draining must come before the
// sending, or the new answer itself could be dropped as unasked for.
void matter_commission(MatterSrv* matter, MatterApiRequest* request) {
    matter_handle_queued_frames(matter);
    matter_send_frame(matter, matter_frame_of_type(MatterIntercomFrameTypeCommission));
    // Cleared before the wait, so a timeout leaves both strings empty, whatever the caller had in
    // them.
    mivo_string_reset(request->commission.qr_code);
    mivo_string_reset(request->commission.manual_code);
    MatterPairingCodes codes;
    if(!matter_pick_frame_of_type(matter, MatterIntercomFrameTypePairingCodes, &codes,
                                  sizeof(codes), MATTER_COMMISSION_TIMEOUT_MS)) {
        MIVO_LOG_E(TAG, "Commissioning response timeout");
        request->commission.window_duration = 0;
        return;
    }
    // The peer's texts need not be terminated.
    codes.qr_code[MATTER_QR_CODE_SIZE - 1] = '\0';
    // Overwrites the last byte, so at most 26 characters of the manual code are used.
    codes.manual_code[MATTER_MANUAL_CODE_SIZE - 1] = '\0';
    mivo_string_set_str(request->commission.qr_code, codes.qr_code);
    mivo_string_set_str(request->commission.manual_code, codes.manual_code);
    request->commission.window_duration = MATTER_COMMISSIONING_WINDOW_S;
}

void matter_handle_api_request(void* object, void* context) {
    MIVO_UNUSED(object);
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    MatterApiRequest* request = nullptr;
    // Nothing was taken from the queue, so there is no caller to unlock.
    if(mivo_message_queue_get(matter->request_queue, &request, 0) != MivoStatusOk)
        return;
    mivo_check(request != nullptr);
    switch(request->type) {
        case MatterApiRequestTypeGetSwitchState:
            request->switch_state = matter->switch_state;
            break;
        case MatterApiRequestTypeSetSwitchState:
            // Cached before it is sent, so a frame that fails still leaves the state to be sent
            // after the next synchronisation. No event is published, as the change came from a
            // client.
            matter->switch_state = request->switch_state;
            matter_send_switch_state(matter);
            break;
        case MatterApiRequestTypeSetSwitchStartupMode:
            matter->startup_mode = request->startup_mode;
            // From now on a restarted co-processor is told the mode again.
            matter->startup_mode_set = true;
            matter_send_startup_mode(matter);
            break;
        case MatterApiRequestTypeReset:
            matter_send_frame(matter, matter_frame_of_type(MatterIntercomFrameTypeReset));
            // A factory reset leaves no fabric; the co-processor reports
            // none, so the count must not wait for it.
            matter->commissioned_fabrics = 0;
            break;
        case MatterApiRequestTypeCommission:
            matter_commission(matter, request);
            break;
        case MatterApiRequestTypeGetFabricCount:
            request->fabric_count = matter->commissioned_fabrics;
            break;
        default:
            mivo_crash("Unknown Matter request");
    }
    // The request lies on the caller's stack and may be gone once the lock opens, so nothing may
    // touch it after this.
    api_lock_unlock(request->lock);
}

void matter_frame_queue_callback(void* object, void* context) {
    MIVO_UNUSED(object);
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    MatterIntercomFrame frame;
    // A commission request may have taken it meanwhile.
    if(mivo_message_queue_get(matter->frame_queue, &frame, 0) == MivoStatusOk)
        matter_handle_frame(matter, &frame);
}

} // namespace

extern "C" {

// Applies one frame to the cached state and tells subscribers. It is reached from the loop, from
// the draining before a commission request and from the frames set aside during one, all on the
// Matter thread.
void matter_handle_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    switch(frame->type) {
        case MatterIntercomFrameTypeSwitchState: {
            // Any value other than 0 counts as on. The state came from the co-processor, so it is
            // published but not sent back.
            matter->switch_state = frame->switch_state.value != 0;
            MatterEvent event = {};
            event.type = MatterEventTypeSwitchState;
            event.switch_state.value = matter->switch_state;
            matter_publish(matter, event);
            break;
        }
        case MatterIntercomFrameTypeCommissionStatus: {
            MatterEvent event = {};
            event.type = MatterEventTypeCommissioning;
            // Passed on as received, without a range check, so subscribers must cope with values
            // outside the enum.
            event.commissioning.status = frame->commission_status.status;
            matter_publish(matter, event);
            break;
        }
        case MatterIntercomFrameTypeFabricCountUpdate:
            // The frame carries the total and not a change, so it replaces the count.
            matter->commissioned_fabrics = frame->fabric_count.fabric_count;
            break;
        case MatterIntercomFrameTypePairingCodes:
            // Codes that arrive after their request timed out end here.
            MIVO_LOG_W(TAG, "Pairing codes without a commission request, dropped");
            break;
        default:
            MIVO_LOG_W(TAG, "Frame of type %u dropped", static_cast<unsigned>(frame->type));
            break;
    }
}

bool matter_pick_frame_of_type(MatterSrv* matter, MatterIntercomFrameType type, void* out,
                               size_t out_size, uint32_t timeout_ms) {
    // The union has 283 bytes, the frame less its type byte; a larger copy would read past it.
    mivo_check(out_size <= MATTER_FRAME_SIZE - 1);
    MatterAside* aside = static_cast<MatterAside*>(memmgr_calloc(1, sizeof(MatterAside)));
    const uint32_t start = mivo_get_tick();
    const uint32_t timeout = mivo_ms_to_ticks(timeout_ms);
    bool found = false;
    MatterIntercomFrame frame;
    while(!found) {
        // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it
        // gives 32.
        const uint32_t elapsed = mivo_get_tick() - start;
        if(elapsed >= timeout)
            break;
        // Waits just for what is left of the time, so a stream of other frames cannot stretch the
        // wait: 300 ticks into 1000, it waits 700 at most.
        if(mivo_message_queue_get(matter->frame_queue, &frame, timeout - elapsed) != MivoStatusOk)
            break;
        if(frame.type == type) {
            std::memcpy(out, frame.bytes, out_size);
            found = true;
        } else {
            if(aside->count == kAsideCapacity) {
                // Drops nothing when the store is full: the oldest frame is handled now, the other
                // seven move down one place and the new one takes the last.
                matter_handle_frame(matter, &aside->frames[0]);
                std::memmove(&aside->frames[0], &aside->frames[1],
                             sizeof(frame) * (kAsideCapacity - 1));
                aside->count--;
            }
            aside->frames[aside->count++] = frame;
        }
    }
    // What arrived during the wait came before whatever is still queued.
    for(size_t i = 0; i < aside->count; i++)
        matter_handle_frame(matter, &aside->frames[i]);
    memmgr_free(aside);
    return found;
}

// Runs in the link's receive thread, so it touches none of the cached state and leaves the frame's
// meaning to the Matter thread.
void matter_forward_frame_to_thread(const uint8_t* data, size_t size, void* context) {
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    // The exact size is required, since the copy below reads a whole frame from `data`.
    if(size != MATTER_FRAME_SIZE) {
        MIVO_LOG_W(TAG, "Frame of %zu bytes dropped", size);
        return;
    }
    MatterIntercomFrame frame;
    std::memcpy(&frame, data, sizeof(frame));
    // When the 4 places are taken the new frame is lost, because waiting here would hold up the
    // receiving thread.
    if(mivo_message_queue_put(matter->frame_queue, &frame, 0) != MivoStatusOk)
        MIVO_LOG_W(TAG, "Frame queue full, frame of type %u dropped",
                   static_cast<unsigned>(frame.type));
}

// Builds the queues and the hub before the link can deliver anything, and makes the service public
// at the end.
MatterSrv* matter_srv_alloc(void) {
    MatterSrv* matter = static_cast<MatterSrv*>(memmgr_calloc(1, sizeof(MatterSrv)));
    matter->event_loop = mivo_event_loop_alloc();
    matter->frame_queue =
        mivo_message_queue_alloc(MATTER_FRAME_QUEUE_SIZE, sizeof(MatterIntercomFrame));
    mivo_event_loop_subscribe_message_queue(matter->event_loop, matter->frame_queue,
                                            MivoEventLoopEventIn, matter_frame_queue_callback,
                                            matter);
    // Holds a pointer to the caller's request, one at a time; further callers wait for the place.
    matter->request_queue = mivo_message_queue_alloc(1, sizeof(MatterApiRequest*));
    mivo_event_loop_subscribe_message_queue(matter->event_loop, matter->request_queue,
                                            MivoEventLoopEventIn, matter_handle_api_request,
                                            matter);
    matter->pubsub = mivo_pubsub_alloc();
    matter->switch_state = false;
    matter->commissioned_fabrics = 0;
    matter->intercom = mivo::record_open(records::intercom);
    mivo_event_loop_set_custom_event_callback(matter->event_loop, matter_custom_event_callback,
                                              matter);
    // Subscribing comes before the test below. In the opposite order a synchronisation between the
    // two would go unseen, and the next one would pass for the first and skip the resend.
    matter->link_subscription =
        mivo_pubsub_subscribe(intercom_get_pubsub(matter->intercom), matter_on_link_event, matter);
    if(intercom_is_in_sync(matter->intercom))
        matter->link_was_in_sync = true;
    // Frames can arrive from here on, so the frame queue has to exist already.
    intercom_set_rx_callback(matter->intercom, IntercomChannelMatter,
                             matter_forward_frame_to_thread, matter);
    // Comes last, so whoever opens the record finds a complete service.
    mivo_record_create(RECORD_MATTER, matter);
    return matter;
}

void matter_srv_free(MatterSrv* matter) {
    mivo_check(matter != nullptr);
    // Taken away first, so no client can find the service during the tear-down; a failure to
    // remove it halts.
    mivo_check(mivo_record_destroy(RECORD_MATTER));
    // The link's callback writes to the frame queue, so it is detached before that queue is freed.
    intercom_set_rx_callback(matter->intercom, IntercomChannelMatter, nullptr, nullptr);
    mivo_pubsub_unsubscribe(intercom_get_pubsub(matter->intercom), matter->link_subscription);
    // The link is no longer needed once the callback and the subscription are gone.
    mivo_record_close(RECORD_INTERCOM);
    // Each queue leaves the loop before it is freed, so the loop holds no pointer to a dead queue.
    mivo_event_loop_unsubscribe(matter->event_loop, matter->request_queue);
    mivo_message_queue_free(matter->request_queue);
    mivo_event_loop_unsubscribe(matter->event_loop, matter->frame_queue);
    mivo_message_queue_free(matter->frame_queue);
    mivo_pubsub_free(matter->pubsub);
    mivo_event_loop_free(matter->event_loop);
    memmgr_free(matter);
}

int32_t matter_srv(void* context) {
    MIVO_UNUSED(context);
    // Allocated in this thread because the loop has to be created in the thread that runs it.
    MatterSrv* matter = matter_srv_alloc();
    mivo_event_loop_run(matter->event_loop);
    return 0;
}

} // extern "C"
