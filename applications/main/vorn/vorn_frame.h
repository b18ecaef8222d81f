/**
 * @file vorn_frame.h
 * What the focus timer and the custom mode run in: event loop, input and
 * event queues, scene manager, the records both open, and the screen
 * frame with its transitions, lights, Matter switch and location trail.
 * An application's object derives from VornFrame.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "audio/audio.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "gui/gui.h"
#include "gui_modules/scene_manager.h"
#include "matter/matter.h"
#include "status_lights/status_lights.h"
#include "vorn_widgets/app_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornFrame VornFrame;

/** Takes each value of the event queue in place of the scene manager. */
typedef void (*VornFrameEventHandler)(VornFrame* frame, uint32_t event);

/** The start menu both modes open with: a logo beside START and SETUP on
 *  the front, the same two choices on the back. */
typedef struct {
    const char* logo;       /**< front logo animation, played once */
    const char* menu;       /**< front START/SETUP animation */
    const char* start_icon; /**< back START icon */
    const char* setup_icon; /**< back SETUP icon */
    uint32_t select_transition;
    uint32_t setup_scene;
    /** The scene START opens. */
    uint32_t (*started_scene)(VornFrame* frame);
} VornFrameStartMenu;

typedef struct {
    const char* tag;          /**< log tag of the application */
    const char* header_image; /**< the back nav bar's header */
    const Scene* const* scenes;
    uint32_t scene_count;
    const TransitionOverlayPreset* transitions; /**< indexed by the application's type */
    uint32_t transition_count;
    VornFrameEventHandler event_handler; /**< null: every value goes to the scenes */
    VornFrameStartMenu start_menu;
} VornFrameConfig;

/** The scenes' context is the frame; they cast it to their application. */
struct VornFrame {
    const VornFrameConfig* config;
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoMessageQueue* event_queue;
    SceneManager* scene_manager;
    StatusLights* status_lights;
    Audio* audio;
    Gui* gui;
    MatterSrv* matter;
    AppFrame frame;
};

/** Builds everything. Enters no scene. */
void vorn_frame_alloc(VornFrame* frame, const VornFrameConfig* config);
/** Frees the scene manager first (its current scene is left) unless the
 *  application has already done so, then the rest. */
void vorn_frame_free(VornFrame* frame);

/** Queues a custom event for the scenes without waiting (key callbacks hold
 *  the GUI lock); a full queue drops it with a log line. */
void vorn_frame_send_custom_event(VornFrame* frame, uint32_t event);
/** Freezes the front picture under the configured transition of this index. */
void vorn_frame_prepare_transition(VornFrame* frame, uint32_t type);
void vorn_frame_start_transition(VornFrame* frame);
void vorn_frame_set_status_lights(VornFrame* frame, StatusLightsPreset preset, Color color);
void vorn_frame_set_matter(VornFrame* frame, bool on);
void vorn_frame_push_location(VornFrame* frame, const char* name);
void vorn_frame_pop_location(VornFrame* frame);

/** The start menu of start_menu; Back stays in it, the mode switch is the
 *  only way out. */
extern const Scene vorn_frame_scene_start;
/** The theme setup, still to be designed in both modes: the frame's
 *  placeholder; Back takes the trail's last location away and returns. */
extern const Scene vorn_frame_scene_setup_theme;

#ifdef __cplusplus
}
#endif
