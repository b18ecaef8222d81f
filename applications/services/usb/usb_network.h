/**
 * @file usb_network.h
 * The USB network: the device's interface "EX" on its USB port, at a fixed
 * address of a small private network. Clients open the record
 * "usb_network".
 */
#pragma once

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif
