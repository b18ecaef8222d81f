/*
 * Translates an engine state and pause flag into a light type, which indexes the preset table, and
 * into the Matter switch value, keeping no state between calls.
 */
#include "vorn_status_lights.h"

#include "core/check.h"

// Indexed by VornStatusLightsType: Off, Work, Rest. Colours in their byte
// order: blue, green, red, alpha.
const VornStatusLightsPreset vorn_status_lights[VornStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {0, 0, 0, 0}},
    {StatusLightsPresetStaticColor, {0, 0, 150, 255}},
    {StatusLightsPresetStaticColor, {5, 150, 10, 255}},
};

// For Idle, *type stays unwritten, so callers must check the result before reading it.
bool vorn_status_lights_get_type(VornTimerState state, bool is_paused, VornStatusLightsType* type) {
    mivo_check(type);
    switch(state) {
        case VornTimerStateIdle:
            return false;
        case VornTimerStateWork:
            *type = is_paused ? VornStatusLightsTypeOff : VornStatusLightsTypeWork;
            return true;
        case VornTimerStateRest:
            *type = is_paused ? VornStatusLightsTypeOff : VornStatusLightsTypeRest;
            return true;
        default:
            mivo_crash(nullptr);
    }
}

// Rest and Idle both give off, as does a paused work interval.
bool vorn_status_lights_get_matter_switch(VornTimerState state, bool is_paused) {
    return state == VornTimerStateWork && !is_paused;
}
