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

// Descriptors of the interfaces' kernel sides the worker waits on.
void host_netif_collect(std::vector<pollfd>& fds, std::vector<netif*>& owners);
// A descriptor of `owner` is ready: take what it holds.
void host_netif_ready(netif* owner, short revents);
// Milliseconds until some interface's timer is due (-1: none).
int host_netif_timeout_ms();
// Timers that are due, under the core lock.
void host_netif_timers();

// The DHCP client's view of one received frame (without padding), and its
// clock; both on the worker under the core lock.
void host_dhcp_input(netif* netif, const uint8_t* frame, size_t size);
void host_dhcp_timers(uint32_t now_ms);
bool host_dhcp_active();
// Sends a whole frame (no padding) out of the interface as the stack would.
void host_netif_send_frame(netif* netif, const uint8_t* frame, size_t size);
uint32_t host_lwip_now_ms();

// UDP pcbs with a receiver, and a ready one's datagrams.
struct udp_pcb;
void host_udp_collect(std::vector<pollfd>& fds, std::vector<udp_pcb*>& owners);
void host_udp_ready(udp_pcb* pcb);
// The kernel socket of a pcb, for options the stack sets itself.
int host_udp_fd(udp_pcb* pcb);
