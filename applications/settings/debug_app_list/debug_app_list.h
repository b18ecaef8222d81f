/**
 * @file debug_app_list.h
 * The debug application list: a settings application that lists every
 * row of the debug application table and starts the chosen one.
 */
#pragma once

#include <stdint.h>

#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Application id, also the argument the settings menu is started with on Back. */
#define DEBUG_APP_LIST_APPID "debug_app_list"

/** Table entry: runs the list. Argument text is ignored, so a start that
 *  carries one is never taken for a describe call. Returns 0. */
int32_t debug_app_list_entry(void* context);

/** Fills the settings menu's entry for the list (titles and icons; the
 *  menu extra text is left as it is). */
void debug_app_list_describe(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
