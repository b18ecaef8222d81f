// The IP stack's worker and raw TCP over kernel sockets.
//
// The worker "LwipWorker" runs queued functions and every connection's
// callbacks under the core lock, and waits in poll() between them with the
// lock released. Only the worker closes descriptors, so a descriptor in a
// poll set is never reused behind its back.
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip_host_i.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct tcp_pcb_host {
    int fd = -1;
    bool listening = false;
    bool connected = false; // accepted: a connection of the kernel's
    bool hung_up = false;   // poll reports a hang-up only a read can take
    bool unwatched = false; // a listener poll has nothing more for
    // The host's own port of a listener in the device's network, which the
    // launcher keeps open across firmware runs: accepted on beside `fd`.
    int beside_fd = -1;
    bool beside_unwatched = false;
    int last_error = 0; // the last error of the socket that was logged
    uint16_t requested_port = 0;
    tcp_accept_fn accept = nullptr;
    tcp_recv_fn recv = nullptr;
    tcp_sent_fn sent = nullptr;
    tcp_err_fn err = nullptr;
    uint32_t window = TCP_WND; // bytes that may still be delivered
    std::vector<uint8_t> tx;   // written, not yet taken by the kernel
    uint32_t sent_pending = 0; // taken by the kernel, sent callback due
    pbuf* refused = nullptr;
    bool peer_closed = false;
    bool fin_due = false;
    bool closing = false;   // closed by the user: flush, then go
    bool dead = false;      // to be reaped by the worker
    err_t failure = ERR_OK; // a write failure for the worker to report
};

sys_mutex_t lock_tcpip_core = {nullptr};

namespace {

constexpr size_t kMailboxSize = 64;
constexpr uint16_t kCliPort = 23;
constexpr uint16_t kCliHostPort = 2323;

struct Call {
    tcpip_callback_fn function;
    void* ctx;
};

struct Stack {
    std::mutex queue_mutex;
    std::deque<Call> queue;
    int wake_fd = -1;
    bool running = false;
    tcpip_init_done_fn init_done = nullptr;
    void* init_arg = nullptr;
    std::list<tcp_pcb*> pcbs; // under the core lock
    std::atomic<uint32_t> passes{0};
};

// Never destroyed: the worker runs until the process ends.
Stack& stack() {
    static Stack* s = new Stack;
    return *s;
}

void wake() {
    const int fd = stack().wake_fd;
    if(fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
    }
}

const char* error_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "error";
}

bool alive(const tcp_pcb* pcb) {
    return pcb != nullptr && pcb->host != nullptr && !pcb->host->dead;
}

uint32_t unused_sndbuf(const tcp_pcb_host& h) {
    const size_t used = h.tx.size() + h.sent_pending;
    return used >= TCP_SND_BUF ? 0 : static_cast<uint32_t>(TCP_SND_BUF - used);
}

// Where a listener of the device's port lands on the host: the command line
// (23) on ORLUME_CLI_ADDR:ORLUME_CLI_PORT, loopback 2323 by default since
// its shell has no login; other ports on loopback with the same number.
sockaddr_in host_endpoint(const ip_addr_t* ipaddr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const char* addr_env = nullptr;
    const char* port_env = nullptr;
    if(host_lwip_real_ports()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if(ipaddr != nullptr && ipaddr->addr != 0)
            sa.sin_addr.s_addr = ipaddr->addr;
        return sa;
    }
    if(port == kCliPort) {
        sa.sin_port = htons(kCliHostPort);
        addr_env = std::getenv("ORLUME_CLI_ADDR");
        port_env = std::getenv("ORLUME_CLI_PORT");
    }
    if(ipaddr != nullptr && ipaddr->addr != 0)
        sa.sin_addr.s_addr = ipaddr->addr;
    else if(addr_env != nullptr && *addr_env != '\0') {
        in_addr parsed{};
        if(inet_pton(AF_INET, addr_env, &parsed) == 1)
            sa.sin_addr = parsed;
    }
    if(port_env != nullptr && *port_env != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(port_env, &end, 10);
        if(end != port_env && *end == '\0' && value <= 65535)
            sa.sin_port = htons(static_cast<uint16_t>(value));
    }
    return sa;
}

// A listening socket the launcher opened for the command line and handed
// down in ORLUME_CLI_FD, taken once.
int handed_listener() {
    static bool taken = false;
    const char* text = std::getenv("ORLUME_CLI_FD");
    if(taken || text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if(*end != '\0' || fd < 0)
        return -1;
    taken = true;
    const int own = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if(own < 0)
        return -1;
    close(static_cast<int>(fd));
    fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
    return own;
}

// In the device's network: the host's port for the command line, opened by
// the launcher and handed down in ORLUME_CLI_FD. Every listener of port 23
// accepts on a copy of it, so a listener made anew still serves the port.
int beside_listener(uint16_t port) {
    static int handed = -2;
    if(port != kCliPort || !host_lwip_real_ports())
        return -1;
    if(handed == -2) {
        handed = -1;
        const char* text = std::getenv("ORLUME_CLI_FD");
        char* end = nullptr;
        const long fd = text != nullptr ? std::strtol(text, &end, 10) : -1;
        if(text != nullptr && *text != '\0' && *end == '\0' && fd >= 0) {
            handed = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
            close(static_cast<int>(fd));
        }
    }
    if(handed < 0)
        return -1;
    const int own = fcntl(handed, F_DUPFD_CLOEXEC, 0);
    if(own >= 0)
        fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
    return own;
}

tcp_pcb* pcb_alloc() {
    auto* pcb = new tcp_pcb{};
    pcb->state = CLOSED;
    pcb->host = new tcp_pcb_host{};
    stack().pcbs.push_back(pcb);
    return pcb;
}

void reap() {
    auto& pcbs = stack().pcbs;
    for(auto it = pcbs.begin(); it != pcbs.end();) {
        tcp_pcb* pcb = *it;
        if(!pcb->host->dead) {
            ++it;
            continue;
        }
        if(pcb->host->fd >= 0)
            close(pcb->host->fd);
        if(pcb->host->beside_fd >= 0)
            close(pcb->host->beside_fd);
        pbuf_free(pcb->host->refused);
        delete pcb->host;
        delete pcb;
        it = pcbs.erase(it);
    }
}

// What a connection's socket error means to its owner.
err_t error_of(int error) {
    return error == ECONNRESET || error == EPIPE ? ERR_RST : ERR_ABRT;
}

// The connection is gone: free it and tell its owner.
void fail(tcp_pcb* pcb, err_t err) {
    tcp_pcb_host& h = *pcb->host;
    tcp_err_fn errf = h.err;
    void* arg = pcb->callback_arg;
    const bool owned = !h.closing;
    h.dead = true;
    pcb->state = CLOSED;
    if(owned && errf != nullptr)
        errf(arg, err);
}

// Hands the kernel what it takes now; a failure is kept for the worker.
void flush(tcp_pcb* pcb) {
    tcp_pcb_host& h = *pcb->host;
    while(!h.tx.empty() && h.failure == ERR_OK) {
        const ssize_t n = send(h.fd, h.tx.data(), h.tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if(n > 0) {
            h.tx.erase(h.tx.begin(), h.tx.begin() + n);
            h.sent_pending += static_cast<uint32_t>(n);
        } else if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else if(n < 0 && errno == EINTR) {
            continue;
        } else {
            h.failure = ERR_RST;
        }
    }
    if(h.closing && (h.tx.empty() || h.failure != ERR_OK))
        h.dead = true;
}

void deliver(tcp_pcb* pcb, pbuf* p) {
    tcp_pcb_host& h = *pcb->host;
    if(h.recv == nullptr) {
        // Nobody listens: take the data and close on the peer's end.
        if(p != nullptr) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        } else {
            tcp_close(pcb);
        }
        return;
    }
    const err_t result = h.recv(pcb->callback_arg, pcb, p, ERR_OK);
    if(result == ERR_ABRT || !alive(pcb))
        return;
    if(result != ERR_OK) {
        if(p != nullptr)
            h.refused = p;
        else
            h.fin_due = true;
    }
}

void retry_refused(tcp_pcb* pcb) {
    tcp_pcb_host& h = *pcb->host;
    if(h.refused != nullptr) {
        pbuf* p = h.refused;
        h.refused = nullptr;
        deliver(pcb, p);
    }
    if(alive(pcb) && h.refused == nullptr && h.fin_due) {
        h.fin_due = false;
        deliver(pcb, nullptr);
    }
}

// The owner takes more from the connection now.
bool wants_input(const tcp_pcb_host& h) {
    return !h.peer_closed && !h.closing && h.refused == nullptr && h.window > 0;
}

void read_from(tcp_pcb* pcb) {
    tcp_pcb_host& h = *pcb->host;
    uint8_t buffer[TCP_WND];
    const size_t room = std::min<size_t>(h.window, sizeof(buffer));
    if(room == 0)
        return;
    const ssize_t n = recv(h.fd, buffer, room, MSG_DONTWAIT);
    if(n > 0) {
        // Pieces of a segment's size, so receivers see real chains.
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(n), PBUF_POOL);
        pbuf_take(p, buffer, static_cast<uint16_t>(n));
        h.window -= static_cast<uint32_t>(n);
        deliver(pcb, p);
    } else if(n == 0) {
        h.peer_closed = true;
        pcb->state = CLOSE_WAIT;
        if(h.refused != nullptr)
            h.fin_due = true;
        else
            deliver(pcb, nullptr);
    } else if(errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(pcb, ERR_RST);
    }
}

void accept_from(tcp_pcb* listener, int from) {
    for(;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int fd =
            accept4(from, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if(fd < 0)
            return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        tcp_pcb* pcb = pcb_alloc();
        pcb->host->fd = fd;
        pcb->host->connected = true;
        pcb->state = ESTABLISHED;
        pcb->remote_ip.addr = peer.sin_addr.s_addr;
        pcb->remote_port = ntohs(peer.sin_port);
        sockaddr_in local{};
        len = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        pcb->local_ip.addr = local.sin_addr.s_addr;
        pcb->local_port = listener->local_port;
        tcp_accept_fn acceptf = listener->host->accept;
        err_t result = ERR_VAL;
        if(acceptf != nullptr)
            result = acceptf(listener->callback_arg, pcb, ERR_OK);
        if(result != ERR_OK && result != ERR_ABRT && alive(pcb))
            tcp_abort(pcb);
        if(!alive(listener))
            return;
    }
}

void listener_ready(tcp_pcb* listener, int fd, short revents) {
    tcp_pcb_host& h = *listener->host;
    if(fd == h.beside_fd) {
        if(revents & (POLLHUP | POLLNVAL | POLLERR)) {
            lwip_glue_log("host port of tcp listener %u: no longer accepting",
                          listener->local_port);
            h.beside_unwatched = true;
        } else if(revents & POLLIN) {
            accept_from(listener, fd);
        }
        return;
    }
    if(revents & POLLERR)
        host_lwip_take_error(h.fd, "tcp listener", h.last_error);
    if(revents & (POLLHUP | POLLNVAL)) {
        // No longer listening: nothing more comes from it.
        lwip_glue_log("tcp listener of port %u: %s, no longer accepting", listener->local_port,
                      (revents & POLLNVAL) ? "closed" : "hung up");
        if(revents & POLLNVAL)
            h.fd = -1;
        h.unwatched = true;
        return;
    }
    if(revents & POLLIN)
        accept_from(listener, h.fd);
}

// Every condition poll reports is taken here, or the connection stops being
// waited on for it: poll would report it again at once.
void connection_ready(tcp_pcb* pcb, short revents) {
    tcp_pcb_host& h = *pcb->host;
    if(revents & POLLNVAL) {
        lwip_glue_log("tcp %u: socket closed under the stack", pcb->remote_port);
        h.fd = -1;
        fail(pcb, ERR_CLSD);
        return;
    }
    // An error or hang-up is also what a write gets back.
    if(revents & (POLLOUT | POLLERR | POLLHUP))
        flush(pcb);
    if(!alive(pcb))
        return;
    if(wants_input(h)) {
        if(revents & (POLLIN | POLLHUP | POLLERR))
            read_from(pcb);
        return;
    }
    if(!(revents & (POLLHUP | POLLERR)))
        return;
    if(h.closing) {
        h.dead = true; // left to flush, and nothing goes out any more
        return;
    }
    // No input is wanted now, so no read takes the condition: a socket error
    // ends the connection, as a reset ends it for the device's stack (input
    // not yet taken is lost with it).
    int error = 0;
    socklen_t len = sizeof(error);
    if(getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) {
        fail(pcb, error_of(error));
        return;
    }
    if(h.peer_closed) {
        fail(pcb, ERR_RST);
        return;
    }
    // Closed by the peer with input still to take: read on once the owner
    // takes input again.
    h.hung_up = true;
}

// One round of work that needs no waiting; true when a retry is pending.
bool service() {
    bool retry = false;
    for(tcp_pcb* pcb : std::vector<tcp_pcb*>(stack().pcbs.begin(), stack().pcbs.end())) {
        if(!alive(pcb) || pcb->host->listening)
            continue;
        tcp_pcb_host& h = *pcb->host;
        if(h.failure != ERR_OK) {
            fail(pcb, h.failure);
            continue;
        }
        if(h.sent_pending > 0 && !h.closing) {
            const uint32_t count = h.sent_pending;
            h.sent_pending = 0;
            if(h.sent != nullptr)
                h.sent(pcb->callback_arg, pcb, static_cast<uint16_t>(count));
        } else if(h.closing) {
            h.sent_pending = 0;
        }
        if(alive(pcb))
            retry_refused(pcb);
        if(alive(pcb) && (h.refused != nullptr || h.fin_due))
            retry = true;
    }
    return retry;
}

void run_queue() {
    Stack& s = stack();
    for(;;) {
        Call call{};
        {
            std::lock_guard<std::mutex> lock(s.queue_mutex);
            if(s.queue.empty())
                return;
            call = s.queue.front();
            s.queue.pop_front();
        }
        call.function(call.ctx);
    }
}

void worker(void*) {
    Stack& s = stack();
    sys_mark_tcpip_thread();
    LOCK_TCPIP_CORE();
    if(s.init_done != nullptr)
        s.init_done(s.init_arg);
    std::vector<pollfd> fds;
    std::vector<tcp_pcb*> owners;
    std::vector<netif*> netif_owners;
    for(;;) {
        run_queue();
        host_netif_timers();
        const bool retry = service();
        reap();
        fds.assign(1, pollfd{s.wake_fd, POLLIN, 0});
        owners.assign(1, nullptr);
        netif_owners.clear();
        std::vector<pollfd> netif_fds;
        host_netif_collect(netif_fds, netif_owners);
        std::vector<pollfd> udp_fds;
        std::vector<udp_pcb*> udp_owners;
        host_udp_collect(udp_fds, udp_owners);
        for(tcp_pcb* pcb : s.pcbs) {
            tcp_pcb_host& h = *pcb->host;
            if(h.fd < 0)
                continue;
            short events = 0;
            if(h.listening) {
                // Bound but not yet listening, or broken: nothing to wait for.
                if(pcb->state != LISTEN)
                    continue;
                if(h.beside_fd >= 0 && !h.beside_unwatched) {
                    fds.push_back(pollfd{h.beside_fd, POLLIN, 0});
                    owners.push_back(pcb);
                }
                if(h.unwatched)
                    continue;
                events = POLLIN;
            } else {
                // A socket only bound reports a hang-up at once.
                if(!h.connected)
                    continue;
                if(wants_input(h))
                    events |= POLLIN;
                if(!h.tx.empty())
                    events |= POLLOUT;
                // A hang-up is reported whatever is asked: it waits until
                // the owner takes input again, unless there is output.
                if(events == 0 && h.hung_up)
                    continue;
            }
            fds.push_back(pollfd{h.fd, events, 0});
            owners.push_back(pcb);
        }
        const size_t first_netif = fds.size();
        fds.insert(fds.end(), netif_fds.begin(), netif_fds.end());
        const size_t first_udp = fds.size();
        fds.insert(fds.end(), udp_fds.begin(), udp_fds.end());
        int timeout = host_netif_timeout_ms();
        if(retry && (timeout < 0 || timeout > 10))
            timeout = 10;
        UNLOCK_TCPIP_CORE();
        poll(fds.data(), fds.size(), timeout);
        s.passes.fetch_add(1, std::memory_order_relaxed);
        LOCK_TCPIP_CORE();
        for(size_t i = first_netif; i < first_udp; ++i) {
            if(fds[i].revents != 0)
                host_netif_ready(netif_owners[i - first_netif], fds[i].fd, fds[i].revents);
        }
        for(size_t i = first_udp; i < fds.size(); ++i) {
            if(fds[i].revents != 0)
                host_udp_ready(udp_owners[i - first_udp], fds[i].revents);
        }
        fds.resize(first_netif);
        if(fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = read(s.wake_fd, &count, sizeof(count));
        }
        for(size_t i = 1; i < fds.size(); ++i) {
            tcp_pcb* pcb = owners[i];
            const short revents = fds[i].revents;
            if(revents == 0 || !alive(pcb))
                continue;
            tcp_pcb_host& h = *pcb->host;
            if(h.listening) {
                listener_ready(pcb, fds[i].fd, revents);
                continue;
            }
            connection_ready(pcb, revents);
        }
    }
}

} // namespace

void host_lwip_wake() {
    wake();
}

int host_lwip_take_error(int fd, const char* what, int& last) {
    int error = 0;
    socklen_t len = sizeof(error);
    if(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0)
        return 0;
    if(error != last) {
        last = error;
        lwip_glue_log("%s: %s (%s)", what, error_name(error), std::strerror(error));
    }
    return error;
}

bool host_lwip_real_ports() {
    const char* text = std::getenv("ORLUME_NET_NAMESPACE");
    return text != nullptr && *text != '\0';
}

extern "C" {

void tcpip_init(tcpip_init_done_fn initfunc, void* arg) {
    Stack& s = stack();
    if(s.running)
        return;
    s.running = true;
    s.init_done = initfunc;
    s.init_arg = arg;
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if(s.wake_fd < 0)
        LWIP_PLATFORM_ASSERT("failed to create tcpip_thread mbox");
    if(sys_mutex_new(&lock_tcpip_core) != ERR_OK)
        LWIP_PLATFORM_ASSERT("failed to create lock_tcpip_core");
    sys_thread_new("LwipWorker", worker, nullptr, 8192, 0);
}

err_t tcpip_callback(tcpip_callback_fn function, void* ctx) {
    Stack& s = stack();
    if(!s.running || function == nullptr)
        return ERR_VAL;
    {
        std::lock_guard<std::mutex> lock(s.queue_mutex);
        if(s.queue.size() >= kMailboxSize)
            return ERR_MEM;
        s.queue.push_back(Call{function, ctx});
    }
    wake();
    return ERR_OK;
}

void netconn_thread_init(void) {
    sys_arch_netconn_sem_alloc();
}

void netconn_thread_cleanup(void) {
    sys_arch_netconn_sem_free();
}

tcp_pcb* tcp_new(void) {
    LWIP_ASSERT_CORE_LOCKED();
    return pcb_alloc();
}

err_t tcp_bind(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb) || pcb->state != CLOSED || pcb->host->fd >= 0)
        return ERR_VAL;
    const int handed = port == kCliPort && !host_lwip_real_ports() ? handed_listener() : -1;
    if(handed >= 0) {
        pcb->host->fd = handed;
        pcb->host->requested_port = port;
        pcb->local_ip.addr = ipaddr != nullptr ? ipaddr->addr : 0;
        pcb->local_port = port;
        return ERR_OK;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return ERR_MEM;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in sa = host_endpoint(ipaddr, port);
    if(bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return ERR_USE;
    }
    pcb->host->fd = fd;
    pcb->host->beside_fd = beside_listener(port);
    pcb->host->requested_port = port;
    pcb->local_ip.addr = ipaddr != nullptr ? ipaddr->addr : 0;
    pcb->local_port = port;
    return ERR_OK;
}

tcp_pcb* tcp_listen_with_backlog(tcp_pcb* pcb, uint8_t backlog) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb) || pcb->host->fd < 0 || pcb->state != CLOSED)
        return nullptr;
    if(listen(pcb->host->fd, backlog == 0 ? 1 : backlog) != 0)
        return nullptr;
    if(pcb->host->beside_fd >= 0)
        listen(pcb->host->beside_fd, backlog == 0 ? 1 : backlog);
    pcb->host->listening = true;
    pcb->state = LISTEN;
    wake();
    return pcb;
}

void tcp_arg(tcp_pcb* pcb, void* arg) {
    LWIP_ASSERT_CORE_LOCKED();
    if(pcb != nullptr)
        pcb->callback_arg = arg;
}

void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept) {
    LWIP_ASSERT_CORE_LOCKED();
    if(alive(pcb))
        pcb->host->accept = accept;
}

void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
    LWIP_ASSERT_CORE_LOCKED();
    if(alive(pcb))
        pcb->host->recv = recv;
}

void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
    LWIP_ASSERT_CORE_LOCKED();
    if(alive(pcb))
        pcb->host->sent = sent;
}

void tcp_err(tcp_pcb* pcb, tcp_err_fn err) {
    LWIP_ASSERT_CORE_LOCKED();
    if(alive(pcb))
        pcb->host->err = err;
}

void tcp_recved(tcp_pcb* pcb, uint16_t len) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb))
        return;
    pcb->host->window = std::min<uint32_t>(TCP_WND, pcb->host->window + len);
    wake();
}

uint16_t tcp_sndbuf(const tcp_pcb* pcb) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb) || pcb->host->listening)
        return 0;
    return static_cast<uint16_t>(unused_sndbuf(*pcb->host));
}

err_t tcp_write(tcp_pcb* pcb, const void* dataptr, uint16_t len, uint8_t) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb) || pcb->host->closing)
        return ERR_CONN;
    if(pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT)
        return ERR_CONN;
    if(len > unused_sndbuf(*pcb->host))
        return ERR_MEM;
    const auto* data = static_cast<const uint8_t*>(dataptr);
    pcb->host->tx.insert(pcb->host->tx.end(), data, data + len);
    return ERR_OK;
}

err_t tcp_output(tcp_pcb* pcb) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb))
        return ERR_CONN;
    flush(pcb);
    wake();
    return pcb->host->failure == ERR_OK ? ERR_OK : ERR_RST;
}

err_t tcp_close(tcp_pcb* pcb) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb))
        return ERR_ARG;
    tcp_pcb_host& h = *pcb->host;
    h.closing = true;
    h.recv = nullptr;
    h.sent = nullptr;
    h.err = nullptr;
    h.accept = nullptr;
    pcb->state = CLOSED;
    if(h.listening || h.tx.empty() || h.fd < 0)
        h.dead = true;
    wake();
    return ERR_OK;
}

void tcp_abort(tcp_pcb* pcb) {
    LWIP_ASSERT_CORE_LOCKED();
    if(!alive(pcb))
        return;
    if(pcb->host->fd >= 0) {
        const linger reset{1, 0};
        setsockopt(pcb->host->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    fail(pcb, ERR_ABRT);
    wake();
}

uint32_t host_lwip_worker_passes(void) {
    return stack().passes.load(std::memory_order_relaxed);
}

uint16_t host_lwip_bound_port(uint16_t requested_port) {
    LOCK_TCPIP_CORE();
    uint16_t port = 0;
    for(tcp_pcb* pcb : stack().pcbs) {
        if(alive(pcb) && pcb->host->listening && pcb->host->requested_port == requested_port) {
            sockaddr_in sa{};
            socklen_t len = sizeof(sa);
            if(getsockname(pcb->host->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
                port = ntohs(sa.sin_port);
            break;
        }
    }
    UNLOCK_TCPIP_CORE();
    return port;
}

} // extern "C"
