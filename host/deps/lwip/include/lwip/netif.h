/* Network interfaces: what a driver fills in its init function, and the
 * calls that change an interface's addresses and states. Every call needs
 * the core lock. */
#pragma once

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip/opt.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETIF_MAX_HWADDR_LEN 6U

#define NETIF_FLAG_UP 0x01U
#define NETIF_FLAG_BROADCAST 0x02U
#define NETIF_FLAG_LINK_UP 0x04U
#define NETIF_FLAG_ETHARP 0x08U
#define NETIF_FLAG_ETHERNET 0x10U
#define NETIF_FLAG_IGMP 0x20U
#define NETIF_FLAG_MLD6 0x40U

struct netif;
struct netif_host;
struct dhcp;

typedef err_t (*netif_init_fn)(struct netif* netif);
/** Takes the pbuf on ERR_OK; on any other result the caller frees it. */
typedef err_t (*netif_input_fn)(struct pbuf* p, struct netif* inp);
typedef err_t (*netif_output_fn)(struct netif* netif, struct pbuf* p, const ip4_addr_t* ipaddr);
/** Sends one whole frame (with the link padding in front); the caller
 *  keeps the pbuf. */
typedef err_t (*netif_linkoutput_fn)(struct netif* netif, struct pbuf* p);
typedef void (*netif_status_callback_fn)(struct netif* netif);

struct netif {
    struct netif* next;
    ip_addr_t ip_addr;
    ip_addr_t netmask;
    ip_addr_t gw;
    netif_input_fn input;
    netif_output_fn output;
    netif_linkoutput_fn linkoutput;
    netif_status_callback_fn status_callback;
    void* state;
    struct dhcp* dhcp;
    const char* hostname;
    uint16_t mtu;
    uint8_t hwaddr[NETIF_MAX_HWADDR_LEN];
    uint8_t hwaddr_len;
    uint8_t flags;
    char name[2];
    uint8_t num;
    struct netif_host* host; /**< the stand-in's own bookkeeping */
};

extern struct netif* netif_list;
extern struct netif* netif_default;

struct netif* netif_add(struct netif* netif, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask,
                        const ip4_addr_t* gw, void* state, netif_init_fn init,
                        netif_input_fn input);
void netif_remove(struct netif* netif);
void netif_set_default(struct netif* netif);
void netif_set_addr(struct netif* netif, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask,
                    const ip4_addr_t* gw);
void netif_set_up(struct netif* netif);
void netif_set_down(struct netif* netif);
void netif_set_link_up(struct netif* netif);
void netif_set_link_down(struct netif* netif);
void netif_set_status_callback(struct netif* netif, netif_status_callback_fn status_callback);

#define netif_is_up(netif) (((netif)->flags & NETIF_FLAG_UP) ? 1 : 0)
#define netif_is_link_up(netif) (((netif)->flags & NETIF_FLAG_LINK_UP) ? 1 : 0)
#define netif_ip4_addr(netif) ((const ip4_addr_t*)&((netif)->ip_addr))
#define netif_ip4_netmask(netif) ((const ip4_addr_t*)&((netif)->netmask))
#define netif_ip4_gw(netif) ((const ip4_addr_t*)&((netif)->gw))

/** Hands a received frame (with the link padding) to the stack; safe from
 *  any thread. */
err_t tcpip_input(struct pbuf* p, struct netif* inp);

#ifdef __cplusplus
}
#endif
