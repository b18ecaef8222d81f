#include "vorn_status_lights.h"

#include "core/check.h"

// Indexed by VornStatusLightsType: Off, Work, Rest.
const VornStatusLightsPreset vorn_status_lights[VornStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {.blue = 0, .green = 0, .red = 0, .alpha = 0}},
    {StatusLightsPresetStaticColor, {.blue = 0, .green = 0, .red = 150, .alpha = 255}},
    {StatusLightsPresetStaticColor, {.blue = 5, .green = 150, .red = 10, .alpha = 255}},
};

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

bool vorn_status_lights_get_matter_switch(VornTimerState state, bool is_paused) {
    return state == VornTimerStateWork && !is_paused;
}
