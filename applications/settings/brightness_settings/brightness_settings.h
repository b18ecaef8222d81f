/**
 * @file brightness_settings.h
 * The brightness settings application: Mode (Manual, Auto) and Level on
 * both displays, applied at once to the three services.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the application; argument text is ignored. */
int32_t brightness_settings_entry(void* argument);
/** Fills the settings menu's entry, with the current setting as its extra text. */
void brightness_settings_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
