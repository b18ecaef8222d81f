/**
 * @file settings_app_descriptor.h
 * How a settings application shows its entry in the settings menus: five
 * texts, filled by the application's describe function.
 */
#pragma once

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    MivoString* front_title; /**< entry text in the front display's menu */
    MivoString* back_title;  /**< entry text in the back display's menu */
    MivoString* menu_extra;  /**< current value beside the entry; empty for none */
    MivoString* front_icon;  /**< icon image path for the front display */
    MivoString* back_icon;   /**< icon image path for the back display */
} SettingsAppDescriptor;

/**
 * Fills the descriptor and returns at once, starting nothing. Each settings
 * application has one beside its entry function, so that a start that
 * carries argument text can never be taken for a describe call.
 */
typedef void (*SettingsAppDescribe)(SettingsAppDescriptor* descriptor);

/** One row of a describe table, kept beside the settings table in the same order. */
typedef struct {
    const char* appid;
    SettingsAppDescribe describe;
} SettingsAppDescribeRow;

/** The fixed part of an application's entry: all but the current value. */
typedef struct {
    const char* front_title;
    const char* back_title;
    const char* front_icon;
    const char* back_icon;
} SettingsAppLook;

/** A descriptor with five empty strings. */
SettingsAppDescriptor* settings_app_descriptor_alloc(void);
/** Empties all five strings, keeping them allocated. */
void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor);
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor);
/** Sets the four fixed texts from look; menu_extra is left to the caller. */
void settings_app_descriptor_fill(SettingsAppDescriptor* descriptor, const SettingsAppLook* look);
/** Resets the descriptor, then lets the row describe its application. */
void settings_app_descriptor_describe(SettingsAppDescriptor* descriptor,
                                      const SettingsAppDescribeRow* row);

#ifdef __cplusplus
}
#endif
