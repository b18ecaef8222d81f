// What the stand-in's parts share: the worker's poll set, its clock and
// the hooks of the interfaces and the DHCP client.
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

#include "lwip/netif.h"

// The device's port numbers are bound as they are (in a network of the
// device's own) rather than mapped onto loopback.
bool host_lwip_real_ports();

// Makes the worker wait again with what is now to be waited on: called
// after a descriptor or timer was added from another thread.
void host_lwip_wake();

// Descriptors of the interfaces' kernel sides the worker waits on.
void host_netif_collect(std::vector<pollfd>& fds, std::vector<netif*>& owners);
// The descriptor `fd` of `owner` is ready: take what it holds, and read or
// drop a condition poll would otherwise report again at once.
void host_netif_ready(netif* owner, int fd, short revents);
// Milliseconds until some interface's timer is due (-1: none).
int host_netif_timeout_ms();
// Timers that are due, under the core lock.
void host_netif_timers();

// The DHCP client's view of one received frame (without padding), and its
// clock; both on the worker under the core lock.
void host_dhcp_input(netif* netif, const uint8_t* frame, size_t size);
void host_dhcp_timers(uint32_t now_ms);
// Milliseconds from now_ms until a client's next send (-1: none waits).
int host_dhcp_due_ms(uint32_t now_ms);
// Sends a whole frame (no padding) out of the interface as the stack would.
void host_netif_send_frame(netif* netif, const uint8_t* frame, size_t size);
uint32_t host_lwip_now_ms();

// UDP pcbs with a receiver, and a ready one's datagrams.
struct udp_pcb;
void host_udp_collect(std::vector<pollfd>& fds, std::vector<udp_pcb*>& owners);
void host_udp_ready(udp_pcb* pcb, short revents);
// The kernel socket of a pcb, for options the stack sets itself.
int host_udp_fd(udp_pcb* pcb);

// Reads the descriptor's pending error (so poll stops reporting it) and
// names it in the log the first time `last` does not hold it; 0 for none.
int host_lwip_take_error(int fd, const char* what, int& last);
