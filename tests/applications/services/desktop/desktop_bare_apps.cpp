// Tables as the firmware has them while no application exists yet.
#include "applications.h"

extern "C" {

// Gives every table one null entry and keeps its size in a separate count of 0, because standard
// C++ has no arrays of length zero. Readers must go by the count: the entry is a placeholder, not
// an application.
const NorvaneInternalApplication NORVANE_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_APPS_COUNT = 0;
const NorvaneInternalApplication NORVANE_SYSTEM_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_SYSTEM_APPS_COUNT = 0;
const NorvaneInternalApplication NORVANE_SETTINGS_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_SETTINGS_APPS_COUNT = 0;
const NorvaneInternalApplication NORVANE_DEBUG_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_DEBUG_APPS_COUNT = 0;

const NorvaneInternalOnStartHook NORVANE_ON_SYSTEM_START[] = {nullptr};
const size_t NORVANE_ON_SYSTEM_START_COUNT = 0;
const char NORVANE_AUTORUN_APP_NAME[] = "";

} // extern "C"
