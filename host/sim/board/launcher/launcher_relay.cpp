// The relay of one port: a few threads, each an epoll loop of its own over
// the clients it accepted and their connections into the device, all
// non-blocking, with a buffer of 64 KiB for each direction, so a reply
// crosses in about as many calls as it came in. After activity a loop polls
// a little before it sleeps: the device's answer to what it just passed on
// usually comes within that, and a wake-up per hop would double the time a
// request takes. Small writes leave at once on both ends: a reply cut in two
// would otherwise wait on the client's delayed acknowledgement.
#include "launcher_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr auto kRetry = std::chrono::milliseconds(50);
constexpr int kEvents = 64;
constexpr auto kPollAfterActivity = std::chrono::microseconds(100);

using Clock = std::chrono::steady_clock;

// Bytes read from one end and not yet written to the other.
struct Direction {
    std::vector<uint8_t> data = std::vector<uint8_t>(kBufferSize);
    size_t begin = 0;
    size_t end = 0;
    bool eof = false;  // the sending end closed its side
    bool shut = false; // and the receiving end has been told
    bool pending() const {
        return end > begin;
    }
    bool room() const {
        return end < data.size();
    }
};

struct Pipe;

// What an epoll entry names: one end of a pipe.
struct End {
    Pipe* pipe;
    bool device;
};

struct Pipe {
    int client = -1;
    int device = -1;
    sockaddr_in peer{};
    bool connected = false;
    Clock::time_point retry_at{};
    Direction up;   // client to device
    Direction down; // device to client
    uint32_t client_events = 0;
    uint32_t device_events = 0;
    bool dead = false;
    End ends[2] = {{this, false}, {this, true}};
};

void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

class Relay {
  public:
    Relay(int listener, int port) : listener_(listener), port_(port) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~Relay() {
        for(Pipe& pipe : pipes_)
            close_pipe(pipe);
        if(epoll_ >= 0)
            ::close(epoll_);
    }
    void serve();

  private:
    void accept_client();
    void connect_device(Pipe& pipe);
    void on_event(End* end, uint32_t events);
    void read_from(Pipe& pipe, bool device);
    void flush(Pipe& pipe, Direction& dir, int to);
    void update(Pipe& pipe);
    void close_pipe(Pipe& pipe);
    void reset_and_close(Pipe& pipe, int to);
    int wait_ms() const;
    void retry_due();

    int listener_;
    int port_;
    int epoll_ = -1;
    std::list<Pipe> pipes_;
    bool stopped_ = false;
};

void Relay::serve() {
    if(epoll_ < 0)
        return;
    epoll_event ev{};
    // Each new client wakes one loop.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if(::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0)
        return;
    epoll_event events[kEvents];
    Clock::time_point active{};
    while(!stopped_) {
        const bool polling = Clock::now() - active < kPollAfterActivity;
        const int n = ::epoll_wait(epoll_, events, kEvents, polling ? 0 : wait_ms());
        if(n < 0 && errno != EINTR)
            return;
        if(n > 0)
            active = Clock::now();
        for(int i = 0; i < n; ++i) {
            if(events[i].data.ptr == nullptr) {
                accept_client();
                continue;
            }
            End* end = static_cast<End*>(events[i].data.ptr);
            if(!end->pipe->dead)
                on_event(end, events[i].events);
        }
        retry_due();
        // Entries of this round may still name a pipe closed in it.
        pipes_.remove_if([](const Pipe& pipe) { return pipe.dead; });
    }
}

void Relay::accept_client() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if(client < 0) {
        if(errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EMFILE &&
           errno != ENFILE)
            stopped_ = true; // the listener was shut down
        return;
    }
    no_delay(client);
    Pipe& pipe = pipes_.emplace_back();
    pipe.client = client;
    socklen_t len = sizeof(pipe.peer);
    ::getpeername(client, reinterpret_cast<sockaddr*>(&pipe.peer), &len);
    epoll_event ev{};
    ev.data.ptr = &pipe.ends[0];
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &ev);
    connect_device(pipe);
    update(pipe);
}

// A connection from the client's own loopback address (the device tells
// 127.0.0.1 from 127.0.0.2), or a retry later when the device is not there.
void Relay::connect_device(Pipe& pipe) {
    const int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if(device < 0) {
        pipe.retry_at = Clock::now() + kRetry;
        return;
    }
    const int one = 1;
    ::setsockopt(device, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    no_delay(device);
    if((ntohl(pipe.peer.sin_addr.s_addr) >> 24) == 127) {
        sockaddr_in local = pipe.peer;
        ::bind(device, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(port_));
    if(::connect(device, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 &&
       errno != EINPROGRESS) {
        ::close(device);
        pipe.retry_at = Clock::now() + kRetry;
        return;
    }
    pipe.device = device;
    pipe.device_events = EPOLLOUT;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &pipe.ends[1];
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, device, &ev);
}

void Relay::on_event(End* end, uint32_t events) {
    Pipe& pipe = *end->pipe;
    if(end->device && !pipe.connected) {
        int error = 0;
        socklen_t len = sizeof(error);
        ::getsockopt(pipe.device, SOL_SOCKET, SO_ERROR, &error, &len);
        if(error != 0) {
            ::close(pipe.device);
            pipe.device = -1;
            pipe.device_events = 0;
            pipe.retry_at = Clock::now() + kRetry;
            return;
        }
        pipe.connected = true;
        flush(pipe, pipe.up, pipe.device);
        if(!pipe.dead)
            update(pipe);
        return;
    }
    const int fd = end->device ? pipe.device : pipe.client;
    const int other = end->device ? pipe.client : pipe.device;
    if(events & EPOLLERR) {
        int error = 0;
        socklen_t len = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        // A reset goes on as a reset.
        if(error == ECONNRESET && other >= 0)
            reset_and_close(pipe, other);
        else
            close_pipe(pipe);
        return;
    }
    if(events & (EPOLLIN | EPOLLHUP))
        read_from(pipe, end->device);
    if(!pipe.dead && (events & EPOLLOUT)) {
        if(end->device)
            flush(pipe, pipe.up, pipe.device);
        else
            flush(pipe, pipe.down, pipe.client);
    }
    if(pipe.dead)
        return;
    if(pipe.up.shut && pipe.down.shut) {
        close_pipe(pipe);
        return;
    }
    // A client gone before the device answered, with nothing to pass on.
    if(!pipe.connected && pipe.up.eof && !pipe.up.pending()) {
        close_pipe(pipe);
        return;
    }
    update(pipe);
}

void Relay::read_from(Pipe& pipe, bool device) {
    Direction& dir = device ? pipe.down : pipe.up;
    const int from = device ? pipe.device : pipe.client;
    const int to = device ? pipe.client : pipe.device;
    if(dir.eof || !dir.room())
        return;
    const ssize_t n = ::recv(from, dir.data.data() + dir.end, dir.data.size() - dir.end, 0);
    if(n < 0) {
        if(errno == EAGAIN || errno == EINTR)
            return;
        if(errno == ECONNRESET && to >= 0 && pipe.connected)
            reset_and_close(pipe, to);
        else
            close_pipe(pipe);
        return;
    }
    if(n == 0)
        dir.eof = true;
    dir.end += static_cast<size_t>(n);
    if(pipe.connected)
        flush(pipe, dir, to);
}

void Relay::flush(Pipe& pipe, Direction& dir, int to) {
    while(dir.pending()) {
        const ssize_t w =
            ::send(to, dir.data.data() + dir.begin, dir.end - dir.begin, MSG_NOSIGNAL);
        if(w < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if(w <= 0) {
            close_pipe(pipe);
            return;
        }
        dir.begin += static_cast<size_t>(w);
    }
    dir.begin = dir.end = 0;
    if(dir.eof && !dir.shut) {
        ::shutdown(to, SHUT_WR);
        dir.shut = true;
    }
}

// Reads where there is room and the end is open, writes where bytes wait.
void Relay::update(Pipe& pipe) {
    uint32_t client = 0;
    uint32_t device = 0;
    if(!pipe.up.eof && pipe.up.room())
        client |= EPOLLIN;
    if(pipe.down.pending())
        client |= EPOLLOUT;
    if(pipe.connected) {
        if(!pipe.down.eof && pipe.down.room())
            device |= EPOLLIN;
        if(pipe.up.pending())
            device |= EPOLLOUT;
    } else {
        device = EPOLLOUT;
    }
    epoll_event ev{};
    if(client != pipe.client_events) {
        ev.events = client;
        ev.data.ptr = &pipe.ends[0];
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, pipe.client, &ev);
        pipe.client_events = client;
    }
    if(pipe.device >= 0 && device != pipe.device_events) {
        ev.events = device;
        ev.data.ptr = &pipe.ends[1];
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, pipe.device, &ev);
        pipe.device_events = device;
    }
}

void Relay::close_pipe(Pipe& pipe) {
    if(pipe.dead)
        return;
    if(pipe.device >= 0)
        ::close(pipe.device);
    if(pipe.client >= 0)
        ::close(pipe.client);
    pipe.device = pipe.client = -1;
    pipe.dead = true;
}

void Relay::reset_and_close(Pipe& pipe, int to) {
    const linger reset{1, 0};
    ::setsockopt(to, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close_pipe(pipe);
}

int Relay::wait_ms() const {
    int wait = -1;
    const auto now = Clock::now();
    for(const Pipe& pipe : pipes_) {
        if(pipe.dead || pipe.device >= 0)
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(pipe.retry_at - now).count();
        const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if(wait < 0 || ms < wait)
            wait = ms;
    }
    return wait;
}

void Relay::retry_due() {
    const auto now = Clock::now();
    for(Pipe& pipe : pipes_) {
        if(pipe.dead || pipe.device >= 0 || pipe.retry_at > now)
            continue;
        connect_device(pipe);
        update(pipe);
    }
}

} // namespace

void launcher_relay_serve(int listener, int netns_fd, int port, int loops) {
    // Loops that lose the race for a client find nothing to accept.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    auto loop = [listener, netns_fd, port] {
        if(netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0)
            return;
        Relay relay(listener, port);
        relay.serve();
    };
    // The others are detached and counted instead of joined: one that ends
    // early (its network gone while the launcher stops) is then no thread
    // left unjoined at the launcher's exit, and this call still returns
    // only once every loop has stopped using the listener. A loop's last
    // touch of the count is under its lock, so the count may live here.
    struct Running {
        std::mutex mutex;
        std::condition_variable ended;
        int count = 0;
    } running;
    running.count = loops - 1;
    for(int i = 1; i < loops; ++i)
        std::thread([loop, &running] {
            loop();
            std::lock_guard<std::mutex> lock(running.mutex);
            running.count--;
            running.ended.notify_all();
        }).detach();
    loop();
    std::unique_lock<std::mutex> lock(running.mutex);
    running.ended.wait(lock, [&] { return running.count == 0; });
}
