#include "custom_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "vorn/vorn_input_queue.h"

#define TAG "Custom"

namespace {

constexpr uint32_t kQueueSize = 8;
constexpr const char* kHeaderImage = "/ext/apps_assets/custom/images/header_custom_42x16.bin";

// GUI thread, under the GUI lock: only a Short Back goes to the queue.
bool custom_gui_input_callback(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    auto* app = static_cast<CustomApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort)
        return false;
    vorn_input_queue_offer(app->input_queue, event, TAG);
    return true;
}

void custom_input_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* app = static_cast<CustomApp*>(context);
    mivo_check(object == app->input_queue);
    InputEvent event;
    while(mivo_message_queue_get(app->input_queue, &event, 0) == MivoStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort)
            scene_manager_handle_back_event(app->scene_manager);
    }
}

void custom_event_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* app = static_cast<CustomApp*>(context);
    mivo_check(object == app->event_queue);
    uint32_t event;
    while(mivo_message_queue_get(app->event_queue, &event, 0) == MivoStatusOk)
        scene_manager_handle_custom_event(app->scene_manager, event);
}

} // namespace

extern "C" {

const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax] = {
    [CustomStatusLightsTypeOff] = {StatusLightsPresetOff, {0, 0, 0, 0}},
    // Color is stored blue, green, red, alpha.
    [CustomStatusLightsTypeWork] = {StatusLightsPresetStaticColor, {0, 0, 150, 255}},
};

const TransitionOverlayPreset custom_transitions[CustomTransitionTypeMax] = {
    [CustomTransitionTypeDefault] = {TransitionOverlayTypeColor,
                                     TransitionOverlayBlendModeNormal,
                                     {200, 200},
                                     TransitionOverlayEffectNone,
                                     {.color = {0, 0, 0, 255}}},
    [CustomTransitionTypeSelect] =
        {TransitionOverlayTypeMask,
         TransitionOverlayBlendModeAdd,
         {100, 1000},
         TransitionOverlayEffectPress,
         {.file_path = "/ext/apps_assets/custom/animations/transition_select_72x16.anim"}},
};

const TimerIndicatorAnimSources custom_indicator_anim_sources = {
    .states =
        {
            [TimerIndicatorStateWork] = "/ext/apps_assets/custom/animations/NULL_WORK",
            [TimerIndicatorStateRest] = "/ext/apps_assets/custom/animations/NULL_REST",
            [TimerIndicatorStateWorkBig] =
                "/ext/apps_assets/custom/animations/keepout_label_72x16.anim",
            [TimerIndicatorStateRestBig] = "/ext/apps_assets/custom/animations/NULL_REST_BIG",
        },
    .transitions =
        {
            [TimerIndicatorTransitionOffToSimple] =
                "/ext/apps_assets/custom/animations/custom_label_transition_70x14.anim",
        },
};

CustomApp* custom_alloc(void) {
    auto* app = static_cast<CustomApp*>(memmgr_calloc(1, sizeof(CustomApp)));
    mivo_check(app != nullptr);
    app->event_loop = mivo_event_loop_alloc();
    app->input_queue = mivo_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    app->event_queue = mivo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    app->scene_manager = scene_manager_alloc(custom_scenes, CustomAppSceneIdMax, app);
    app->status_lights = static_cast<StatusLights*>(mivo_record_open(RECORD_STATUS_LIGHTS));
    app->audio = static_cast<Audio*>(mivo_record_open(RECORD_AUDIO));
    app->desktop = static_cast<Desktop*>(mivo_record_open(RECORD_DESKTOP));
    app->gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    app->matter = static_cast<MatterSrv*>(mivo_record_open(RECORD_MATTER));

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), custom_gui_input_callback,
                                 app);
    app_frame_build(&app->frame, app->gui, kHeaderImage);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, MivoEventLoopEventIn,
                                            custom_input_queue_callback, app);
    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            custom_event_queue_callback, app);
    scene_manager_next_scene(app->scene_manager, CustomAppSceneIdStart);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    custom_set_matter(app, false);
    return app;
}

void custom_free(CustomApp* app) {
    mivo_check(app != nullptr);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    custom_set_matter(app, false);
    scene_manager_free(app->scene_manager);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    custom_gui_input_callback);
    app_frame_destroy(&app->frame);
    gui_unlock(app->gui);

    mivo_record_close(RECORD_MATTER);
    mivo_record_close(RECORD_DESKTOP);
    mivo_record_close(RECORD_STATUS_LIGHTS);
    mivo_record_close(RECORD_AUDIO);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->input_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
}

int32_t custom_app(void* p) {
    (void)p;
    CustomApp* app = custom_alloc();
    mivo_event_loop_run(app->event_loop);
    custom_free(app);
    return 0;
}

void custom_send_custom_event(CustomApp* app, uint32_t event) {
    mivo_check(app != nullptr);
    // Menu choices arrive on the GUI thread under its lock: never wait here.
    if(mivo_message_queue_put(app->event_queue, &event, 0) != MivoStatusOk)
        MIVO_LOG_W(TAG, "Event queue full, event %lu dropped", static_cast<unsigned long>(event));
}

void custom_prepare_transition(CustomApp* app, CustomTransitionType type) {
    mivo_check(app != nullptr && type < CustomTransitionTypeMax);
    app_frame_prepare_transition(&app->frame, &custom_transitions[type]);
}

void custom_start_transition(CustomApp* app) {
    mivo_check(app != nullptr);
    app_frame_start_transition(&app->frame);
}

void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type) {
    mivo_check(app != nullptr && type < CustomStatusLightsTypeMax);
    status_lights_run_preset(app->status_lights, custom_status_lights[type].preset,
                             custom_status_lights[type].color);
}

void custom_set_matter(CustomApp* app, bool on) {
    mivo_check(app != nullptr);
    matter_set_switch_state(app->matter, on);
}

void custom_push_location(CustomApp* app, const char* name) {
    mivo_check(app != nullptr);
    app_frame_push_location(&app->frame, name);
}

void custom_pop_location(CustomApp* app) {
    mivo_check(app != nullptr);
    app_frame_pop_location(&app->frame);
}

} // extern "C"
