/**
 * @file cli_intercom_service.cpp
 * The "CliIntercomSrv" thread: joins one local pipe end to the
 * co-processor's shell over channel 4.
 *
 * The link's receive thread only fills the receive stream and raises the
 * Disconnect event; everything else happens in this thread.
 */
#include "cli_intercom_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"

#include <algorithm>

#define TAG "CliIntercom"

namespace {

void cli_intercom_release(MivoApiLock lock) {
    api_lock_unlock(lock);
}

// Wakes every caller blocked in cli_intercom_join and empties the list, so no lock is opened
// twice. With no joins waiting it does nothing.
void cli_intercom_release_joins(CliIntercom* cli_intercom) {
    for(size_t i = 0; i < cli_intercom->join_count; i++) {
        cli_intercom_release(cli_intercom->join_locks[i]);
        cli_intercom->join_locks[i] = nullptr;
    }
    cli_intercom->join_count = 0;
}

// Two phases count as busy: an end is connected, or the end is already gone but the co-processor's
// Disconnect is still awaited. Spawn refuses and join waits in both.
bool cli_intercom_is_busy(const CliIntercom* cli_intercom) {
    return cli_intercom->own_pipe != nullptr || cli_intercom->closing;
}

bool cli_intercom_send_control(CliIntercom* cli_intercom, CliIntercomMessageType type) {
    // A control message is the status byte alone, with the type in the top two bits and length 0:
    // Spawn is 0x00, Disconnect is 0x40.
    const uint8_t status = CLI_INTERCOM_STATUS(type, 0);
    return intercom_tx(cli_intercom->intercom, IntercomChannelCli, &status, 1,
                       CLI_INTERCOM_CONTROL_TIMEOUT) == 1;
}

// Empties the stream without waiting, since the time-out is 0.
void cli_intercom_discard_received(CliIntercom* cli_intercom) {
    uint8_t buffer[CLI_INTERCOM_MOVE_CHUNK];
    while(mivo_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, sizeof(buffer), 0) >
          0) {
    }
}

/** Received bytes into the connected end, as far as it has room. */
void cli_intercom_move_received(CliIntercom* cli_intercom) {
    PipeSide* pipe = cli_intercom->own_pipe;
    // Output with no connected end has no reader. It is thrown away so that the stream does not
    // stay full and hold up the link's receive thread.
    if(pipe == nullptr) {
        cli_intercom_discard_received(cli_intercom);
        return;
    }
    uint8_t buffer[CLI_INTERCOM_MOVE_CHUNK];
    while(true) {
        // Takes no more than the pipe can accept, so a slow reader cannot block this thread and no
        // byte leaves the stream without a place to go. With 200 bytes waiting and 50 free in the
        // pipe, 50 are moved, the next round yields 0, and the rest stays in the stream.
        const size_t count =
            std::min({mivo_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream),
                      pipe_spaces_available(pipe), sizeof(buffer)});
        if(count == 0)
            break;
        const size_t taken =
            mivo_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, count, 0);
        if(taken == 0)
            break;
        if(pipe_send(pipe, buffer, taken) != taken)
            break; // the local side went away
    }
    // A full pipe gives no event when its reader makes room: look again soon.
    if(mivo_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream) > 0 &&
       pipe_state(pipe) == PipeStateOpen &&
       !mivo_event_loop_timer_is_running(cli_intercom->retry_timer)) {
        // The stream subscription is edge-triggered, so bytes left behind raise no event of their
        // own. The one-shot timer calls this function again, which re-arms it for as long as bytes
        // remain and the pipe is open.
        mivo_event_loop_timer_start(cli_intercom->retry_timer, CLI_INTERCOM_RETRY_INTERVAL);
    }
}

// Lets go of the end without freeing it: it still belongs to whoever spawned it and is freed after
// the join. The close timer is left alone, because it belongs to the closing phase that may
// follow.
void cli_intercom_disconnect_pipe(CliIntercom* cli_intercom) {
    if(cli_intercom->own_pipe == nullptr)
        return;
    pipe_detach_from_event_loop(cli_intercom->own_pipe);
    cli_intercom->own_pipe = nullptr;
    // A retry or answer time-out left running could otherwise fire into the next connection.
    if(mivo_event_loop_timer_is_running(cli_intercom->retry_timer))
        mivo_event_loop_timer_stop(cli_intercom->retry_timer);
    if(mivo_event_loop_timer_is_running(cli_intercom->answer_timer))
        mivo_event_loop_timer_stop(cli_intercom->answer_timer);
}

/** Local to co-processor: everything the pipe holds, 63 bytes a message. */
void cli_intercom_on_pipe_data(PipeSide* pipe, void* context) {
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    // Only the currently connected end may send. A callback for an end that was already let go is
    // ignored.
    if(pipe != cli_intercom->own_pipe)
        return;
    uint8_t message[1 + CLI_INTERCOM_MAX_PAYLOAD];
    // Loops until the pipe is empty, because the callback is edge-triggered. 150 bytes go out as
    // messages of 63, 63 and 24, with status bytes 0xBF, 0xBF and 0x98.
    while(true) {
        const size_t available = pipe_bytes_available(pipe);
        if(available == 0)
            break;
        // The length field has six bits, so 63 is the most a message can announce. A larger value
        // would spill into the type bits.
        const size_t length = std::min<size_t>(available, CLI_INTERCOM_MAX_PAYLOAD);
        mivo_check(pipe_receive(pipe, message + 1, length) == length);
        message[0] = CLI_INTERCOM_STATUS(CliIntercomMessageTypeData, length);
        if(intercom_tx(cli_intercom->intercom, IntercomChannelCli, message, 1 + length,
                       MivoWaitForever) != 1 + length) {
            MIVO_LOG_E(TAG, "Failed to send data");
            break;
        }
    }
}

/** Ends the connection from this side: the co-processor is told, and
 *  joins return once it confirms (or the close time-out passed). */
void cli_intercom_close(CliIntercom* cli_intercom) {
    // The end is let go first, so output that still arrives during the close is discarded and no
    // longer reaches the pipe.
    cli_intercom_disconnect_pipe(cli_intercom);
    if(cli_intercom_send_control(cli_intercom, CliIntercomMessageTypeDisconnect)) {
        // Until the co-processor confirms, a new connection could be closed
        // by its late Disconnect.
        cli_intercom->closing = true;
        mivo_event_loop_timer_start(cli_intercom->close_timer, CLI_INTERCOM_CLOSE_TIMEOUT);
    } else {
        MIVO_LOG_W(TAG, "Failed to send Disconnect");
        // With no Disconnect sent there is no confirmation to wait for. The joins return now and
        // the tunnel is free for the next spawn.
        cli_intercom_release_joins(cli_intercom);
    }
}

/** The local user freed the other end. */
void cli_intercom_on_pipe_broken(PipeSide* pipe, void* context) {
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    if(pipe != cli_intercom->own_pipe)
        return;
    // What the user typed last still goes out before the close.
    cli_intercom_on_pipe_data(pipe, cli_intercom);
    // Clears own_pipe, so a further callback for this end stops at the check above.
    cli_intercom_close(cli_intercom);
}

// Fires when no bytes have come from the shell within CLI_INTERCOM_ANSWER_TIMEOUT of the Spawn.
// The local reader gets a line of text in place of silence, then the connection ends as it does
// for a local close.
void cli_intercom_on_answer_timeout(void* context) {
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    PipeSide* pipe = cli_intercom->own_pipe;
    if(pipe == nullptr)
        return;
    MIVO_LOG_W(TAG, "No answer from the co-processor shell");
    // Nothing came from the shell, so the end has room for the reason,
    // unless its reader already went away.
    static const char text[] = CLI_INTERCOM_NO_ANSWER_TEXT;
    // The text goes out whole or not at all, and checking the room first keeps the send from
    // waiting. The -1 leaves out the terminating zero.
    if(pipe_state(pipe) == PipeStateOpen && pipe_spaces_available(pipe) >= sizeof(text) - 1)
        pipe_send(pipe, text, sizeof(text) - 1);
    cli_intercom_close(cli_intercom);
}

// Gives up on the confirmation so that joins do not hang and the tunnel can be spawned again.
void cli_intercom_on_close_timeout(void* context) {
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    // The Disconnect may have been handled just before, in which case the joins have been released
    // already.
    if(!cli_intercom->closing)
        return;
    MIVO_LOG_W(TAG, "No Disconnect from the co-processor");
    cli_intercom->closing = false;
    cli_intercom_release_joins(cli_intercom);
}

void cli_intercom_on_retry(void* context) {
    cli_intercom_move_received(static_cast<CliIntercom*>(context));
}

void cli_intercom_connect_pipe(CliIntercom* cli_intercom, PipeSide* pipe) {
    pipe_attach_to_event_loop(pipe, cli_intercom->event_loop);
    // The context is set before the callbacks that use it. own_pipe is set last, and both
    // callbacks compare their pipe with it before doing anything.
    pipe_set_callback_context(pipe, cli_intercom);
    pipe_set_data_arrived_callback(pipe, cli_intercom_on_pipe_data, MivoEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, cli_intercom_on_pipe_broken, MivoEventLoopEventFlagEdge);
    cli_intercom->own_pipe = pipe;
}

// The received bytes are discarded before the Spawn goes out, so nothing the new shell prints can
// be lost with them. The answer timer starts only once the Spawn was sent.
CliIntercomSpawnStatus cli_intercom_do_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
    MIVO_LOG_D(TAG, "ApiSpawn");
    // Also refuses while an earlier connection is closing, although no end is connected then.
    if(cli_intercom_is_busy(cli_intercom))
        return CliIntercomSpawnStatusChannelTaken;
    // Output of an earlier connection is not this one's.
    cli_intercom_discard_received(cli_intercom);
    cli_intercom_connect_pipe(cli_intercom, pipe);
    if(cli_intercom_send_control(cli_intercom, CliIntercomMessageTypeSpawn)) {
        mivo_event_loop_timer_start(cli_intercom->answer_timer, CLI_INTERCOM_ANSWER_TIMEOUT);
        return CliIntercomSpawnStatusOk;
    }
    // The caller keeps an end it can free.
    cli_intercom_disconnect_pipe(cli_intercom);
    return CliIntercomSpawnStatusTimeout;
}

// Either opens the lock at once or keeps it until the connection ends, so the caller of
// cli_intercom_join blocks exactly that long.
void cli_intercom_do_join(CliIntercom* cli_intercom, MivoApiLock lock) {
    MIVO_LOG_D(TAG, "ApiJoin");
    if(!cli_intercom_is_busy(cli_intercom)) {
        cli_intercom_release(lock);
        return;
    }
    // The list is a fixed array of eight locks, so a ninth simultaneous join fails this check.
    mivo_check(cli_intercom->join_count < CLI_INTERCOM_MAX_JOINS);
    cli_intercom->join_locks[cli_intercom->join_count++] = lock;
}

// Serves both directions: the co-processor ending the connection by itself, with own_pipe still
// set, and its answer to our Disconnect, with closing set. No Disconnect is sent back in either
// case.
void cli_intercom_do_protocol_disconnect(CliIntercom* cli_intercom) {
    MIVO_LOG_D(TAG, "ProtocolDisconnect");
    if(cli_intercom->own_pipe != nullptr) {
        // The shell's last words arrived before its Disconnect.
        cli_intercom_move_received(cli_intercom);
        cli_intercom_disconnect_pipe(cli_intercom);
    }
    if(cli_intercom->closing) {
        cli_intercom->closing = false;
        // Stopped so that it cannot run out during a later close and end that one early.
        mivo_event_loop_timer_stop(cli_intercom->close_timer);
    }
    // Last, because a released caller goes on to free its pipe end, which must be detached from
    // the event loop by then.
    cli_intercom_release_joins(cli_intercom);
}

// Handles one request per call, in the loop's thread. Spawn, join, timers and pipe callbacks all
// run there, which is why the connection state needs no mutex.
void cli_intercom_on_queue(void* object, void* context) {
    MIVO_UNUSED(object);
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    mivo_check(mivo_message_queue_get(cli_intercom->msg_queue, &event, MivoWaitForever) ==
               MivoStatusOk);
    switch(event.type) {
        case CliIntercomInternalEventTypeApiSpawn:
            *event.status = cli_intercom_do_spawn(cli_intercom, event.pipe);
            // Only after the status is written: it points to a local variable of
            // cli_intercom_spawn, which returns as soon as the lock opens.
            cli_intercom_release(event.api_lock);
            break;
        case CliIntercomInternalEventTypeApiJoin:
            // The lock is not opened here, since cli_intercom_do_join may have stored it for
            // later.
            cli_intercom_do_join(cli_intercom, event.api_lock);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            cli_intercom_do_protocol_disconnect(cli_intercom);
            cli_intercom_release(event.api_lock);
            break;
        // Opens the lock for types with no action, so that their sender does not wait for ever.
        default:
            cli_intercom_release(event.api_lock);
            break;
    }
}

// Brings the Disconnect from the link's receive thread into this one, where the connection state
// may be changed.
void cli_intercom_on_custom_event(uint32_t events, void* context) {
    if(events & CLI_INTERCOM_EVENT_PROTOCOL_DISCONNECT)
        cli_intercom_do_protocol_disconnect(static_cast<CliIntercom*>(context));
}

// The answer timer is stopped before the bytes are moved, because moving may empty the stream and
// the check for available bytes would then miss the answer.
void cli_intercom_on_rx_stream(void* object, void* context) {
    MIVO_UNUSED(object);
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    // The shell is there.
    if(cli_intercom->own_pipe != nullptr &&
       mivo_event_loop_timer_is_running(cli_intercom->answer_timer) &&
       mivo_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream) > 0)
        mivo_event_loop_timer_stop(cli_intercom->answer_timer);
    cli_intercom_move_received(cli_intercom);
}

} // namespace

extern "C" {

// Runs in the link's receive thread, so it leaves own_pipe, closing and the timers alone. It hands
// over through the stream and the custom event, and rx_overflow is its own.
void cli_intercom_on_intercom_rx(const uint8_t* data, size_t size, void* context) {
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(context);
    if(size == 0)
        return;
    const uint8_t type = CLI_INTERCOM_STATUS_TYPE(data[0]);
    const uint8_t length = CLI_INTERCOM_STATUS_LENGTH(data[0]);
    // The announced length must match the message exactly, which also bounds the reads from data
    // below. Status 0x85 means type 2 with 5 bytes, so size must be 6.
    if(size != 1U + length)
        return;
    switch(type) {
        case CliIntercomMessageTypeDisconnect:
            // A Disconnect with payload is malformed and ignored.
            if(length == 0)
                mivo_event_loop_set_custom_event(cli_intercom->event_loop,
                                                 CLI_INTERCOM_EVENT_PROTOCOL_DISCONNECT);
            return;
        case CliIntercomMessageTypeData: {
            if(length == 0)
                return;
            // Never hold the link's receive thread for long: every channel
            // waits behind it, including the one a slow reader's data would
            // drain through.
            MivoStreamBuffer* stream = cli_intercom->intercom_rx_stream;
            // After one overflow, a message that does not fit whole is dropped without waiting. A
            // stalled reader thus costs the link one wait, not one per message.
            if(cli_intercom->rx_overflow && mivo_stream_buffer_spaces_available(stream) < length)
                return;
            // One time budget covers all partial sends of the message: if the first takes 40
            // ticks, the next may wait 60. The unsigned subtraction stays right when the tick
            // counter wraps.
            const uint32_t start = mivo_get_tick();
            size_t sent = 0;
            while(sent < length) {
                const uint32_t waited = mivo_get_tick() - start;
                if(waited >= CLI_INTERCOM_RX_TIMEOUT)
                    break;
                sent += mivo_stream_buffer_send(stream, data + 1 + sent, length - sent,
                                                CLI_INTERCOM_RX_TIMEOUT - waited);
            }
            // Warns at the first drop only. The flag stays set until a message fits completely, so
            // a long stall logs one line.
            if(sent < length && !cli_intercom->rx_overflow)
                MIVO_LOG_W(TAG, "Local reader too slow, shell output dropped");
            cli_intercom->rx_overflow = sent < length;
            return;
        }
        default:
            // A Spawn is not the co-processor's to send; type 3 is unknown.
            return;
    }
}

CliIntercom* cli_intercom_alloc(void) {
    // Zeroed memory is the idle state: no pipe, not closing, no joins, no overflow.
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(memmgr_calloc(1, sizeof(CliIntercom)));
    cli_intercom->registry = mivo::record_open(cli_intercom_record_cli);
    cli_intercom->intercom = mivo::record_open(records::intercom);
    cli_intercom->event_loop = mivo_event_loop_alloc();
    cli_intercom->msg_queue =
        mivo_message_queue_alloc(CLI_INTERCOM_QUEUE_SIZE, sizeof(CliIntercomInternalEvent));
    // 252 bytes hold the payload of four full messages of 63.
    cli_intercom->intercom_rx_stream = mivo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    cli_intercom->close_timer =
        mivo_event_loop_timer_alloc(cli_intercom->event_loop, cli_intercom_on_close_timeout,
                                    MivoEventLoopTimerTypeOnce, cli_intercom);
    cli_intercom->retry_timer = mivo_event_loop_timer_alloc(
        cli_intercom->event_loop, cli_intercom_on_retry, MivoEventLoopTimerTypeOnce, cli_intercom);
    cli_intercom->answer_timer =
        mivo_event_loop_timer_alloc(cli_intercom->event_loop, cli_intercom_on_answer_timeout,
                                    MivoEventLoopTimerTypeOnce, cli_intercom);
    mivo_event_loop_subscribe_message_queue(cli_intercom->event_loop, cli_intercom->msg_queue,
                                            MivoEventLoopEventIn, cli_intercom_on_queue,
                                            cli_intercom);
    mivo_event_loop_subscribe_stream_buffer(
        cli_intercom->event_loop, cli_intercom->intercom_rx_stream,
        static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge),
        cli_intercom_on_rx_stream, cli_intercom);
    mivo_event_loop_set_custom_event_callback(cli_intercom->event_loop,
                                              cli_intercom_on_custom_event, cli_intercom);
    // Registered once the stream and the event loop exist, because the callback may run in the
    // link's thread straight away and uses both.
    intercom_set_rx_callback(cli_intercom->intercom, IntercomChannelCli,
                             cli_intercom_on_intercom_rx, cli_intercom);
    // Published last: a client may post to msg_queue as soon as it can open the record.
    mivo_record_create(RECORD_CLI_INTERCOM, cli_intercom);
    return cli_intercom;
}

int32_t cli_intercom_srv(void* context) {
    MIVO_UNUSED(context);
    // Allocated in this thread because the event loop must be created by the thread that runs it.
    CliIntercom* cli_intercom = cli_intercom_alloc();
    mivo_event_loop_run(cli_intercom->event_loop);
    return 0;
}

} // extern "C"
