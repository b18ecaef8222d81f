/**
 * @file power_test.h
 * Power test: a menu of Off, Reboot and Info; Info shows the power readings
 * and the charger state, Ok there lights the whole front display white.
 * Leaving that white screen sets the front brightness to automatic (the
 * stored setting is replaced).
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"
#include "power/power.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t power_test_app(void* context);

/** The state text of a reading: "Idle", "Tr chrg", ... */
const char* power_test_state_text(const PowerInfo* info);
/** The temperature mark: "-", "C", "W", "H" or empty. */
const char* power_test_temperature_mark(const PowerInfo* info);
/** The front and back label texts. */
void power_test_format_front(const PowerInfo* info, MivoString* text);
void power_test_format_back(const PowerInfo* info, MivoString* text);

#ifdef __cplusplus
}
#endif
