/**
 * @file sound_settings.h
 * The sound settings application: the volume on a slider, a short sound at
 * every step.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the application; argument text is ignored. */
int32_t sound_settings_entry(void* argument);
/** Fills the settings menu's entry, with the volume as its extra text. */
void sound_settings_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
