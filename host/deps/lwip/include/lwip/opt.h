/* Options of the IP stack build the firmware relies on. */
#pragma once

/** Bytes of link padding in front of every Ethernet frame in a pbuf, so
 *  the IP header behind the 14-byte Ethernet header is word-aligned. */
#define ETH_PAD_SIZE 2
#define LWIP_DHCP 1
#define LWIP_IGMP 1
