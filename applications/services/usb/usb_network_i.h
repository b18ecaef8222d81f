/**
 * @file usb_network_i.h
 * The USB network's object and what its parts share: the library's
 * callbacks carry no context, so they find the one network here.
 */
#pragma once

#include "dhserver/dhserver.h"
#include "lwip/netif.h"
#include "usb_network.h"
#include "usb_network_settings.h"

#include <atomic>

struct UsbNetwork {
    struct netif netif_data;
    struct netif* netif; // the added interface; null until the stack's worker added it
    UsbNetworkAddress address;
    UsbNetworkSettings settings;
    uint8_t mac[6];      // the device's end
    uint8_t host_mac[6]; // the host's end (the cable's MAC string)
    dhcp_config_t dhcp_config;
    bool dhcp_started; // under the core lock
    dhcp_entry_t dhcp_entries[3];
};

/** The network the library's callbacks serve; null before usb_network_init. */
extern std::atomic<UsbNetwork*> usb_network_current;

/** The interface's link output: one frame (with the link padding in front)
 *  to the host, ERR_USE when the bus cannot take it now. */
err_t usb_network_link_output(struct netif* netif, struct pbuf* p);
