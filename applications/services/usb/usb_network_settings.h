/**
 * @file usb_network_settings.h
 * The USB network's settings: host name, address and netmask, from
 * "/ext/data/settings/usb_network_settings.json" (all keys optional).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "usb_network.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
#define USB_NETWORK_HOSTNAME_DEFAULT "orlume"
/** The mDNS label limit; the WebUSB URL's one-byte length depends on it. */
#define USB_NETWORK_HOSTNAME_MAX 63U

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_MAX + 1];
    UsbNetworkAddress address;
} UsbNetworkSettings;

/** The defaults: "orlume", 10.0.4.20/255.255.255.0, no gateway. */
void usb_network_settings_default(UsbNetworkSettings* settings);
/** Takes from the text what is present and valid; false when the text is
 *  not a JSON object (settings keep the defaults). */
bool usb_network_settings_parse(const char* text, size_t size, UsbNetworkSettings* settings);
/** A host name the device announces: 1..63 letters, digits and '-', not
 *  starting or ending with '-'. */
bool usb_network_hostname_is_valid(const char* name);

/** Loads the file (defaults when missing or unusable) and logs the result. */
void usb_network_settings_init(UsbNetworkSettings* settings);

#ifdef __cplusplus
}
#endif
