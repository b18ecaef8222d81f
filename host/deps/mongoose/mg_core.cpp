// Manager, connections, poll loop, timers and wake-ups over kernel sockets.
#include "host_mongoose.h"
#include "mg_internal.h"

#include "host_kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Runs network connections over non-blocking IPv4 sockets for one manager, whose poll call drives
// everything. Each poll gathers descriptors, waits, delivers wake-ups posted by other threads,
// then accepts, reads, writes and finishes draining, runs due timers and last frees what was
// marked closing. Events reach a connection's protocol handler and then its user handler, while
// handlers queue output in the send buffer or set flags for a later step to act on. Connections
// and timers belong to the polling thread; only the wake-up queue, the log level, the accepted
// count and the noted HTTP listener are guarded or atomic. The rest decides where the device's
// port 80 really listens.
std::atomic<int> mg_log_level{MG_LL_ERROR};

namespace {

// Names its target by connection id, not by pointer, so a post that outlives the connection finds
// no match and is dropped. The data is an own copy of the poster's bytes.
struct Wakeup {
    unsigned long id;
    std::string data;
};

// The mutex guards items: mg_wakeup pushes from any thread while the polling thread swaps the
// whole deque out.
struct WakeupQueue {
    std::mutex mutex;
    std::deque<Wakeup> items;
};

// A draining connection waits this long for its peer to finish sending
// before the socket closes: closing with unread bytes would send a reset
// that can destroy the reply still in flight.
constexpr uint64_t kLingerMs = 2000;
// Upper bound of one growth step of a receive buffer in do_read.
constexpr size_t kReadChunk = 16384;

// accept, recv and send must return at once when there is nothing to do, since one thread serves
// the whole manager. Close-on-exec keeps the sockets out of programs the process starts.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Address and port are copied unconverted and stay in network order, as mg_addr wants them; the
// memset leaves is_ip6 false and the other twelve address bytes zero.
void addr_from_sockaddr(struct mg_addr* addr, const sockaddr_in& sa) {
    std::memset(addr, 0, sizeof(*addr));
    std::memcpy(addr->ip, &sa.sin_addr, 4);
    addr->port = sa.sin_port;
}

// Accepted connections still open, whatever their manager.
std::atomic<size_t> accepted_open{0};

// Returns a connection that is not yet in the manager's list; the caller sets it up and then links
// it. The fields not set here rely on mg_calloc returning zeroed memory.
struct mg_connection* conn_alloc(struct mg_mgr* mgr) {
    auto* c = static_cast<struct mg_connection*>(mg_calloc(1, sizeof(struct mg_connection)));
    if(c == nullptr)
        return nullptr;
    c->mgr = mgr;
    // Zero is a valid descriptor, so -1 marks a connection without a socket.
    c->sock = -1;
    // Incremented before use, so the first id is 1. Ids count per manager and mean nothing in
    // another one.
    c->id = ++mgr->nextid;
    c->recv.align = MG_IO_SIZE;
    c->send.align = MG_IO_SIZE;
    return c;
}

// Links at the head, so a loop already walking the list does not meet connections that its
// handlers open; they get their first I/O in the next poll.
void conn_link(struct mg_mgr* mgr, struct mg_connection* c) {
    c->next = mgr->conns;
    mgr->conns = c;
}

// Unlinks first, so handlers of MG_EV_CLOSE no longer find the connection in the list, yet its
// socket, TLS state and buffers still exist during that event. Afterwards c is gone, and no
// pointer to it may be used.
void conn_free(struct mg_mgr* mgr, struct mg_connection* c) {
    for(struct mg_connection** p = &mgr->conns; *p != nullptr; p = &(*p)->next) {
        if(*p == c) {
            *p = c->next;
            break;
        }
    }
    mg_call(c, MG_EV_CLOSE, nullptr);
    mg_conn_serve_end(c);
    mg_tls_free(c);
    // The socket is missing when a client failed to resolve its host or to open a socket.
    if(c->sock >= 0)
        ::close(c->sock);
    mg_iobuf_free(&c->recv);
    mg_iobuf_free(&c->send);
    if(c->is_accepted)
        accepted_open.fetch_sub(1, std::memory_order_relaxed);
    mg_free(c);
}

// Parses "scheme://host:port"; host may be empty (any address).
bool parse_url(const char* url, std::string* scheme, std::string* host, uint16_t* port) {
    // Without "://" the scheme stays as the caller passed it and the whole text counts as host and
    // port.
    const char* sep = std::strstr(url, "://");
    const char* rest = url;
    if(sep != nullptr) {
        scheme->assign(url, static_cast<size_t>(sep - url));
        rest = sep + 3;
    }
    // The authority part ends at the first slash or at the end of the text, so a colon in the path
    // is not taken for a port.
    const char* end = rest + std::strcspn(rest, "/");
    const char* colon =
        static_cast<const char*>(std::memchr(rest, ':', static_cast<size_t>(end - rest)));
    if(colon != nullptr) {
        host->assign(rest, static_cast<size_t>(colon - rest));
        char* stop = nullptr;
        const unsigned long value = std::strtoul(colon + 1, &stop, 10);
        if(stop != end || value > 65535)
            return false;
        *port = static_cast<uint16_t>(value);
    } else {
        host->assign(rest, static_cast<size_t>(end - rest));
        // Defaults by scheme: http and ws 80, https and wss 443, udp 123 if the caller passed 0.
        // With another scheme the port keeps the caller's value.
        if(*scheme == "http" || *scheme == "ws")
            *port = 80;
        else if(*scheme == "https" || *scheme == "wss")
            *port = 443;
        else if(*scheme == "udp" && port != nullptr && *port == 0)
            *port = 123;
    }
    return true;
}

bool resolve(const std::string& host, in_addr* out) {
    if(host.empty()) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    if(host == "localhost") {
        out->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if(inet_pton(AF_INET, host.c_str(), out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    // The name lookup is synchronous and holds up the calling thread, and with it the manager's
    // other connections, until it answers. Only the first IPv4 result is used.
    if(getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return false;
    *out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

// Called on each poll once a draining connection has nothing left to send. The first call shuts
// down the sending side, so the peer sees the end of the data; later calls only watch the time.
// Datagram sockets and listeners close without lingering.
void close_or_linger(struct mg_connection* c) {
    if(c->is_udp || c->is_listening || c->sock < 0) {
        c->is_closing = 1;
        return;
    }
    if(c->drain_since == 0) {
        ::shutdown(c->sock, SHUT_WR);
        // One is added so that a clock reading 0 still differs from 0, which means not lingering.
        // Started at 5000 it stores 5001; at 6999 the difference is 1999 and it waits on, at 7000
        // it is 2000 and the socket closes.
        c->drain_since = mg_millis() + 1;
    } else if(mg_millis() + 1 - c->drain_since >= kLingerMs) {
        c->is_closing = 1;
    }
}

void do_accept(struct mg_mgr* mgr, struct mg_connection* lsn) {
    // At most 64 clients per poll, so a burst cannot hold up the other connections; the listener
    // stays readable and the next poll takes the rest.
    for(int i = 0; i < 64; ++i) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        const int fd = ::accept(lsn->sock, reinterpret_cast<sockaddr*>(&sa), &len);
        if(fd < 0)
            return;
        set_nonblocking(fd);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct mg_connection* c = conn_alloc(mgr);
        if(c == nullptr) {
            ::close(fd);
            continue;
        }
        c->sock = fd;
        addr_from_sockaddr(&c->rem, sa);
        sockaddr_in local{};
        // accept has overwritten len, so it is set again for getsockname.
        len = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        addr_from_sockaddr(&c->loc, local);
        c->is_accepted = 1;
        accepted_open.fetch_add(1, std::memory_order_relaxed);
        // Handlers are copied at accept time: changing the listener's later affects only clients
        // accepted after that.
        c->fn = lsn->fn;
        c->fn_data = lsn->fn_data;
        c->pfn = lsn->pfn;
        c->pfn_data = lsn->pfn_data;
        conn_link(mgr, c);
        mg_call(c, MG_EV_OPEN, nullptr);
        mg_call(c, MG_EV_ACCEPT, nullptr);
    }
}

// Does at most one read per poll and connection. Bytes are appended to recv and announced by
// MG_EV_READ with their count; handlers remove what they have used, and what they leave counts
// towards the limit.
void do_read(struct mg_connection* c) {
    if(c->drain_since != 0 || c->is_draining) {
        // Closing: what the peer still sends is read and dropped.
        char sink[4096];
        // Reading on during the linger empties the kernel's buffer and also notices the peer's
        // close, which ends the linger before its time limit.
        const ssize_t n = ::recv(c->sock, sink, sizeof(sink), 0);
        if(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            c->is_closing = 1;
        return;
    }
    if(c->is_tls_hs) {
        mg_tls_handshake(c);
        return;
    }
    if(c->recv.len >= MG_MAX_RECV_SIZE) {
        // A message that outgrows the limit would leave the connection
        // unread for good (its peer's close unseen): it ends here, with an
        // error, as the device's library does at its own limit.
        mg_error(c, "receive limit of %lu bytes reached",
                 static_cast<unsigned long>(MG_MAX_RECV_SIZE));
        return;
    }
    c->is_full = 0;
    // Grows only when less than 2048 bytes are free. An empty buffer asks for 2048 more, one
    // holding 5000 bytes for 5000 more, one holding 100000 for 16384 more.
    if(c->recv.size - c->recv.len < MG_IO_SIZE) {
        // Small buffers for idle or chatty peers; a buffer that keeps filling
        // grows by its own size up to one read chunk at a time, never past
        // the limit.
        size_t grow = c->recv.len < MG_IO_SIZE
                          ? MG_IO_SIZE
                          : (c->recv.len < kReadChunk ? c->recv.len : kReadChunk);
        // Near the limit the step shrinks: with 260000 bytes held, 16384 more would pass 262144,
        // so only 2144 are added.
        if(c->recv.len + grow > MG_MAX_RECV_SIZE)
            grow = MG_MAX_RECV_SIZE - c->recv.len;
        if(c->recv.size < c->recv.len + grow &&
           mg_iobuf_resize(&c->recv, c->recv.len + grow) == 0) {
            c->is_full = 1;
            return;
        }
    }
    if(c->is_tls) {
        // Zero and a reset end the connection quietly, MG_IO_ERR is reported as an error, and
        // another negative result means nothing to read yet and leaves the connection as it is.
        const long got = mg_tls_recv(c, c->recv.buf + c->recv.len, c->recv.size - c->recv.len);
        if(got == 0 || got == MG_IO_RESET) {
            c->is_closing = 1;
        } else if(got == MG_IO_ERR) {
            mg_error(c, "TLS recv failed");
        } else if(got > 0) {
            c->recv.len += static_cast<size_t>(got);
            long count = got;
            mg_call(c, MG_EV_READ, &count);
        }
        return;
    }
    const ssize_t n = ::recv(c->sock, c->recv.buf + c->recv.len, c->recv.size - c->recv.len, 0);
    if(n == 0) {
        c->is_closing = 1;
        return;
    }
    if(n < 0) {
        // A hard error on UDP is reported through MG_EV_ERROR before closing; on TCP the
        // connection just closes, and its handlers see only MG_EV_CLOSE.
        if(errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if(c->is_udp)
                mg_error(c, "recv: %s", std::strerror(errno));
            else
                c->is_closing = 1;
        }
        return;
    }
    c->recv.len += static_cast<size_t>(n);
    long count = n;
    mg_call(c, MG_EV_READ, &count);
}

void do_write(struct mg_connection* c) {
    // As long as is_tls stays set, this loop is left only with an empty buffer or by returning, so
    // the plain loop below never sends a TLS connection's bytes unencrypted.
    while(c->send.len > 0 && c->is_tls) {
        const long n = mg_tls_send(c, c->send.buf, c->send.len);
        if(n == MG_IO_WAIT)
            return;
        if(n < 0) {
            mg_error(c, "TLS send failed");
            return;
        }
        // Sent bytes are removed before MG_EV_WRITE, so a handler sees what is still queued and
        // may append more, which the loop then sends too.
        mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
        long count = n;
        mg_call(c, MG_EV_WRITE, &count);
    }
    while(c->send.len > 0) {
        const ssize_t n = ::send(c->sock, c->send.buf, c->send.len, MSG_NOSIGNAL);
        if(n < 0) {
            // A full kernel buffer is no error: the rest stays in send, and mg_mgr_poll asks for
            // POLLOUT until it has gone.
            if(errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                c->is_closing = 1;
            return;
        }
        mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
        long count = n;
        mg_call(c, MG_EV_WRITE, &count);
    }
}

void deliver_wakeups(struct mg_mgr* mgr) {
    if(mgr->pipe[0] < 0)
        return;
    char sink[256];
    // The pipe is emptied before the queue is taken. mg_wakeup pushes first and writes its byte
    // second, so an item missed by the swap has its byte still to come and wakes the next poll. In
    // the other order that byte could be swallowed and the item left waiting.
    while(::read(mgr->pipe[0], sink, sizeof(sink)) > 0) {
    }
    auto* queue = static_cast<WakeupQueue*>(mgr->wakeup_queue);
    std::deque<Wakeup> items;
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        // Taking the whole queue keeps the lock short and lets handlers run without it, so a
        // handler may itself call mg_wakeup; that item is delivered in the next poll.
        items.swap(queue->items);
    }
    for(Wakeup& item : items) {
        for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
            if(c->id == item.id && !c->is_closing) {
                // The data points into the local item and is valid only during the event; a
                // handler that needs it longer copies it.
                struct mg_str data = mg_str_n(item.data.data(), item.data.size());
                mg_call(c, MG_EV_WAKEUP, &data);
                break;
            }
        }
    }
}

// Runs a timer on its first due time and again only if it repeats. A one-shot timer that does not
// delete itself stays in the list, marked as called, and is skipped from then on.
void run_timers(struct mg_timer** head, uint64_t now) {
    for(struct mg_timer* t = *head; t != nullptr;) {
        // Read before the callback, because an auto-delete timer is freed below.
        struct mg_timer* next = t->next;
        const bool first = (t->flags & MG_TIMER_CALLED) == 0;
        const bool due = (first && (t->flags & MG_TIMER_RUN_NOW)) || now >= t->expire;
        if(due && (first || (t->flags & MG_TIMER_REPEAT))) {
            t->flags |= MG_TIMER_CALLED;
            // Counted from now, not from the old due time, so a late run does not cause a burst to
            // catch up: with a period of 1000, due at 5000 and run at 5030, the next is due at
            // 6030.
            t->expire = now + t->period_ms;
            t->fn(t->arg);
            if((t->flags & MG_TIMER_REPEAT) == 0 && (t->flags & MG_TIMER_AUTODELETE)) {
                mg_timer_free(head, t);
                mg_free(t);
            }
        }
        t = next;
    }
}

// Milliseconds until the nearest timer, 0 when one is due already and UINT64_MAX when none is
// waiting, which never shortens the caller's wait.
uint64_t next_timer_in(struct mg_timer* head, uint64_t now) {
    uint64_t best = UINT64_MAX;
    for(struct mg_timer* t = head; t != nullptr; t = t->next) {
        // A one-shot timer that has run keeps its entry; without this skip its past expiry would
        // make every poll return at once.
        const bool first = (t->flags & MG_TIMER_CALLED) == 0;
        if(!first && (t->flags & MG_TIMER_REPEAT) == 0)
            continue;
        if(first && (t->flags & MG_TIMER_RUN_NOW))
            return 0;
        const uint64_t in = t->expire > now ? t->expire - now : 0;
        if(in < best)
            best = in;
    }
    return best;
}

} // namespace

extern "C" {

// May be called from any thread. Relaxed order is enough because the number stands alone and no
// other data is published with it.
size_t host_mongoose_accepted_connections(void) {
    return accepted_open.load(std::memory_order_relaxed);
}

void mg_call(struct mg_connection* c, int ev, void* ev_data) {
    // The protocol handler first, then the user's, as the library does.
    if(c->pfn != nullptr)
        c->pfn(c, ev, ev_data);
    // The connection is read again after the protocol handler, so that handler must not free it;
    // it may replace or clear fn, and the new value counts.
    if(c->fn != nullptr)
        c->fn(c, ev, ev_data);
}

// Marks the connection closing before the event, so its handlers already see the flag, and leaves
// the freeing to the end of the poll. The text is cut at 199 characters and lives on the stack:
// handlers must copy it to keep it.
void mg_error(struct mg_connection* c, const char* fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    MG_ERROR(("%lu %s", c->id, text));
    c->is_closing = 1;
    mg_call(c, MG_EV_ERROR, text);
}

void mg_mgr_init(struct mg_mgr* mgr) {
    std::memset(mgr, 0, sizeof(*mgr));
    // Zero would be a valid descriptor, so -1 says that there is no wake-up channel.
    mgr->pipe[0] = mgr->pipe[1] = -1;
}

// Must finish before another thread calls mg_wakeup, since pipe and queue are stored without a
// lock. A repeated call keeps the existing channel.
bool mg_wakeup_init(struct mg_mgr* mgr) {
    if(mgr->pipe[0] >= 0)
        return true;
    int fds[2];
    if(::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    mgr->pipe[0] = fds[0];
    mgr->pipe[1] = fds[1];
    mgr->wakeup_queue = new WakeupQueue();
    return true;
}

// True means queued, not delivered. The bytes are copied, so the caller may release its own at
// once. Without mg_wakeup_init it returns false.
bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* data, size_t len) {
    if(mgr->pipe[1] < 0)
        return false;
    auto* queue = static_cast<WakeupQueue*>(mgr->wakeup_queue);
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        queue->items.push_back(Wakeup{id, std::string(static_cast<const char*>(data), len)});
    }
    // One byte in the pipe is enough to wake the poll; a full pipe already will.
    const char one = 1;
    [[maybe_unused]] ssize_t n = ::write(mgr->pipe[1], &one, 1);
    return true;
}

// Connections go first, while timers and wake-up channel still exist for their MG_EV_CLOSE
// handlers. No other thread may post to this manager any more, as the queue is deleted without its
// lock.
void mg_mgr_free(struct mg_mgr* mgr) {
    while(mgr->conns != nullptr)
        conn_free(mgr, mgr->conns);
    while(mgr->timers != nullptr) {
        struct mg_timer* t = mgr->timers;
        mgr->timers = t->next;
        // Timers set up through mg_timer_init without the auto-delete flag are the caller's memory
        // and are only dropped from the list.
        if(t->flags & MG_TIMER_AUTODELETE)
            mg_free(t);
    }
    if(mgr->pipe[0] >= 0) {
        ::close(mgr->pipe[0]);
        ::close(mgr->pipe[1]);
        delete static_cast<WakeupQueue*>(mgr->wakeup_queue);
    }
    mgr->pipe[0] = mgr->pipe[1] = -1;
    mgr->wakeup_queue = nullptr;
}

// The caller provides the timer's memory, which has to stay valid while it is in the list.
void mg_timer_init(struct mg_timer** head, struct mg_timer* t, uint64_t ms, unsigned flags,
                   void (*fn)(void*), void* arg) {
    t->id = 0;
    t->period_ms = ms;
    // Due one period after it is set up; run-now timers also at the next poll.
    t->expire = mg_millis() + ms;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    t->next = *head;
    *head = t;
}

// Only unlinks; releasing the memory is left to the caller. A timer that is not in the list is
// ignored.
void mg_timer_free(struct mg_timer** head, struct mg_timer* t) {
    for(struct mg_timer** p = head; *p != nullptr; p = &(*p)->next) {
        if(*p == t) {
            *p = t->next;
            return;
        }
    }
}

struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t ms, unsigned flags, void (*fn)(void*),
                              void* arg) {
    auto* t = static_cast<struct mg_timer*>(mg_calloc(1, sizeof(struct mg_timer)));
    if(t == nullptr)
        return nullptr;
    // The added flag makes the manager own the timer: a one-shot is freed after its run, a
    // repeating one by mg_mgr_free. The id is set afterwards because mg_timer_init clears it.
    mg_timer_init(&mgr->timers, t, ms, flags | MG_TIMER_AUTODELETE, fn, arg);
    t->id = ++mgr->timerid;
    return t;
}

struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                void* fn_data) {
    std::string scheme, host;
    uint16_t port = 0;
    in_addr ip{};
    if(!parse_url(url, &scheme, &host, &port) || !resolve(host, &ip)) {
        MG_ERROR(("bad listen url %s", url));
        return nullptr;
    }
    const bool udp = scheme == "udp";
    // A handed-down listener is already bound and listening, so socket, bind and listen are
    // skipped.
    int fd = udp ? -1 : host_mongoose_handed_listener(port);
    if(fd < 0) {
        sockaddr_in sa = host_mongoose_listen_endpoint(ip, port);
        fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if(fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
           (!udp && ::listen(fd, 128) != 0)) {
            MG_ERROR(("cannot listen on %s: %s", url, std::strerror(errno)));
            if(fd >= 0)
                ::close(fd);
            return nullptr;
        }
    }
    set_nonblocking(fd);
    struct mg_connection* c = conn_alloc(mgr);
    if(c == nullptr) {
        ::close(fd);
        return nullptr;
    }
    c->sock = fd;
    // A UDP socket has no clients to accept: it is not marked listening, and its datagrams go
    // straight through do_read.
    c->is_listening = udp ? 0 : 1;
    c->is_udp = udp ? 1 : 0;
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    // Asks the kernel for the real address, which differs from the requested one when the port was
    // 0 or was redirected.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    addr_from_sockaddr(&c->loc, bound);
    // Compares the port asked for, not the one bound, so a port 80 moved to 8080 is still noted
    // and mg_connect can find it.
    if(!udp && port == 80)
        host_mongoose_note_http_listener(bound);
    c->fn = fn;
    c->fn_data = fn_data;
    conn_link(mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

// Null means a bad URL or no memory. Later failures still return the connection, marked closing
// and with MG_EV_ERROR already delivered, and the next poll frees it. Handlers can therefore run
// before the caller has the pointer.
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                 void* fn_data) {
    std::string scheme, host;
    uint16_t port = 0;
    in_addr ip{};
    if(!parse_url(url, &scheme, &host, &port)) {
        MG_ERROR(("bad url %s", url));
        return nullptr;
    }
    struct mg_connection* c = conn_alloc(mgr);
    if(c == nullptr)
        return nullptr;
    c->fn = fn;
    c->fn_data = fn_data;
    c->is_client = 1;
    c->is_udp = scheme == "udp" ? 1 : 0;
    conn_link(mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    if(!resolve(host, &ip)) {
        mg_error(c, "cannot resolve %s", host.c_str());
        return c;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(port);
    if(!c->is_udp)
        sa = host_mongoose_device_http_target(sa);
    addr_from_sockaddr(&c->rem, sa);
    c->sock = ::socket(AF_INET, c->is_udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if(c->sock < 0) {
        mg_error(c, "socket: %s", std::strerror(errno));
        return c;
    }
    set_nonblocking(c->sock);
    const int rc = ::connect(c->sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if(rc != 0 && errno != EINPROGRESS) {
        mg_error(c, "connect: %s", std::strerror(errno));
        return c;
    }
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(c->sock, reinterpret_cast<sockaddr*>(&local), &len);
    addr_from_sockaddr(&c->loc, local);
    // Connecting a UDP socket only fixes its peer, so it is ready at once; a TCP connect still
    // under way is completed in mg_mgr_poll.
    if(c->is_udp || rc == 0) {
        mg_call(c, MG_EV_CONNECT, nullptr);
    } else {
        c->is_connecting = 1;
    }
    return c;
}

// UDP sends one datagram immediately and succeeds only if it went out whole. TCP just queues the
// bytes, and a later do_write sends them.
bool mg_send(struct mg_connection* c, const void* data, size_t len) {
    if(c->is_udp) {
        if(c->sock < 0)
            return false;
        const ssize_t n = ::send(c->sock, data, len, MSG_NOSIGNAL);
        return n == static_cast<ssize_t>(len);
    }
    return mg_iobuf_add(&c->send, c->send.len, data, len) > 0 || len == 0;
}

size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap) {
    va_list copy;
    // Formatting uses up an argument list, so the measuring pass works on a copy and the real pass
    // on the original.
    va_copy(copy, *ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if(n <= 0)
        return 0;
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, *ap);
    mg_send(c, text.data(), static_cast<size_t>(n));
    // The length of the formatted text, whether or not mg_send could take it.
    return static_cast<size_t>(n);
}

size_t mg_printf(struct mg_connection* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const size_t n = mg_vprintf(c, fmt, &ap);
    va_end(ap);
    return n;
}

// Frees at once, unlike is_closing, which waits for the end of the poll. The poll loops still
// follow c->next after a handler returns, so a handler sets the flag instead of calling this on
// its own connection.
void mg_close_conn(struct mg_connection* c) {
    conn_free(c->mgr, c);
}

void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
    std::vector<pollfd> fds;
    // Runs parallel to fds: the same index gives the connection of a descriptor, null for the
    // wake-up pipe.
    std::vector<struct mg_connection*> owners;
    bool busy = false;
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        // Work that no socket event would announce, such as freeing a closed connection or
        // starting a linger, makes the wait zero.
        if(c->is_closing || (c->is_draining && c->send.len == 0 && c->drain_since == 0))
            busy = true;
        if(c->sock < 0)
            continue;
        pollfd p{};
        p.fd = c->sock;
        if(c->is_listening || c->is_udp || !c->is_full)
            p.events |= POLLIN;
        if(c->is_connecting || (c->send.len > 0 && !c->is_tls_hs) || mg_tls_wants_write(c))
            p.events |= POLLOUT;
        if(mg_tls_pending(c))
            busy = true;
        if(mg_conn_serve_wants_write(c))
            busy = true;
        fds.push_back(p);
        owners.push_back(c);
    }
    if(mgr->pipe[0] >= 0) {
        fds.push_back(pollfd{mgr->pipe[0], POLLIN, 0});
        owners.push_back(nullptr);
    }
    const uint64_t now = mg_millis();
    uint64_t wait = ms < 0 ? 0 : static_cast<uint64_t>(ms);
    const uint64_t timer_in = next_timer_in(mgr->timers, now);
    // With ms 1000 and a timer due in 40, the poll waits 40 and the timer runs on time.
    if(timer_in < wait)
        wait = timer_in;
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        // The end of a linger brings no socket event, so its time is checked at least every 100
        // ms.
        if(c->drain_since != 0 && wait > 100)
            wait = 100;
    }
    if(busy)
        wait = 0;
    // On the controllable clock the ticks need not wait for this poll: its
    // limit is real time, and the time-outs it serves are counted in ticks.
    if(wait > 0)
        host_kernel_wait_outside_begin();
    ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if(wait > 0)
        host_kernel_wait_outside_end();
    for(size_t i = 0; i < fds.size(); ++i) {
        struct mg_connection* c = owners[i];
        if(c == nullptr)
            continue;
        // Hang-up and error count as readable, so that the following read finds out about them and
        // closes the connection.
        c->is_readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        c->is_writable = (fds[i].revents & POLLOUT) ? 1 : 0;
        // Records already decrypted wait inside the TLS layer, not the socket.
        if(mg_tls_pending(c))
            c->is_readable = 1;
    }
    // Comes before the I/O loop, so a reply queued by a wake-up handler is sent in this same poll.
    deliver_wakeups(mgr);
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        if(c->sock < 0 || c->is_closing)
            continue;
        if(c->is_listening) {
            if(c->is_readable)
                do_accept(mgr, c);
            continue;
        }
        // A non-blocking connect shows its end by becoming writable, whether it succeeded or not;
        // SO_ERROR tells which.
        if(c->is_connecting && c->is_writable) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
            c->is_connecting = 0;
            if(err != 0) {
                mg_error(c, "connect: %s", std::strerror(err));
                continue;
            }
            mg_call(c, MG_EV_CONNECT, nullptr);
        }
        // A handshake may wait for either direction: do_read continues it on input, the other
        // branch on room to write.
        if(c->is_readable && !c->is_connecting)
            do_read(c);
        else if(c->is_tls_hs && c->is_writable && !c->is_closing)
            mg_tls_handshake(c);
        // Filled before do_write so that these bytes go out in the same pass, and draining is
        // looked at last, when both the buffer and the file being served are finished.
        if(!c->is_closing)
            mg_conn_serve_fill(c);
        if(c->send.len > 0 && !c->is_closing && !c->is_tls_hs)
            do_write(c);
        if(c->is_draining && c->send.len == 0 && !c->is_closing && !mg_conn_serve_wants_write(c))
            close_or_linger(c);
    }
    run_timers(&mgr->timers, mg_millis());
    for(struct mg_connection* c = mgr->conns; c != nullptr; c = c->next)
        mg_call(c, MG_EV_POLL, nullptr);
    // Freeing waits until here, so the loops above and the handlers they call can rely on their
    // pointers. The next pointer is saved because conn_free releases c.
    for(struct mg_connection* c = mgr->conns; c != nullptr;) {
        struct mg_connection* next = c->next;
        if(c->is_closing)
            conn_free(mgr, c);
        c = next;
    }
}

} // extern "C"

namespace {
// The listener the launcher opened for the device's HTTP port and handed down.
int handed_fd(const char* name) {
    // Gives a descriptor at most once per variable: on success the variable is removed, and a
    // later call returns -1. Missing, empty, non-numeric and negative values also give -1.
    const char* text = std::getenv(name);
    if(text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if(*end != '\0' || fd < 0)
        return -1;
    // The inherited descriptor has to survive exec to arrive here; the copy is close-on-exec, so
    // programs started later do not get it.
    const int own = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if(own < 0)
        return -1;
    ::close(static_cast<int>(fd));
    ::unsetenv(name);
    return own;
}
} // namespace

namespace {
// Guards the noted address, since managers in different threads may listen and connect at the same
// time.
std::mutex http_listener_mutex;
// Port 0 means that no port-80 listener has been noted yet.
sockaddr_in http_listener{};
} // namespace

void host_mongoose_note_http_listener(sockaddr_in bound) {
    std::lock_guard<std::mutex> guard(http_listener_mutex);
    http_listener = bound;
}

// The device's own 127.0.0.1:80 is where its port-80 listener really is.
sockaddr_in host_mongoose_device_http_target(sockaddr_in target) {
    if(target.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || target.sin_port != htons(80))
        return target;
    std::lock_guard<std::mutex> guard(http_listener_mutex);
    if(http_listener.sin_port == 0)
        return target;
    target.sin_port = http_listener.sin_port;
    if(http_listener.sin_addr.s_addr != htonl(INADDR_ANY))
        target.sin_addr = http_listener.sin_addr;
    return target;
}

namespace {
// In a network of its own the device's port 80 is its own; the launcher's
// listener for it is served beside it (host_mongoose_listen_beside).
bool in_device_network() {
    // Only presence counts: a value of 0 also says yes.
    const char* text = std::getenv("ORLUME_NET_NAMESPACE");
    return text != nullptr && *text != '\0';
}
} // namespace

// Any -1 makes mg_listen open and bind a socket itself.
int host_mongoose_handed_listener(uint16_t port) {
    if(port != 80 || in_device_network())
        return -1;
    return handed_fd("ORLUME_HTTP_FD");
}

struct mg_connection* host_mongoose_listen_beside(struct mg_connection* primary) {
    // -2 means not looked up yet, -1 none. The result must be kept, because handed_fd removes the
    // variable and a second lookup would find nothing.
    static int handed = -2;
    if(primary == nullptr || !primary->is_listening || primary->loc.port != htons(80) ||
       !in_device_network())
        return nullptr;
    if(handed == -2)
        handed = handed_fd("ORLUME_HTTP_FD");
    if(handed < 0)
        return nullptr;
    // A copy for each listener: closing it leaves the port open, and clients
    // wait in its queue until a listener takes them.
    const int fd = fcntl(handed, F_DUPFD_CLOEXEC, 0);
    if(fd < 0)
        return nullptr;
    ::listen(fd, 128);
    // Several listeners can share this queue, so the client that woke one may already be taken by
    // another; a blocking accept would then hang the poll.
    set_nonblocking(fd);
    struct mg_connection* c = conn_alloc(primary->mgr);
    if(c == nullptr) {
        ::close(fd);
        return nullptr;
    }
    c->sock = fd;
    c->is_listening = 1;
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    addr_from_sockaddr(&c->loc, bound);
    // Takes over the handlers as they are now, the protocol handler included, so the primary has
    // to be fully set up before this call.
    c->fn = primary->fn;
    c->fn_data = primary->fn_data;
    c->pfn = primary->pfn;
    c->pfn_data = primary->pfn_data;
    conn_link(primary->mgr, c);
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

sockaddr_in host_mongoose_listen_endpoint(in_addr ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(port);
    // Without a handed-down listener the device's port 80 lands on
    // ORLUME_HTTP_ADDR:ORLUME_HTTP_PORT when given (an unprivileged process
    // cannot bind 80).
    if(port == 80) {
        // Each variable works on its own: with only the port given as 8080, the requested address
        // stays and just the port moves. An address that does not parse is ignored.
        const char* addr_env = std::getenv("ORLUME_HTTP_ADDR");
        const char* port_env = std::getenv("ORLUME_HTTP_PORT");
        in_addr parsed{};
        if(addr_env != nullptr && inet_pton(AF_INET, addr_env, &parsed) == 1)
            sa.sin_addr = parsed;
        if(port_env != nullptr && *port_env != '\0')
            sa.sin_port = htons(static_cast<uint16_t>(std::strtoul(port_env, nullptr, 10)));
    }
    return sa;
}
