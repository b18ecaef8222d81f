/*
 * Joins the focus timer's engine to the shared VornFrame that VornApp derives from. Engine events
 * reach the scenes by a detour: they wait in the bridge's ring, the event handler empties it on
 * the application's loop, and the timer scene turns each one into a custom event where needed.
 * vorn_app creates everything, blocks in the loop and tears it down again. The order matters at
 * both ends, because the engine, its ring and the frame's event queue depend on one another.
 */
#include "vorn_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"

#define TAG "Vorn"

namespace {

// Engine events wait in the bridge's ring; they are taken after every
// queued value, so a wake-up that found the queue full loses nothing.
void vorn_drain_engine_events(VornApp* app) {
    VornTimerEvent event;
    // Runs until the ring is empty, since one wake-up may stand for several events.
    while(vorn_event_ring_pop(app->engine_bridge.ring, &event)) {
        uint32_t custom_event = 0;
        // On false the event gives the scenes nothing to handle, and custom_event is not used.
        if(vorn_scene_timer_take_engine_event(app, &event, &custom_event))
            scene_manager_handle_custom_event(app->scene_manager, custom_event);
    }
}

// VORN_ENGINE_BRIDGE_WAKE only says that the ring has something in it, so it is not shown to the
// scenes. Other values go to the scenes first, and then the ring is emptied as well. If a wake-up
// was dropped by a full queue, the next menu choice, for example, still brings the engine's events
// along.
void vorn_event_handler(VornFrame* frame, uint32_t event) {
    auto* app = static_cast<VornApp*>(frame);
    if(event != VORN_ENGINE_BRIDGE_WAKE)
        scene_manager_handle_custom_event(app->scene_manager, event);
    vorn_drain_engine_events(app);
}

// Reads the mode from the engine when asked, so the answer follows its current configuration.
// Interval mode opens the overview first; the other modes go straight to the timer.
uint32_t vorn_started_scene(VornFrame* frame) {
    VornTimerConfig config;
    vorn_timer_get_config(static_cast<VornApp*>(frame)->vorn_timer, &config);
    return config.mode == VornTimerModeInterval ? VornAppSceneIdOverview : VornAppSceneIdTimer;
}

} // namespace

extern "C" {

// Indexed by VornTransitionType. Default is the only color overlay and sets .color to opaque
// black; the others are masks and need a .file_path.
const TransitionOverlayPreset vorn_transitions[VornTransitionTypeMax] = {
    [VornTransitionTypeDefault] = {TransitionOverlayTypeColor,
                                   TransitionOverlayBlendModeNormal,
                                   {200, 200},
                                   TransitionOverlayEffectNone,
                                   {.color = {0, 0, 0, 255}}},
    [VornTransitionTypeAutomatic] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeMultiply,
         {340, 340},
         TransitionOverlayEffectNone,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_oval_72x16.anim"}},
    [VornTransitionTypeSkip] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {250, 250},
         TransitionOverlayEffectNone,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_skip_72x16.anim"}},
    [VornTransitionTypeSelect] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {100, 1000},
         TransitionOverlayEffectPress,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_select_72x16.anim"}},
    [VornTransitionTypeWork] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {100, 1000},
         TransitionOverlayEffectPress,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_select_red_72x16.anim"}},
    [VornTransitionTypeRest] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {100, 1000},
         TransitionOverlayEffectPress,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_select_green_72x16.anim"}},
    [VornTransitionTypeWorkDone] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {134, 1000},
         TransitionOverlayEffectNone,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_done_red_72x16.anim"}},
    [VornTransitionTypeRestDone] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {134, 1000},
         TransitionOverlayEffectNone,
         {.file_path = "/ext/apps_assets/vorn/animations/transition_done_green_72x16.anim"}},
};

// The event_handler entry is what routes queued values through vorn_event_handler, and with them
// the emptying of the ring.
const VornFrameConfig vorn_frame_config = {
    .tag = TAG,
    .header_image = "/ext/apps_assets/vorn/images/header_vorn_39x16.bin",
    .scenes = vorn_scenes,
    .scene_count = VornAppSceneIdMax,
    .transitions = vorn_transitions,
    .transition_count = VornTransitionTypeMax,
    .event_handler = vorn_event_handler,
    .start_menu =
        {
            .logo = "/ext/apps_assets/vorn/animations/start_logo_41x16.anim",
            .menu = "/ext/apps_assets/vorn/animations/start_menu_31x16.anim",
            .start_icon = "/ext/apps_assets/vorn/images/start_12x12.bin",
            .setup_icon = "/ext/apps_assets/vorn/images/setup_12x12.bin",
            .select_transition = VornTransitionTypeSelect,
            .setup_scene = VornAppSceneIdSetup,
            .started_scene = vorn_started_scene,
        },
};

VornApp* vorn_alloc(void) {
    // Zeroed memory without a constructor call: pointers are null until the steps below fill them.
    auto* app = static_cast<VornApp*>(memmgr_calloc(1, sizeof(VornApp)));
    mivo_check(app != nullptr);
    app->engine_bridge.ring = vorn_event_ring_alloc();
    app->vorn_timer = vorn_timer_alloc();
    // Fills both the application's settings and the engine, so the engine has to exist already. It
    // is done before the first scene is entered.
    vorn_settings_load_into(&app->settings, app->vorn_timer);
    vorn_frame_alloc(app, &vorn_frame_config);
    // The queue exists only once the frame is set up; until this line the bridge's event_queue is
    // null. It must be in place before a scene can start the engine.
    app->engine_bridge.event_queue = app->event_queue;
    scene_manager_next_scene(app->scene_manager, VornAppSceneIdStart);
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    vorn_set_matter(app, false);
    return app;
}

void vorn_free(VornApp* app) {
    mivo_check(app != nullptr);
    // Goes through the frame, so it has to come before the teardown below.
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    vorn_set_matter(app, false);
    // The timer scene lets go of the engine on its way out.
    scene_manager_free(app->scene_manager);
    // Cleared so that vorn_frame_free does not meet a pointer to the scene manager just freed.
    app->scene_manager = nullptr;
    // Freed after the timer scene has let go of it but before the frame, whose event queue the
    // bridge points to.
    vorn_timer_free(app->vorn_timer);
    vorn_frame_free(app);
    // Released after the engine and the frame, so the ring outlives whatever fills or empties it.
    vorn_event_ring_free(app->engine_bridge.ring);
    memmgr_free(app);
}

int32_t vorn_app(void* p) {
    (void)p;
    VornApp* app = vorn_alloc();
    mivo_event_loop_run(app->event_loop);
    vorn_free(app);
    return 0;
}

// An event equal to VORN_ENGINE_BRIDGE_WAKE would not reach the scenes, so their event numbers
// must stay clear of that value.
void vorn_send_custom_event(VornApp* app, uint32_t event) {
    vorn_frame_send_custom_event(app, event);
}

void vorn_prepare_transition(VornApp* app, VornTransitionType type) {
    vorn_frame_prepare_transition(app, type);
}

void vorn_start_transition(VornApp* app) {
    vorn_frame_start_transition(app);
}

void vorn_set_status_lights(VornApp* app, VornStatusLightsType type) {
    // Guards the two table lookups below against an index past the end.
    mivo_check(app != nullptr && type < VornStatusLightsTypeMax);
    vorn_frame_set_status_lights(app, vorn_status_lights[type].preset,
                                 vorn_status_lights[type].color);
}

void vorn_set_matter(VornApp* app, bool on) {
    vorn_frame_set_matter(app, on);
}

void vorn_push_location(VornApp* app, const char* name) {
    vorn_frame_push_location(app, name);
}

void vorn_pop_location(VornApp* app) {
    vorn_frame_pop_location(app);
}

} // extern "C"
