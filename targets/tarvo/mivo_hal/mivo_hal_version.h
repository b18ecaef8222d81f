/**
 * @file mivo_hal_version.h
 * Device identity: firmware version record, unique id, MAC address and the
 * property dump built from them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "property/property.h"
#include "version/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Organisation prefix of the MAC address (a locally administered one). */
#ifndef MIVO_HAL_MAC_PREFIX
#define MIVO_HAL_MAC_PREFIX 0x02, 0x4F, 0x52
#endif

const Version* mivo_hal_version_get_firmware_version(void);
uint8_t mivo_hal_version_get_hw_target(void);
/** The 6-byte MAC address, refreshed on each call. */
const uint8_t* mivo_hal_version_get_ble_mac(void);
/** 24 lowercase hexadecimal digits: W2, W1, W0. */
void mivo_hal_version_get_uid_str(MivoString* out);

void mivo_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

/** The property dump, keys joined by `sep`. */
void mivo_hal_info_get(PropertyValueCallback out, char sep, void* context);

#ifdef __cplusplus
}
#endif
