/* IPv4 addresses as the IP stack's interfaces pass them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Address in network byte order. */
typedef struct ip4_addr {
    uint32_t addr;
} ip4_addr_t;
typedef ip4_addr_t ip_addr_t;

extern const ip_addr_t ip_addr_any;
#define IP_ADDR_ANY (&ip_addr_any)
#define IP4_ADDR_ANY (&ip_addr_any)

#define IPADDR_STRLEN_MAX 16

/** Dotted text into buf (at least IPADDR_STRLEN_MAX bytes); returns buf. */
char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen);

#ifdef __cplusplus
}
#endif
