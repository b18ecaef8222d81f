/* The IP stack's socket interface, datagram part: IPv4 UDP sockets the
 * caller sends on. Addresses and constants are the host's own (AF_INET,
 * SOCK_DGRAM, struct sockaddr_in); failures return -1 and set errno. */
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A descriptor of this layer, or -1: only AF_INET with SOCK_DGRAM exists. */
int lwip_socket(int domain, int type, int protocol);
/** Sends one datagram; the bytes sent, or -1. */
ssize_t lwip_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to,
                    socklen_t tolen);
/** 0, or -1 with EBADF for a descriptor this layer did not give out. */
int lwip_close(int s);

#ifdef __cplusplus
}
#endif
