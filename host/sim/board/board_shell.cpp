// The board's command-line socket. Each connection has a session thread
// that runs an event loop over its end of the pipe (shell output to the
// socket) and a receive thread that moves socket bytes into the pipe. The
// receive thread only ever sends what the pipe has room for, so a session
// can always be torn down, even while its shell is busy in a command.
#include "board_shell.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "toolbox/pipe.h"

#define TAG "BoardShell"

namespace {

constexpr size_t pipe_capacity = 1024;
constexpr size_t pipe_trigger_level = 1;
constexpr uint32_t thread_stack_size = 4096;
constexpr uint32_t peer_gone_event = 1U << 0;

struct Session {
    BoardShell* server = nullptr;
    int fd = -1;
    uint32_t number = 0; // for the log: connections have no address here
    MivoThread* thread = nullptr;
    MivoThread* receiver = nullptr;
    MivoEventLoop* loop = nullptr;
    PipeSide* own_pipe = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
};

bool send_all(int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if(put < 0 && errno == EINTR)
            continue;
        if(put <= 0)
            return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace

struct BoardShell {
    int listener = -1;
    int wake[2] = {-1, -1}; // written once to stop the accept loop
    CliRegistry* registry = nullptr;
    CliShellMotd motd = nullptr;
    void* motd_context = nullptr;
    MivoThread* acceptor = nullptr;
    uint32_t accepted = 0;
    std::mutex mutex;
    std::list<Session*> sessions;
};

namespace {

// Shell output to the peer. Called while the pipe holds data, and once more
// when the shell has gone, for what it wrote last.
bool drain_to_peer(Session* session) {
    uint8_t chunk[pipe_capacity];
    for(;;) {
        const size_t waiting = pipe_bytes_available(session->own_pipe);
        if(waiting == 0)
            return true;
        const size_t size = std::min(waiting, sizeof(chunk));
        const size_t got = pipe_receive(session->own_pipe, chunk, size);
        mivo_check(got == size);
        if(!send_all(session->fd, chunk, got))
            return false;
    }
}

void on_shell_output(PipeSide* pipe, void* context) {
    (void)pipe;
    Session* session = static_cast<Session*>(context);
    if(!drain_to_peer(session))
        mivo_event_loop_stop(session->loop);
}

void on_shell_gone(PipeSide* pipe, void* context) {
    (void)pipe;
    Session* session = static_cast<Session*>(context);
    drain_to_peer(session);
    mivo_event_loop_stop(session->loop);
}

void on_custom_event(uint32_t events, void* context) {
    Session* session = static_cast<Session*>(context);
    if(events & peer_gone_event)
        mivo_event_loop_stop(session->loop);
}

// Socket bytes to the shell, unchanged and in order. Never blocks on a full
// pipe for longer than a tick at a time, so that a stop request is seen.
int32_t receive_thread(void* context) {
    Session* session = static_cast<Session*>(context);
    uint8_t chunk[pipe_capacity];
    for(;;) {
        const ssize_t got = ::recv(session->fd, chunk, sizeof(chunk), 0);
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0 || session->stopping)
            break;
        size_t done = 0;
        while(done < static_cast<size_t>(got) && !session->stopping) {
            if(pipe_state(session->own_pipe) == PipeStateBroken)
                break;
            const size_t room = pipe_spaces_available(session->own_pipe);
            if(room == 0) {
                mivo_delay_ms(1);
                continue;
            }
            const size_t size = std::min(room, static_cast<size_t>(got) - done);
            // We are the only sender on this direction: the room stays ours.
            done += pipe_send(session->own_pipe, chunk + done, size);
        }
        if(done < static_cast<size_t>(got))
            break;
    }
    mivo_event_loop_set_custom_event(session->loop, peer_gone_event);
    return 0;
}

int32_t session_thread(void* context) {
    Session* session = static_cast<Session*>(context);
    BoardShell* server = session->server;
    session->loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(session->loop, on_custom_event, session);

    PipeSideBundle pipe = pipe_alloc(pipe_capacity, pipe_trigger_level);
    session->own_pipe = pipe.alices_side;
    pipe_attach_to_event_loop(session->own_pipe, session->loop);
    pipe_set_callback_context(session->own_pipe, session);
    pipe_set_data_arrived_callback(session->own_pipe, on_shell_output,
                                   static_cast<MivoEventLoopEvent>(0));
    pipe_set_broken_callback(session->own_pipe, on_shell_gone, MivoEventLoopEventFlagEdge);

    CliShell* shell = cli_shell_alloc(server->motd, server->motd_context, pipe.bobs_side,
                                      server->registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);

    session->receiver =
        mivo_thread_alloc_ex("BoardShellRx", thread_stack_size, receive_thread, session);
    mivo_thread_start(session->receiver);

    MIVO_LOG_D(TAG, "Started for session %" PRIu32, session->number);
    mivo_event_loop_run(session->loop);
    MIVO_LOG_D(TAG, "Stopped for session %" PRIu32, session->number);

    // The receive thread leaves its recv once the socket is shut down.
    session->stopping = true;
    ::shutdown(session->fd, SHUT_RDWR);
    mivo_thread_join(session->receiver);
    mivo_thread_free(session->receiver);
    session->receiver = nullptr;

    pipe_set_data_arrived_callback(session->own_pipe, nullptr, static_cast<MivoEventLoopEvent>(0));
    pipe_set_broken_callback(session->own_pipe, nullptr, static_cast<MivoEventLoopEvent>(0));
    pipe_detach_from_event_loop(session->own_pipe);
    // The shell reads a broken pipe from here on and ends.
    pipe_free(session->own_pipe);
    session->own_pipe = nullptr;
    cli_shell_join(shell);
    cli_shell_free(shell);

    mivo_event_loop_free(session->loop);
    session->loop = nullptr;
    // The socket itself is closed when the session is taken back, so that
    // a stop request can shut it down at any time.
    session->ended = true;
    return 0;
}

void free_session(Session* session) {
    mivo_thread_join(session->thread);
    mivo_thread_free(session->thread);
    ::close(session->fd);
    delete session;
}

// Ended sessions are taken back at the next connection and at the end.
void reap_ended(BoardShell* server) {
    std::list<Session*> ended;
    {
        std::lock_guard<std::mutex> guard(server->mutex);
        for(auto it = server->sessions.begin(); it != server->sessions.end();) {
            if((*it)->ended) {
                ended.push_back(*it);
                it = server->sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for(Session* session : ended)
        free_session(session);
}

void start_session(BoardShell* server, int fd, uint32_t number) {
    Session* session = new Session;
    session->number = number;
    session->server = server;
    session->fd = fd;
    session->thread =
        mivo_thread_alloc_ex("BoardShellClient", thread_stack_size, session_thread, session);
    {
        std::lock_guard<std::mutex> guard(server->mutex);
        server->sessions.push_back(session);
    }
    mivo_thread_start(session->thread);
}

int32_t accept_thread(void* context) {
    BoardShell* server = static_cast<BoardShell*>(context);
    for(;;) {
        pollfd waits[2] = {{server->listener, POLLIN, 0}, {server->wake[0], POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if(ready < 0 && errno == EINTR)
            continue;
        if(ready < 0 || waits[1].revents != 0)
            break;
        if(waits[0].revents == 0)
            continue;
        const int fd = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            if(errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            MIVO_LOG_E(TAG, "Error accepting connection: %d", errno);
            break;
        }
        reap_ended(server);
        const uint32_t number = ++server->accepted;
        MIVO_LOG_I(TAG, "Accepted session %" PRIu32, number);
        start_session(server, fd, number);
    }
    return 0;
}

int open_listener(const char* path) {
    sockaddr_un address{};
    const size_t length = std::strlen(path);
    if(length >= sizeof(address.sun_path)) {
        MIVO_LOG_E(TAG, "Socket path too long: %s", path);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length + 1);
    ::unlink(path);
    if(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       ::listen(fd, 32) != 0) {
        MIVO_LOG_E(TAG, "Cannot listen on %s: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void no_motd(void* context) {
    (void)context;
}

} // namespace

extern "C" {

BoardShell* board_shell_alloc(const char* socket_path, CliRegistry* registry, CliShellMotd motd,
                              void* motd_context) {
    mivo_check(socket_path);
    mivo_check(registry);
    mivo_check(mivo_kernel_is_running());
    const int listener = open_listener(socket_path);
    if(listener < 0)
        return nullptr;
    BoardShell* server = new BoardShell;
    if(::pipe2(server->wake, O_CLOEXEC) != 0) {
        ::close(listener);
        delete server;
        return nullptr;
    }
    server->listener = listener;
    server->registry = registry;
    server->motd = motd ? motd : no_motd;
    server->motd_context = motd_context;
    server->acceptor =
        mivo_thread_alloc_ex("BoardShellSrv", thread_stack_size, accept_thread, server);
    mivo_thread_start(server->acceptor);
    MIVO_LOG_I(TAG, "Started on %s", socket_path);
    return server;
}

void board_shell_free(BoardShell* server) {
    mivo_check(server);
    const char stop = 1;
    mivo_check(::write(server->wake[1], &stop, 1) == 1);
    mivo_thread_join(server->acceptor);
    mivo_thread_free(server->acceptor);
    ::close(server->listener);
    {
        // A shut-down socket ends its receive thread, and so its session.
        std::lock_guard<std::mutex> guard(server->mutex);
        for(Session* session : server->sessions)
            ::shutdown(session->fd, SHUT_RDWR);
    }
    for(Session* session : server->sessions)
        free_session(session);
    server->sessions.clear();
    ::close(server->wake[0]);
    ::close(server->wake[1]);
    delete server;
}

size_t board_shell_get_session_count(BoardShell* server) {
    mivo_check(server);
    std::lock_guard<std::mutex> guard(server->mutex);
    return static_cast<size_t>(std::count_if(server->sessions.begin(), server->sessions.end(),
                                             [](Session* s) { return !s->ended; }));
}

} // extern "C"
