/* Address resolution for Ethernet interfaces. */
#pragma once

#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The output of an interface whose link is Ethernet. */
err_t etharp_output(struct netif* netif, struct pbuf* q, const ip4_addr_t* ipaddr);

#ifdef __cplusplus
}
#endif
