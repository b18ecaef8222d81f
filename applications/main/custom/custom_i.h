// The custom application's object, scenes and helpers.
#pragma once

#include "custom.h"

#include "audio/audio.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "desktop/desktop.h"
#include "gui/gui.h"
#include "gui_modules/scene_manager.h"
#include "matter/matter.h"
#include "status_lights/status_lights.h"
#include "vorn_widgets/app_frame.h"
#include "vorn_widgets/timer_indicator.h"

#ifdef __cplusplus
extern "C" {
#endif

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

typedef struct {
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoMessageQueue* event_queue;
    SceneManager* scene_manager;
    StatusLights* status_lights;
    Audio* audio;
    Desktop* desktop;
    Gui* gui;
    MatterSrv* matter;
    AppFrame frame;
} CustomApp;

extern const Scene* const custom_scenes[CustomAppSceneIdMax];
extern const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax];
extern const TransitionOverlayPreset custom_transitions[CustomTransitionTypeMax];
extern const TimerIndicatorAnimSources custom_indicator_anim_sources;

CustomApp* custom_alloc(void);
void custom_free(CustomApp* app);

/** Queues a custom event for the scenes without waiting; a full queue drops it with a log line. */
void custom_send_custom_event(CustomApp* app, uint32_t event);
void custom_prepare_transition(CustomApp* app, CustomTransitionType type);
void custom_start_transition(CustomApp* app);
void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type);
void custom_set_matter(CustomApp* app, bool on);
void custom_push_location(CustomApp* app, const char* name);
void custom_pop_location(CustomApp* app);

#ifdef __cplusplus
}
#endif
