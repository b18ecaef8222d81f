// The custom application's object, scenes and helpers.
#pragma once

#include "custom.h"

#include "desktop/desktop.h"
#include "vorn/vorn_frame.h"
#include "vorn_widgets/timer_indicator.h"

#ifdef __cplusplus
extern "C" {
#endif

// The values are both the ids given to the scene manager and the indexes of custom_scenes. A new
// scene needs a number below CustomAppSceneIdMax and an entry in that table.
typedef enum {
    CustomAppSceneIdStart = 0,
    CustomAppSceneIdTimer = 1,
    CustomAppSceneIdSetup = 2,
    CustomAppSceneIdSetupTheme = 3,
    CustomAppSceneIdMax = 4,
} CustomAppSceneId;

typedef enum {
    CustomStatusLightsTypeOff = 0,
    CustomStatusLightsTypeWork = 1,
    CustomStatusLightsTypeMax = 2,
} CustomStatusLightsType;

typedef struct {
    StatusLightsPreset preset;
    Color color;
} CustomStatusLightsPreset;

typedef enum {
    CustomTransitionTypeDefault = 0,
    CustomTransitionTypeSelect = 1,
    CustomTransitionTypeMax = 2,
} CustomTransitionType;

// Deriving from the frame lets a CustomApp pointer be passed wherever the vorn_frame functions
// expect a VornFrame.
struct CustomApp : VornFrame {
    // Record opened in custom_alloc and closed in custom_free after the frame is gone.
    Desktop* desktop;
};

extern const Scene* const custom_scenes[CustomAppSceneIdMax];
extern const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax];
extern const TransitionOverlayPreset custom_transitions[CustomTransitionTypeMax];
extern const TimerIndicatorAnimSources custom_indicator_anim_sources;

// Returns with the Start scene already entered; the caller owns the object and releases it with
// custom_free.
CustomApp* custom_alloc(void);
void custom_free(CustomApp* app);

/** Queues a custom event for the scenes without waiting; a full queue drops it with a log line. */
void custom_send_custom_event(CustomApp* app, uint32_t event);
// Called before the scene switch; the new scene calls custom_start_transition once it is built.
void custom_prepare_transition(CustomApp* app, CustomTransitionType type);
void custom_start_transition(CustomApp* app);
void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type);
void custom_set_matter(CustomApp* app, bool on);
void custom_push_location(CustomApp* app, const char* name);
void custom_pop_location(CustomApp* app);

#ifdef __cplusplus
}
#endif
