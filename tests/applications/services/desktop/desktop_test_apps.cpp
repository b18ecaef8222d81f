// Tables with every application the desktop names, plus "canvas", "held"
// (its start is held) and "deaf" (no signal handler).
#include "applications.h"

// These tables give the loader its applications for the desktop tests. Every row runs the same
// desktop_test_app, which tells the applications apart by the running thread's id, so the id
// string alone decides how a row behaves.
extern "C" int32_t desktop_test_app(void* context);

extern "C" {

// The count below is written by hand: a row added here stays out of reach until 5 becomes 6.
const NorvaneInternalApplication NORVANE_APPS[] = {
    {desktop_test_app, "Vorn", "vorn", 4096, 0},
    {desktop_test_app, "Custom", "custom", 4096, 0},
    {desktop_test_app, "Canvas", "canvas", 4096, 0},
    {desktop_test_app, "Held", "held", 4096, 0},
    {desktop_test_app, "Deaf", "deaf", 4096, 0},
};
const size_t NORVANE_APPS_COUNT = 5;

const NorvaneInternalApplication NORVANE_SYSTEM_APPS[] = {
    {desktop_test_app, "Message", "message", 4096, 0},
    {desktop_test_app, "Software Power Off", "soft_off", 4096, 0},
    {desktop_test_app, "AppsMenu", "apps_menu", 4096, 0},
    {desktop_test_app, "Settings menu", "settings_menu", 4096, 0},
    {desktop_test_app, "Power On", "power_on", 4096, 0},
};
const size_t NORVANE_SYSTEM_APPS_COUNT = 5;

// An array cannot have zero elements in C++, so a blank row fills it and the count of 0 marks it
// empty.
const NorvaneInternalApplication NORVANE_SETTINGS_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_SETTINGS_APPS_COUNT = 0;
const NorvaneInternalApplication NORVANE_DEBUG_APPS[] = {{nullptr, "", "", 0, 0}};
const size_t NORVANE_DEBUG_APPS_COUNT = 0;

const NorvaneInternalOnStartHook NORVANE_ON_SYSTEM_START[] = {nullptr};
const size_t NORVANE_ON_SYSTEM_START_COUNT = 0;
const char NORVANE_AUTORUN_APP_NAME[] = "";

} // extern "C"
