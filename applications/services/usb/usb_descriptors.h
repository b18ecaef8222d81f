/**
 * @file usb_descriptors.h
 * The USB network's descriptors and vendor-request answers, built as bytes:
 * a CDC-NCM function with WebUSB and Microsoft OS 2.0 capabilities.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef USB_NETWORK_VENDOR_ID
#define USB_NETWORK_VENDOR_ID 0x1209U /* a build setting */
#endif
#define USB_NETWORK_PRODUCT_ID 0x6213U

#define USB_DEVICE_DESCRIPTOR_SIZE 18U
#define USB_QUALIFIER_DESCRIPTOR_SIZE 10U
#define USB_CONFIGURATION_DESCRIPTOR_SIZE 94U
#define USB_BOS_DESCRIPTOR_SIZE 64U
#define USB_MS_OS_20_DESCRIPTOR_SIZE 178U
/** Longest string descriptor: 32 characters. */
#define USB_STRING_DESCRIPTOR_MAX 66U
#define USB_URL_DESCRIPTOR_MAX (3U + 63U + 6U)

#define USB_VENDOR_REQUEST_WEBUSB 1U
#define USB_VENDOR_REQUEST_MS_OS_20 2U
#define USB_MS_OS_20_DESCRIPTOR_INDEX 7U

typedef enum {
    UsbSpeedFull = 0,
    UsbSpeedHigh = 1,
} UsbSpeed;

void usb_descriptor_device(uint8_t out[USB_DEVICE_DESCRIPTOR_SIZE]);
void usb_descriptor_qualifier(uint8_t out[USB_QUALIFIER_DESCRIPTOR_SIZE]);
/** The configuration at a speed; other_speed gives descriptor type 7. */
void usb_descriptor_configuration(uint8_t out[USB_CONFIGURATION_DESCRIPTOR_SIZE], UsbSpeed speed,
                                  bool other_speed);
/** String `index` (0 the language list); 0 when there is none. serial is
 *  the unique id as text, mac the host's end. */
size_t usb_descriptor_string(uint8_t out[USB_STRING_DESCRIPTOR_MAX], uint8_t index,
                             const char* serial, const uint8_t mac[6]);
void usb_descriptor_bos(uint8_t out[USB_BOS_DESCRIPTOR_SIZE]);
void usb_descriptor_ms_os_20(uint8_t out[USB_MS_OS_20_DESCRIPTOR_SIZE]);

/** The answer to a vendor request's SETUP stage: its size, 0 for a stall.
 *  The URL is "http://<hostname>.local" (host name of at most 63). */
size_t usb_vendor_request(uint8_t request, uint16_t index, const char* hostname, uint8_t* out,
                          size_t out_size);

#ifdef __cplusplus
}
#endif
