/**
 * @file ble_settings.h
 * The BLE settings application: Enable, Disable and Forget pairing.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the application; argument text is ignored. */
int32_t ble_settings_entry(void* argument);
void ble_settings_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
