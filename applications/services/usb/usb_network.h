/**
 * @file usb_network.h
 * The USB network: the device's interface "EX" on its USB port, at a fixed
 * address of a small private network. Clients open the record
 * "usb_network".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

typedef struct UsbNetwork UsbNetwork;

/** Service entry ("USBSrv"); never returns. */
int32_t usb_srv(void* context);

/** Creates the interface on the IP stack's worker and the record. */
UsbNetwork* usb_network_init(void);

/** True for an address of the DHCP pool (4 bytes, first number first). */
bool usb_network_is_dhcp_addr(UsbNetwork* network, const uint8_t address[4]);
/** True for the peers the device serves without asking who they are: a host
 *  on the USB cable (an address of the DHCP pool) and the device itself
 *  (exactly 127.0.0.1). The address is 4 bytes, first number first. Any
 *  thread; before the USB network exists only 127.0.0.1 counts. */
bool usb_network_is_trusted_peer(const uint8_t address[4]);
const char* usb_network_settings_get_hostname(UsbNetwork* network);
const UsbNetworkAddress* usb_network_settings_get_address(UsbNetwork* network);
/** The host's end: the MAC string of the cable's descriptors. */
const uint8_t* usb_network_settings_get_mac_address(UsbNetwork* network);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<UsbNetwork> usb_network{RECORD_USB_NETWORK};
} // namespace records
#endif
