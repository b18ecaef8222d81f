// IPv4 address text.
#include "lwip/ip_addr.h"

#include <arpa/inet.h>
#include <cstdio>

extern "C" {

// Prints an IPv4 address held in network byte order as dotted decimal into the caller's buffer; a
// null address reads as 0.0.0.0.
const ip_addr_t ip_addr_any = {0};

char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen) {
    if(buf == nullptr || buflen <= 0)
        return nullptr;
    const uint32_t a = addr != nullptr ? ntohl(addr->addr) : 0;
    const int n = std::snprintf(
        buf, static_cast<size_t>(buflen), "%u.%u.%u.%u", static_cast<unsigned>((a >> 24) & 0xFF),
        static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
        static_cast<unsigned>(a & 0xFF));
    return n < buflen ? buf : nullptr;
}

} // extern "C"
