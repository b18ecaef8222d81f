/**
 * @file brightness_setting.h
 * A brightness kept in a settings file: 0..100 percent, or automatic
 * (follow the light level). Shared by the displays and the status lights.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Follow the light level. */
#define BRIGHTNESS_SETTING_AUTO 255U
/** Highest fixed setting [in percent]. */
#define BRIGHTNESS_SETTING_MAX 100U
/** The key under which every user stores it. */
#define BRIGHTNESS_SETTING_KEY "brightness"

/** True for 0..100 and for BRIGHTNESS_SETTING_AUTO. */
bool brightness_setting_is_valid(int32_t brightness);

/** The setting stored in the file at path; automatic when absent (then
 *  written there) or out of range (logged under tag). */
uint8_t brightness_setting_load(const char* path, const char* tag);

/** Stores the setting in the file at path; false, logged under tag, when
 *  the file could not be written. */
bool brightness_setting_save(const char* path, uint8_t brightness, const char* tag);

#ifdef __cplusplus
}
#endif
