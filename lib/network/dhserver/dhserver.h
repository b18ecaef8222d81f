/**
 * @file dhserver.h
 * A small DHCP server for one interface: a fixed pool of entries, leases
 * that never time out, OFFER and ACK only. The message handling is a pure
 * function; dhserv_init binds it to UDP on the interface.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DHSERVER_MESSAGE_SIZE 516U

typedef struct {
    uint8_t mac[6]; /**< all zero: free */
    uint8_t addr[4];
    uint32_t lease;
} dhcp_entry_t;

typedef struct {
    struct netif* netif;
    uint8_t server[4]; /**< the interface's address */
    uint8_t netmask[4];
    uint8_t router[4];
    uint16_t port;
    uint8_t dns[4];
    const char* domain;
    size_t num_entry;
    dhcp_entry_t* entries;
} dhcp_config_t;

/** Fills the pool with the addresses after the server's, its last byte
 *  wrapping round within the block of 256 (.254 serves .1, .2, .3): skips
 *  the server's own address, the network and the broadcast address and
 *  whatever lies outside the subnet. Returns the entries filled. */
size_t dhserver_pool_fill(dhcp_entry_t* entries, size_t count, const uint8_t server[4],
                          const uint8_t netmask[4], uint32_t lease);

/** Handles one request; the answer's size (DHSERVER_MESSAGE_SIZE) or 0 for
 *  none. */
size_t dhserver_process(dhcp_config_t* config, const uint8_t* request, size_t size,
                        uint8_t answer[DHSERVER_MESSAGE_SIZE]);

/** Serves the config's interface on UDP (needs the core lock). */
err_t dhserv_init(dhcp_config_t* config);

#ifdef __cplusplus
}
#endif
