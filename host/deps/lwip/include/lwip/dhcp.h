/* The DHCP client of an interface. Every call needs the core lock. */
#pragma once

#include <stdint.h>

#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Starts (or restarts) address discovery on the interface. */
err_t dhcp_start(struct netif* netif);
/** Gives the lease back, stops the client and clears the addresses. */
void dhcp_release_and_stop(struct netif* netif);
void dhcp_stop(struct netif* netif);
/** 1 once an offer was acknowledged and its address is configured. */
uint8_t dhcp_supplied_address(const struct netif* netif);

#ifdef __cplusplus
}
#endif
