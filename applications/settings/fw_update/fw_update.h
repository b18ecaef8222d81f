/**
 * @file fw_update.h
 * The firmware update settings application: the running and the offered
 * version, and on OK download, SHA-256 check and installation.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the application; argument text is ignored. */
int32_t fw_update_entry(void* argument);
void fw_update_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
