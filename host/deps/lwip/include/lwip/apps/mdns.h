/* The IP stack's mDNS responder: a host name and service instances per
 * interface, answered on 224.0.0.251:5353. Calls need the core lock. */
#pragma once

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MDNS_LABEL_MAXLEN 63

enum mdns_sd_proto {
    DNSSD_PROTO_UDP = 0,
    DNSSD_PROTO_TCP = 1,
};

struct mdns_service;
typedef void (*service_get_txt_fn_t)(struct mdns_service* service, void* txt_userdata);

void mdns_resp_init(void);
err_t mdns_resp_add_netif(struct netif* netif, const char* hostname);
/** The service's slot (0 or more), or a negative error. */
int8_t mdns_resp_add_service(struct netif* netif, const char* name, const char* service,
                             enum mdns_sd_proto proto, uint16_t port, service_get_txt_fn_t txt_fn,
                             void* txt_userdata);
err_t mdns_resp_add_service_txtitem(struct mdns_service* service, const char* txt, uint8_t txt_len);
void mdns_resp_announce(struct netif* netif);

#ifdef __cplusplus
}
#endif
