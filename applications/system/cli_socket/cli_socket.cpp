/**
 * @file cli_socket.cpp
 * The TCP listener and one "CliSocketClient" thread per connection, joining
 * the connection to a shell through a pipe.
 *
 * All TCP calls and callbacks run on the IP stack's worker; the client
 * thread queues them there with tcpip_callback and waits. Input the pipe
 * cannot take yet stays with the client (TCP has acknowledged it) and its
 * window stays closed by that much until the pipe has room again.
 */
#include "cli_socket_i.h"

#include "cli_commands/cli_commands.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "lwip/tcpip.h"
#include "network.h"
#include "usb/usb_network.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#define TAG "CliSocketServer"
#define CLIENT_TAG "CliSocketClient"

namespace {

// Sessions in existence, compared with CLI_SOCKET_MAX_CLIENTS on accept. It is atomic because the
// worker counts up while each client thread counts itself down as it ends.
std::atomic<uint32_t> cli_socket_clients{0};

typedef void (*CliSocketTcpipCall)(CliSocketClient* client);

// Lives on the stack of the waiting thread. That works because cli_socket_run_on_tcpip does not
// return before the trampoline has released the semaphore.
struct CliSocketTcpipRequest {
    CliSocketClient* client;
    CliSocketTcpipCall call;
};

void cli_socket_tcpip_trampoline(void* context) {
    auto* request = static_cast<CliSocketTcpipRequest*>(context);
    // Copied out first: once the semaphore is released the waiting thread may return, and the
    // request with it.
    CliSocketClient* client = request->client;
    request->call(client);
    mivo_semaphore_release(client->tcpip_semaphore);
}

/** Runs call on the worker and returns once it has run. */
void cli_socket_run_on_tcpip(CliSocketClient* client, CliSocketTcpipCall call) {
    CliSocketTcpipRequest request{client, call};
    // ERR_MEM means the stack had no memory for the message at this moment, so the call is tried
    // again after a short sleep. Must not be used on the worker itself, which would then wait for
    // its own queue.
    while(tcpip_callback(cli_socket_tcpip_trampoline, &request) == ERR_MEM)
        mivo_delay_ms(1);
    mivo_check(mivo_semaphore_acquire(client->tcpip_semaphore, MivoWaitForever) == MivoStatusOk);
}

/* Worker side ---------------------------------------------------------- */

// Telnet commands a client may send (option negotiation above all) are no
// input: the shell would refuse their bytes and with them the line.
enum : uint8_t {
    TelnetData = 0,
    TelnetCommand,    // after IAC
    TelnetOption,     // after WILL, WONT, DO or DONT
    TelnetSub,        // inside a subnegotiation
    TelnetSubCommand, // IAC inside a subnegotiation
};

constexpr uint8_t kTelnetIac = 0xFF;
constexpr uint8_t kTelnetSubBegin = 0xFA;
constexpr uint8_t kTelnetSubEnd = 0xF0;
constexpr uint8_t kTelnetWill = 0xFB; // WILL, WONT, DO, DONT: 0xFB-0xFE

/** Whether byte is input; moves the telnet state on. */
bool cli_socket_telnet_take(uint8_t& state, uint8_t byte) {
    switch(state) {
        case TelnetCommand:
            // Inside the data a 0xFF byte is sent doubled, so FF FF yields one 0xFF as input.
            if(byte == kTelnetIac) {
                state = TelnetData;
                return true; // an escaped 0xFF
            }
            // 0xFF is already dealt with above, so the second test leaves 0xFB to 0xFE, which are
            // followed by one option byte. Other commands end here. FF FB 01 thus passes through
            // Command and Option back to Data with no input.
            state = byte == kTelnetSubBegin ? TelnetSub
                    : byte >= kTelnetWill   ? TelnetOption
                                            : TelnetData;
            return false;
        case TelnetOption:
            state = TelnetData;
            return false;
        case TelnetSub:
            if(byte == kTelnetIac)
                state = TelnetSubCommand;
            return false;
        case TelnetSubCommand:
            // Only the end command leaves the subnegotiation; a doubled 0xFF inside it returns to
            // skipping.
            state = byte == kTelnetSubEnd ? TelnetData : TelnetSub;
            return false;
        default:
            if(byte == kTelnetIac) {
                state = TelnetCommand;
                return false;
            }
            return true;
    }
}

/** Moves pending input into the pipe as far as it has room. */
void cli_socket_rx_drain(CliSocketClient* client) {
    tcp_pcb* socket = client->socket.load();
    // Before cli_socket_tcp_setup has run the pipe may not exist yet, and after an error there is
    // no connection to credit. Input stays in rx_pending in both cases.
    if(!client->rx_ready || socket == nullptr)
        return;
    uint32_t taken = 0;
    uint8_t input[CLI_SOCKET_PIPE_SIZE];
    while(client->rx_pending != nullptr) {
        pbuf* piece = client->rx_pending;
        const size_t room = pipe_spaces_available(client->own_pipe);
        // Leaving the loop with input still pending makes the end of this function ask for a
        // retry.
        if(room == 0 || pipe_state(client->own_pipe) != PipeStateOpen)
            break;
        const size_t left = piece->len - client->rx_offset;
        const size_t limit = std::min(room, sizeof(input));
        const uint8_t* raw = static_cast<const uint8_t*>(piece->payload) + client->rx_offset;
        size_t consumed = 0;
        size_t count = 0;
        // Counts the two sides separately, since telnet bytes are consumed without being input:
        // 'a' FF FB 01 'b' consumes 5 bytes and produces 2. The state is kept in the client, so a
        // sequence may be split between two packets.
        while(consumed < left && count < limit) {
            const uint8_t byte = raw[consumed++];
            if(cli_socket_telnet_take(client->telnet_state, byte))
                input[count++] = byte;
        }
        const size_t sent = pipe_send(client->own_pipe, input, count);
        if(sent < count)
            break; // the shell is gone; the broken pipe ends the session
        client->rx_offset = static_cast<uint16_t>(client->rx_offset + consumed);
        taken += static_cast<uint32_t>(consumed);
        if(client->rx_offset == piece->len) {
            // The next buffer takes over as head before this one is cut off and freed; without
            // clearing next, pbuf_free could release the rest of the chain as well.
            client->rx_pending = piece->next;
            piece->next = nullptr;
            pbuf_free(piece);
            client->rx_offset = 0;
        }
    }
    // Opens the receive window by what was consumed, telnet bytes included. tcp_recved takes a
    // 16-bit length, so 70000 bytes would go as 65535 and 4465.
    while(taken > 0) {
        const uint16_t part = static_cast<uint16_t>(std::min<uint32_t>(taken, 0xFFFF));
        tcp_recved(socket, part);
        taken -= part;
    }
    // Seen by cli_socket_on_event, which starts the retry timer on the client thread.
    if(client->rx_pending != nullptr)
        mivo_event_flag_set(client->event_flag, CliSocketClientEventRxPending);
}

err_t cli_socket_client_recv(void* arg, tcp_pcb* socket, pbuf* p, err_t err) {
    (void)socket;
    auto* client = static_cast<CliSocketClient*>(arg);
    if(err != ERR_OK) {
        if(p != nullptr)
            pbuf_free(p);
        return ERR_OK;
    }
    // lwIP reports that the peer has closed its side by passing no buffer.
    if(p == nullptr) {
        mivo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
        return ERR_OK;
    }
    // Returning ERR_OK makes the buffer ours, so it is kept until drained or closed. New input
    // goes behind older input to preserve the byte order.
    if(client->rx_pending == nullptr)
        client->rx_pending = p;
    else
        pbuf_cat(client->rx_pending, p);
    cli_socket_rx_drain(client);
    return ERR_OK;
}

err_t cli_socket_client_sent(void* arg, tcp_pcb* socket, uint16_t len) {
    (void)socket;
    (void)len;
    auto* client = static_cast<CliSocketClient*>(arg);
    mivo_event_flag_set(client->event_flag, CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

void cli_socket_client_error(void* arg, err_t err) {
    (void)err;
    auto* client = static_cast<CliSocketClient*>(arg);
    // lwIP has already freed the connection when it calls this, so the pointer must be dropped and
    // neither closed nor used again.
    client->socket.store(nullptr);
    mivo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
}

void cli_socket_tcp_setup(CliSocketClient* client) {
    tcp_pcb* socket = client->socket.load();
    // Set even without a connection. From here on the receive callback may fill the pipe, and the
    // drain below delivers what arrived before the thread was ready.
    client->rx_ready = true;
    if(socket == nullptr)
        return;
    tcp_sent(socket, cli_socket_client_sent);
    cli_socket_rx_drain(client);
}

void cli_socket_tcp_close(CliSocketClient* client) {
    client->rx_ready = false;
    pbuf_free(client->rx_pending);
    client->rx_pending = nullptr;
    // Takes the pointer out, so later calls on the worker find no connection. It is already null
    // if the error callback came first.
    tcp_pcb* socket = client->socket.exchange(nullptr);
    if(socket == nullptr)
        return;
    // The connection can outlive the client while TCP finishes closing, so its callbacks are
    // removed first; otherwise they would be called with a freed client.
    tcp_arg(socket, nullptr);
    tcp_sent(socket, nullptr);
    tcp_recv(socket, nullptr);
    tcp_err(socket, nullptr);
    const err_t err = tcp_close(socket);
    // tcp_close can fail for lack of memory and then leaves the connection allocated, so it is
    // aborted instead.
    if(err != ERR_OK) {
        MIVO_LOG_W(CLIENT_TAG, "tcp_close failed with err %d, aborting", err);
        tcp_abort(socket);
    }
}

// Sends one batch of shell output and marks it as in flight. Whatever does not fit stays in the
// pipe until the acknowledgement leads to another call from cli_socket_on_event.
void cli_socket_copy_to_client(CliSocketClient* client) {
    tcp_pcb* socket = client->socket.load();
    if(socket == nullptr) {
        MIVO_LOG_E(CLIENT_TAG, "Socket is null, not copying sh->cl");
        return;
    }
    if(socket->state != ESTABLISHED) {
        MIVO_LOG_E(CLIENT_TAG, "%s:%d not established: %d", client->peer_address, client->peer_port,
                   socket->state);
        return;
    }
    uint8_t buffer[CLI_SOCKET_PIPE_SIZE];
    const size_t waiting = pipe_bytes_available(client->own_pipe);
    // The smallest of three limits: with 100 bytes waiting and 60 free in the send buffer, 60 go
    // now and 40 wait, provided the local buffer holds them.
    const size_t batch =
        std::min({waiting, static_cast<size_t>(tcp_sndbuf(socket)), sizeof(buffer)});
    if(batch == 0)
        return;
    // The semaphore is used in reverse: it starts empty, a release marks a write in flight, and a
    // second release fails because its maximum is 1. The test must precede the receive, or bytes
    // taken from the pipe would be lost.
    if(mivo_semaphore_release(client->tx_semaphore) != MivoStatusOk)
        return; // the previous write is not acknowledged yet
    mivo_check(pipe_receive(client->own_pipe, buffer, batch) == batch);
    // The buffer is on this stack, while TCP must keep the data for retransmission, so it has to
    // be copied.
    uint8_t flags = TCP_WRITE_FLAG_COPY;
    if(waiting > batch)
        flags |= TCP_WRITE_FLAG_MORE;
    err_t err = tcp_write(socket, buffer, static_cast<uint16_t>(batch), flags);
    if(err != ERR_OK) {
        MIVO_LOG_E(CLIENT_TAG, "tcp_write error: %d", err);
    } else {
        err = tcp_output(socket);
        if(err != ERR_OK)
            MIVO_LOG_E(CLIENT_TAG, "tcp_output error: %d", err);
    }
    if(err != ERR_OK) {
        // The output cannot reach the peer any more: end the session.
        mivo_semaphore_acquire(client->tx_semaphore, 0);
        mivo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
    }
}

/* Client thread side --------------------------------------------------- */

void cli_socket_stop(CliSocketClient* client) {
    // With the callback removed, output arriving before the loop has ended does not start another
    // copy.
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, MivoEventLoopEventFlagEdge);
    mivo_event_loop_stop(client->event_loop);
}

void cli_socket_on_pipe_data(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_socket_run_on_tcpip(static_cast<CliSocketClient*>(context), cli_socket_copy_to_client);
}

void cli_socket_on_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    auto* client = static_cast<CliSocketClient*>(context);
    mivo_event_flag_set(client->event_flag, CliSocketClientEventShellExit);
}

void cli_socket_on_rx_retry(void* context) {
    cli_socket_run_on_tcpip(static_cast<CliSocketClient*>(context), cli_socket_rx_drain);
}

void cli_socket_on_event(void* object, void* context) {
    auto* client = static_cast<CliSocketClient*>(context);
    const uint32_t events = mivo_event_flag_get(static_cast<MivoEventFlag*>(object));
    // Clears just the bits that were read, so an event set in between is kept for the next round.
    mivo_event_flag_clear(client->event_flag, events);
    if(events & CliSocketClientEventTcpTxDone) {
        // Has to come before the copy below, which would otherwise still see a write in flight.
        // The zero timeout keeps the loop from blocking if the mark is already gone.
        mivo_semaphore_acquire(client->tx_semaphore, 0);
        // Output that waited for the acknowledgement goes now.
        if(pipe_bytes_available(client->own_pipe) > 0)
            cli_socket_run_on_tcpip(client, cli_socket_copy_to_client);
    }
    // A running timer is left alone so that new events do not push it back. If the retry leaves
    // input pending, the drain sets the event again and the timer is started anew.
    if((events & CliSocketClientEventRxPending) &&
       !mivo_event_loop_timer_is_running(client->rx_retry_timer))
        mivo_event_loop_timer_start(client->rx_retry_timer, CLI_SOCKET_RX_RETRY_INTERVAL);
    if(events & (CliSocketClientEventDisconnected | CliSocketClientEventShellExit))
        cli_socket_stop(client);
}

int32_t cli_socket_client_thread(void* context) {
    auto* client = static_cast<CliSocketClient*>(context);

    client->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_subscribe_event_flag(client->event_loop, client->event_flag,
                                         MivoEventLoopEventIn, cli_socket_on_event, client);
    client->rx_retry_timer = mivo_event_loop_timer_alloc(client->event_loop, cli_socket_on_rx_retry,
                                                         MivoEventLoopTimerTypeOnce, client);
    // Needed by every cli_socket_run_on_tcpip, so it must exist before the setup call below.
    client->tcpip_semaphore = mivo_semaphore_alloc(1, 0);
    client->tx_semaphore = mivo_semaphore_alloc(1, 0);
    PipeSideBundle bundle = pipe_alloc(CLI_SOCKET_PIPE_SIZE, 1);
    // The client keeps one end on its event loop and the shell gets the other; both ends have to
    // exist before the worker is allowed to drain input.
    client->own_pipe = bundle.alices_side;
    client->shell_pipe = bundle.bobs_side;
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    pipe_set_data_arrived_callback(client->own_pipe, cli_socket_on_pipe_data,
                                   MivoEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, cli_socket_on_pipe_broken,
                             MivoEventLoopEventFlagEdge);

    cli_socket_run_on_tcpip(client, cli_socket_tcp_setup);

    client->main_registry = mivo::record_open(records::cli);
    client->shell =
        cli_shell_alloc(cli_main_motd, nullptr, client->shell_pipe, client->main_registry, nullptr);
    // The shell releases its own end when it exits, which is why the teardown below frees own_pipe
    // and not shell_pipe.
    cli_shell_free_pipe_on_exit(client->shell);
    cli_shell_start(client->shell);

    MIVO_LOG_D(CLIENT_TAG, "Started for %s:%d", client->peer_address, client->peer_port);
    // Blocks for the whole session, until cli_socket_stop is called after a disconnect or the
    // shell's exit.
    mivo_event_loop_run(client->event_loop);
    if(client->socket.load() != nullptr)
        MIVO_LOG_D(CLIENT_TAG, "Stopped for %s:%d", client->peer_address, client->peer_port);
    else
        MIVO_LOG_D(CLIENT_TAG, "Stopped for %s:%d", "NULL", 0);

    if(mivo_event_loop_timer_is_running(client->rx_retry_timer))
        mivo_event_loop_timer_stop(client->rx_retry_timer);
    // First step of the teardown that matters to the worker: after it no TCP callback can reach
    // the client, so the pipe and the flags may go.
    cli_socket_run_on_tcpip(client, cli_socket_tcp_close);
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, MivoEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, nullptr, MivoEventLoopEventFlagEdge);
    pipe_detach_from_event_loop(client->own_pipe);
    // Comes before the join because, after a disconnect, the shell may still be running, and the
    // broken pipe is what tells it to end.
    pipe_free(client->own_pipe);
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
    mivo_semaphore_free(client->tcpip_semaphore);
    mivo_semaphore_free(client->tx_semaphore);
    // Closed after the shell is freed, since the shell was given the registry from this record.
    mivo_record_close(RECORD_CLI);
    mivo_event_loop_timer_free(client->rx_retry_timer);
    mivo_event_loop_unsubscribe(client->event_loop, client->event_flag);
    mivo_event_flag_free(client->event_flag);
    mivo_event_loop_free(client->event_loop);
    // The client was built with placement new in malloc memory, so the destructor and free are
    // called separately.
    client->~CliSocketClient();
    std::free(client);
    // Done last, so that a session counts against the limit until its resources have been given
    // back.
    cli_socket_clients.fetch_sub(1);
    return 0;
}

void cli_socket_client_thread_state(MivoThread* thread, MivoThreadState state, void* context) {
    (void)context;
    // Nobody joins this thread, so it is freed as soon as it reports that it has stopped.
    if(state == MivoThreadStateStopped)
        mivo_thread_free(thread);
}

err_t cli_socket_accept(void* arg, tcp_pcb* socket, err_t err) {
    (void)arg;
    if(err != ERR_OK || socket == nullptr) {
        MIVO_LOG_E(TAG, "Error accepting connection: %d", err);
        return ERR_VAL;
    }
    char address[IPADDR_STRLEN_MAX];
    ipaddr_ntoa_r(&socket->remote_ip, address, sizeof(address));
    // The shell has no login: it is for the peers the API also trusts.
    uint8_t peer[4];
    // IPv4 addresses are held in network byte order, so peer[0] is the first number of the dotted
    // form.
    std::memcpy(peer, &socket->remote_ip.addr, sizeof(peer));
    if(!usb_network_is_trusted_peer(peer)) {
        MIVO_LOG_W(TAG, "Refused %s:%d: the command line is served on the USB network only",
                   address, socket->remote_port);
        tcp_abort(socket);
        // lwIP requires ERR_ABRT from a callback that aborted its connection; with another value
        // it would go on using freed memory.
        return ERR_ABRT;
    }
    MIVO_LOG_I(TAG, "Accepted %s:%d", address, socket->remote_port);
    if(cli_socket_clients.load() >= CLI_SOCKET_MAX_CLIENTS) {
        MIVO_LOG_W(TAG, "Refused %s:%d: %d sessions open", address, socket->remote_port,
                   CLI_SOCKET_MAX_CLIENTS);
        tcp_abort(socket);
        return ERR_ABRT;
    }
    cli_socket_client_start(socket);
    return ERR_OK;
}

void cli_socket_init_callback(void* context) {
    (void)context;
    tcp_pcb* listener = tcp_new();
    mivo_check(listener != nullptr);
    mivo_check(tcp_bind(listener, IP_ADDR_ANY, CLI_SOCKET_PORT) == ERR_OK);
    // The call frees the connection it is given and returns a smaller one for listening, so the
    // old pointer must be replaced.
    listener = tcp_listen_with_backlog(listener, CLI_SOCKET_BACKLOG);
    mivo_check(listener != nullptr);
    tcp_accept(listener, cli_socket_accept);
    MIVO_LOG_I(TAG, "Started");
}

} // namespace

extern "C" {

void cli_socket_on_system_start(void) {
    // Kept open: the listener lives as long as the device.
    mivo_record_open(RECORD_NETWORK);
    // Building the listener uses TCP calls, so it is queued to the worker and not done on the
    // calling thread.
    mivo_check(tcpip_callback(cli_socket_init_callback, nullptr) == ERR_OK);
}

// Takes over the accepted connection and must run on the worker, as it makes TCP calls. The client
// belongs to the new thread, which frees it at its end.
void cli_socket_client_start(tcp_pcb* socket) {
    mivo_check(socket != nullptr);
    auto* client = new(std::malloc(sizeof(CliSocketClient))) CliSocketClient{};
    client->socket.store(socket);
    // Allocated here and not in the thread, because the callbacks registered below may set it
    // before the thread has run.
    client->event_flag = mivo_event_flag_alloc();
    // The address is copied, as log lines need it after the connection itself may be gone.
    ipaddr_ntoa_r(&socket->remote_ip, client->peer_address, sizeof(client->peer_address));
    client->peer_port = socket->remote_port;
    // Input that arrives before the session thread is ready is kept, not
    // thrown away by the stack's default receiver.
    tcp_arg(socket, client);
    tcp_recv(socket, cli_socket_client_recv);
    tcp_err(socket, cli_socket_client_error);
    // Counted before the thread starts, so its own decrement cannot come first.
    cli_socket_clients.fetch_add(1);

    MivoThread* thread = mivo_thread_alloc_ex("CliSocketClient", CLI_SOCKET_CLIENT_STACK_SIZE,
                                              cli_socket_client_thread, client);
    // Set before the start, so that even a very short session is noticed and its thread freed.
    mivo_thread_set_state_callback(thread, cli_socket_client_thread_state);
    mivo_thread_start(thread);
}

} // extern "C"
