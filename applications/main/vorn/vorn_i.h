// The focus-timer application's object, scenes and helpers.
#pragma once

#include "vorn.h"

#include "vorn_engine_bridge.h"
#include "vorn_frame.h"
#include "vorn_settings.h"
#include "vorn_status_lights.h"
#include "vorn_timer.h"
#include "vorn_widgets/timer_bar.h"
#include "vorn_widgets/timer_indicator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VornAppSceneIdStart = 0,
    VornAppSceneIdOverview = 1,
    VornAppSceneIdTimer = 2,
    VornAppSceneIdNext = 3,
    VornAppSceneIdProgress = 4,
    VornAppSceneIdSetup = 5,
    VornAppSceneIdSetupTimer = 6,
    VornAppSceneIdSetupTheme = 7,
    VornAppSceneIdMax = 8,
} VornAppSceneId;

typedef enum {
    VornCustomEventTimerTick = 100,
    VornCustomEventTimerModeChanged = 101,
    VornCustomEventTimerStateChanged = 102,
    VornCustomEventTimerIntervalEnded = 103,
    VornCustomEventTimerSequenceEnded = 104,
    VornCustomEventTimerToggle = 105,
    VornCustomEventTimerSkip = 106,
    VornCustomEventTimeIncrement = 107,
    VornCustomEventTimeDecrement = 108,
    VornCustomEventStartPressed = 109,
    VornCustomEventStartReleased = 110,
    VornCustomEventStartShortPressed = 111,
} VornCustomEvent;

typedef enum {
    VornTransitionTypeDefault = 0,
    VornTransitionTypeAutomatic = 1,
    VornTransitionTypeSkip = 2,
    VornTransitionTypeSelect = 3,
    VornTransitionTypeWork = 4,
    VornTransitionTypeRest = 5,
    VornTransitionTypeWorkDone = 6,
    VornTransitionTypeRestDone = 7,
    VornTransitionTypeMax = 8,
} VornTransitionType;

struct VornApp : VornFrame {
    VornTimer* vorn_timer;
    VornSettings settings;
    VornEngineBridge engine_bridge; /**< engine events on their way to the timer scene */
};

extern const Scene* const vorn_scenes[VornAppSceneIdMax];
extern const TransitionOverlayPreset vorn_transitions[VornTransitionTypeMax];
extern const TimerIndicatorAnimSources vorn_indicator_anim_sources;
extern const TimerBarPreset vorn_progress_bar[2];

VornApp* vorn_alloc(void);
void vorn_free(VornApp* app);

/** Queues a custom event for the scenes without waiting (key callbacks hold
 *  the GUI lock); a full queue drops it with a log line. */
void vorn_send_custom_event(VornApp* app, uint32_t event);
void vorn_prepare_transition(VornApp* app, VornTransitionType type);
void vorn_start_transition(VornApp* app);
void vorn_set_status_lights(VornApp* app, VornStatusLightsType type);
void vorn_set_matter(VornApp* app, bool on);
void vorn_push_location(VornApp* app, const char* name);
void vorn_pop_location(VornApp* app);

/** The timer scene's copy of one engine event, applied in the application thread. */
bool vorn_scene_timer_take_engine_event(VornApp* app, const VornTimerEvent* event,
                                        uint32_t* custom_event);

#ifdef __cplusplus
}
#endif
