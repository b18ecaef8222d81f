#include "vorn_i.h"

#include "vorn_input_queue.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"

#define TAG "Vorn"

namespace {

constexpr uint32_t kQueueSize = 8;
constexpr const char* kHeaderImage = "/ext/apps_assets/vorn/images/header_vorn_39x16.bin";

// GUI thread, under the GUI lock: only a Short Back goes to the queue.
bool vorn_gui_input_callback(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    auto* app = static_cast<VornApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort)
        return false;
    vorn_input_queue_offer(app->input_queue, event, TAG);
    return true;
}

void vorn_input_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* app = static_cast<VornApp*>(context);
    mivo_check(object == app->input_queue);
    InputEvent event;
    while(mivo_message_queue_get(app->input_queue, &event, 0) == MivoStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort)
            scene_manager_handle_back_event(app->scene_manager);
    }
}

// Engine events wait in the bridge's ring; they are taken after every
// queued value, so a wake-up that found the queue full loses nothing.
void vorn_drain_engine_events(VornApp* app) {
    VornTimerEvent event;
    while(vorn_event_ring_pop(app->engine_bridge.ring, &event)) {
        uint32_t custom_event = 0;
        if(vorn_scene_timer_take_engine_event(app, &event, &custom_event))
            scene_manager_handle_custom_event(app->scene_manager, custom_event);
    }
}

void vorn_event_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* app = static_cast<VornApp*>(context);
    mivo_check(object == app->event_queue);
    uint32_t event;
    while(mivo_message_queue_get(app->event_queue, &event, 0) == MivoStatusOk) {
        if(event != VORN_ENGINE_BRIDGE_WAKE)
            scene_manager_handle_custom_event(app->scene_manager, event);
        vorn_drain_engine_events(app);
    }
}

} // namespace

extern "C" {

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

VornApp* vorn_alloc(void) {
    auto* app = static_cast<VornApp*>(memmgr_calloc(1, sizeof(VornApp)));
    mivo_check(app != nullptr);
    app->event_loop = mivo_event_loop_alloc();
    app->input_queue = mivo_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    app->event_queue = mivo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    app->engine_bridge.ring = vorn_event_ring_alloc();
    app->engine_bridge.event_queue = app->event_queue;
    app->scene_manager = scene_manager_alloc(vorn_scenes, VornAppSceneIdMax, app);
    app->vorn_timer = vorn_timer_alloc();
    app->status_lights = static_cast<StatusLights*>(mivo_record_open(RECORD_STATUS_LIGHTS));
    app->audio = static_cast<Audio*>(mivo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    app->matter = static_cast<MatterSrv*>(mivo_record_open(RECORD_MATTER));

    vorn_settings_load_into(&app->settings, app->vorn_timer);

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), vorn_gui_input_callback,
                                 app);
    app_frame_build(&app->frame, app->gui, kHeaderImage);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, MivoEventLoopEventIn,
                                            vorn_input_queue_callback, app);
    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            vorn_event_queue_callback, app);
    scene_manager_next_scene(app->scene_manager, VornAppSceneIdStart);
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    vorn_set_matter(app, false);
    return app;
}

void vorn_free(VornApp* app) {
    mivo_check(app != nullptr);
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    vorn_set_matter(app, false);
    scene_manager_free(app->scene_manager);
    vorn_timer_free(app->vorn_timer);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    vorn_gui_input_callback);
    app_frame_destroy(&app->frame);
    gui_unlock(app->gui);

    mivo_record_close(RECORD_MATTER);
    mivo_record_close(RECORD_STATUS_LIGHTS);
    mivo_record_close(RECORD_AUDIO);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->input_queue);
    mivo_message_queue_free(app->event_queue);
    vorn_event_ring_free(app->engine_bridge.ring);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
}

int32_t vorn_app(void* p) {
    (void)p;
    VornApp* app = vorn_alloc();
    mivo_event_loop_run(app->event_loop);
    vorn_free(app);
    return 0;
}

void vorn_send_custom_event(VornApp* app, uint32_t event) {
    mivo_check(app != nullptr);
    if(mivo_message_queue_put(app->event_queue, &event, 0) != MivoStatusOk)
        MIVO_LOG_W(TAG, "Event queue full, event %lu dropped", static_cast<unsigned long>(event));
}

void vorn_prepare_transition(VornApp* app, VornTransitionType type) {
    mivo_check(app != nullptr && type < VornTransitionTypeMax);
    app_frame_prepare_transition(&app->frame, &vorn_transitions[type]);
}

void vorn_start_transition(VornApp* app) {
    mivo_check(app != nullptr);
    app_frame_start_transition(&app->frame);
}

void vorn_set_status_lights(VornApp* app, VornStatusLightsType type) {
    mivo_check(app != nullptr && type < VornStatusLightsTypeMax);
    status_lights_run_preset(app->status_lights, vorn_status_lights[type].preset,
                             vorn_status_lights[type].color);
}

void vorn_set_matter(VornApp* app, bool on) {
    mivo_check(app != nullptr);
    matter_set_switch_state(app->matter, on);
}

void vorn_push_location(VornApp* app, const char* name) {
    mivo_check(app != nullptr);
    app_frame_push_location(&app->frame, name);
}

void vorn_pop_location(VornApp* app) {
    mivo_check(app != nullptr);
    app_frame_pop_location(&app->frame);
}

} // extern "C"
