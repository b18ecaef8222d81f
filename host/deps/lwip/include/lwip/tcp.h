/* The IP stack's raw TCP interface. Every call needs the core lock (the
 * worker's callbacks already hold it). */
#pragma once

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

enum tcp_state {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10,
};

#define TCP_WRITE_FLAG_COPY 0x01
#define TCP_WRITE_FLAG_MORE 0x02

/** Receive window and send buffer of a connection, in bytes. */
#define TCP_WND 5840
#define TCP_SND_BUF 5840

#define TCP_DEFAULT_LISTEN_BACKLOG 0xff

struct tcp_pcb;
struct tcp_pcb_host;

typedef err_t (*tcp_accept_fn)(void* arg, struct tcp_pcb* newpcb, err_t err);
/** p NULL: the peer closed. Any result but ERR_OK/ERR_ABRT refuses p, which
 *  is offered again later. */
typedef err_t (*tcp_recv_fn)(void* arg, struct tcp_pcb* tpcb, struct pbuf* p, err_t err);
typedef err_t (*tcp_sent_fn)(void* arg, struct tcp_pcb* tpcb, uint16_t len);
/** The connection is gone (already freed) when this is called. */
typedef void (*tcp_err_fn)(void* arg, err_t err);

struct tcp_pcb {
    enum tcp_state state;
    ip_addr_t local_ip;
    uint16_t local_port;
    ip_addr_t remote_ip;
    uint16_t remote_port;
    void* callback_arg;
    struct tcp_pcb_host* host; /**< the stand-in's own bookkeeping */
};

struct tcp_pcb* tcp_new(void);
err_t tcp_bind(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
struct tcp_pcb* tcp_listen_with_backlog(struct tcp_pcb* pcb, uint8_t backlog);
#define tcp_listen(pcb) tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG)

void tcp_arg(struct tcp_pcb* pcb, void* arg);
void tcp_accept(struct tcp_pcb* pcb, tcp_accept_fn accept);
void tcp_recv(struct tcp_pcb* pcb, tcp_recv_fn recv);
void tcp_sent(struct tcp_pcb* pcb, tcp_sent_fn sent);
void tcp_err(struct tcp_pcb* pcb, tcp_err_fn err);

void tcp_recved(struct tcp_pcb* pcb, uint16_t len);
uint16_t tcp_sndbuf(const struct tcp_pcb* pcb);
err_t tcp_write(struct tcp_pcb* pcb, const void* dataptr, uint16_t len, uint8_t apiflags);
err_t tcp_output(struct tcp_pcb* pcb);

/** Closes gracefully; the connection must not be used afterwards. */
err_t tcp_close(struct tcp_pcb* pcb);
/** Resets the connection and calls its error callback with ERR_ABRT. */
void tcp_abort(struct tcp_pcb* pcb);

/* Host only: the kernel port a listener bound for `requested_port` got
 * (0 when there is none). */
uint16_t host_lwip_bound_port(uint16_t requested_port);

#ifdef __cplusplus
}
#endif
