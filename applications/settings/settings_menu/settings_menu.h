/**
 * @file settings_menu.h
 * The settings menu: a title screen, then a list of the settings
 * applications, each described by its own describe function.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** argument: the application id whose row is preselected, or null. */
int32_t settings_app(void* argument);

/** The describe function of appid among count rows, or null. */
SettingsAppDescribe settings_menu_find_describe(const SettingsAppDescribeRow* rows, size_t count,
                                                const char* appid);

#ifdef __cplusplus
}
#endif
