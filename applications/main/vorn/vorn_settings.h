/**
 * @file vorn_settings.h
 * The focus timer's settings file "/data/settings.json": the timer
 * configuration the user last chose in the timer setup.
 */
#pragma once

#include <stdbool.h>

#include "vorn_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    VornTimerConfig timer_config;
} VornSettings;

/** Path of the settings file, in the application's data folder. */
#define VORN_SETTINGS_PATH "/data/settings.json"

/**
 * Reads the settings file into settings. False when it is missing, empty,
 * short, unparsable, incomplete or holds values the timer setup cannot
 * offer; the caller then uses the engine's defaults. Fields may be changed
 * also when it fails.
 */
bool vorn_settings_load(VornSettings* settings);

/** Writes the settings file (created afresh); true when every byte was written. */
bool vorn_settings_save(const VornSettings* settings);

/**
 * Whether a configuration lies inside what the timer setup lists offer
 * (times 5 to 1440 or 480 minutes in steps of 5, 2 to 35 cycles, a known
 * mode). A stored value outside them would halt the setup or the progress
 * screen, or divide by zero.
 */
bool vorn_settings_is_valid(const VornTimerConfig* config);

/**
 * The application's start: loads the file and hands it to the engine, or,
 * when the load fails, logs "Loading default settings", takes the engine's
 * defaults and writes them back so that a broken file is replaced. Returns
 * whether the file loaded.
 */
bool vorn_settings_load_into(VornSettings* settings, VornTimer* timer);

#ifdef __cplusplus
}
#endif
