/* The IP stack's raw UDP interface. Every call needs the core lock (the
 * worker's callbacks already hold it). */
#pragma once

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct udp_pcb;

/** A datagram for the pcb; the callee frees p. */
typedef void (*udp_recv_fn)(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr,
                            uint16_t port);

extern const ip_addr_t ip_addr_broadcast;
#define IP_ADDR_BROADCAST (&ip_addr_broadcast)
#define IP4_ADDR_BROADCAST (&ip_addr_broadcast)

struct udp_pcb* udp_new(void);
void udp_remove(struct udp_pcb* pcb);
err_t udp_bind(struct udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
/** Sends and receives only on this interface. */
void udp_bind_netif(struct udp_pcb* pcb, const struct netif* netif);
void udp_recv(struct udp_pcb* pcb, udp_recv_fn recv, void* recv_arg);
err_t udp_sendto(struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port);

#ifdef __cplusplus
}
#endif
