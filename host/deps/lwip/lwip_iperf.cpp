// The iperf 2 server: a TCP sink on the raw TCP interface. Each connection
// is one session; its bytes are counted and taken, and the report goes out
// when the client closes.
#include "lwip/apps/lwiperf.h"
#include "lwip/tcp.h"
#include "lwip_host_i.h"

#include <new>

namespace {

// Listens on a TCP port, counts what each accepted connection sends and hands the totals to the
// caller's function when the peer closes. The Server is the listener's callback argument;
// on_accept gives each connection a Session pointing back at it, which then serves as the argument
// of on_recv and on_err. A Session ends either in on_recv, after its report, or in on_err, without
// one.
struct Server {
    tcp_pcb* listener;
    lwiperf_report_fn report;
    void* report_arg;
};

struct Session {
    Server* server;
    uint32_t bytes;
    uint32_t started_ms;
};

void report(Session* session, tcp_pcb* pcb, lwiperf_report_type type) {
    Server* server = session->server;
    if(server->report == nullptr)
        return;
    const uint32_t ms = host_lwip_now_ms() - session->started_ms;
    // Bits per millisecond equal kbit/s: 1,000,000 bytes in 2,000 ms give 4,000. The product is
    // widened because bytes * 8 no longer fits 32 bits from 512 MiB on.
    const uint32_t kbit = ms > 0 ? static_cast<uint32_t>(uint64_t{session->bytes} * 8 / ms) : 0;
    server->report(server->report_arg, type, &pcb->local_ip, pcb->local_port, &pcb->remote_ip,
                   pcb->remote_port, session->bytes, ms, kbit);
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* session = static_cast<Session*>(arg);
    if(p == nullptr) {
        report(session, pcb, LWIPERF_TCP_DONE_SERVER);
        // Cleared before closing, so that no later callback on this pcb is handed the deleted
        // Session.
        tcp_arg(pcb, nullptr);
        tcp_close(pcb);
        delete session;
        return ERR_OK;
    }
    session->bytes += p->tot_len;
    // Opens the receive window again by what was taken; without it the sender would stall once the
    // window filled.
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

void on_err(void* arg, err_t err) {
    // lwIP has already freed the pcb when it calls this, so only the Session is left to release.
    delete static_cast<Session*>(arg);
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* session = new(std::nothrow) Session{static_cast<Server*>(arg), 0, host_lwip_now_ms()};
    if(session == nullptr)
        return ERR_MEM;
    tcp_arg(pcb, session);
    tcp_recv(pcb, on_recv);
    tcp_err(pcb, on_err);
    return ERR_OK;
}

} // namespace

extern "C" {

void* lwiperf_start_tcp_server(const ip_addr_t* local_addr, uint16_t local_port,
                               lwiperf_report_fn report_fn, void* report_arg) {
    tcp_pcb* pcb = tcp_new();
    if(pcb == nullptr)
        return nullptr;
    if(tcp_bind(pcb, local_addr, local_port) != ERR_OK) {
        tcp_close(pcb);
        return nullptr;
    }
    tcp_pcb* listener = tcp_listen(pcb);
    if(listener == nullptr) {
        tcp_close(pcb);
        return nullptr;
    }
    auto* server = new Server{listener, report_fn, report_arg};
    tcp_arg(listener, server);
    tcp_accept(listener, on_accept);
    return server;
}

void* lwiperf_start_tcp_server_default(lwiperf_report_fn report_fn, void* report_arg) {
    return lwiperf_start_tcp_server(IP_ADDR_ANY, LWIPERF_TCP_PORT_DEFAULT, report_fn, report_arg);
}

} // extern "C"
