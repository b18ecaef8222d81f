/**
 * @file matter_settings.h
 * The Matter settings application ("Smart home"): pairing with a
 * controller, Wi-Fi first, and forgetting all pairings.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the application; argument text is ignored. */
int32_t matter_settings_entry(void* argument);
void matter_settings_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
