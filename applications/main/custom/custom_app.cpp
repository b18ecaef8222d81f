/*
 * Builds, runs and tears down the custom mode on top of the shared VornFrame, which CustomApp
 * derives from. custom_app allocates the object, blocks in the frame's event loop and frees
 * everything once that loop returns. The tables supply what is specific to this mode:
 * custom_frame_config hands the frame its scenes, transitions and start menu, while
 * custom_status_lights turns a light type into a preset and color. The remaining helpers pass
 * their calls on to the frame, so the scenes work with the mode's own enums and never index the
 * tables themselves.
 */
#include "custom_i.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/record.h"

#define TAG "Custom"

namespace {

// The frame asks this through the config's started_scene. There is one running scene here, so the
// answer depends on no setting.
uint32_t custom_started_scene(VornFrame* frame) {
    (void)frame;
    return CustomAppSceneIdTimer;
}

} // namespace

extern "C" {

// Indexed by CustomStatusLightsType. Read in the stored order, {0, 0, 150, 255} is blue 0, green
// 0, red 150 at full alpha, a plain red.
const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax] = {
    [CustomStatusLightsTypeOff] = {StatusLightsPresetOff, {0, 0, 0, 0}},
    // Color is stored blue, green, red, alpha.
    [CustomStatusLightsTypeWork] = {StatusLightsPresetStaticColor, {0, 0, 150, 255}},
};

// Indexed by CustomTransitionType. The overlay type and the last initializer belong together: the
// color overlay sets .color, the mask overlay sets .file_path.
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

// The timer scene sets only TimerIndicatorStateWorkBig, so the keep-out label is the state
// animation it asks for.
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

const VornFrameConfig custom_frame_config = {
    .tag = TAG,
    .header_image = "/ext/apps_assets/custom/images/header_custom_42x16.bin",
    .scenes = custom_scenes,
    .scene_count = CustomAppSceneIdMax,
    .transitions = custom_transitions,
    .transition_count = CustomTransitionTypeMax,
    .event_handler = nullptr,
    .start_menu =
        {
            .logo = "/ext/apps_assets/custom/animations/start_logo_custom_41x16.anim",
            .menu = "/ext/apps_assets/custom/animations/start_menu_31x16.anim",
            .start_icon = "/ext/apps_assets/custom/images/start_12x12.bin",
            .setup_icon = "/ext/apps_assets/custom/images/setup_12x12.bin",
            .select_transition = CustomTransitionTypeSelect,
            .setup_scene = CustomAppSceneIdSetup,
            .started_scene = custom_started_scene,
        },
};

CustomApp* custom_alloc(void) {
    // No constructor runs on this memory: each member starts as zero bytes, so a member that needs
    // construction cannot simply be added to CustomApp.
    auto* app = static_cast<CustomApp*>(memmgr_calloc(1, sizeof(CustomApp)));
    mivo_check(app != nullptr);
    app->desktop = mivo::record_open(records::desktop);
    // Sets up the inherited part. scene_manager is still null before this call, so entering the
    // first scene has to come after it.
    vorn_frame_alloc(app, &custom_frame_config);
    scene_manager_next_scene(app->scene_manager, CustomAppSceneIdStart);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    custom_set_matter(app, false);
    return app;
}

void custom_free(CustomApp* app) {
    mivo_check(app != nullptr);
    // Both outputs are switched off through the frame, so this has to happen before
    // vorn_frame_free.
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    custom_set_matter(app, false);
    vorn_frame_free(app);
    mivo_record_close(RECORD_DESKTOP);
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
    // Menu choices arrive on the GUI thread under its lock: never wait here.
    vorn_frame_send_custom_event(app, event);
}

void custom_prepare_transition(CustomApp* app, CustomTransitionType type) {
    vorn_frame_prepare_transition(app, type);
}

void custom_start_transition(CustomApp* app) {
    vorn_frame_start_transition(app);
}

void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type) {
    // The type is used as an array index below, so a value of CustomStatusLightsTypeMax or above
    // must not get past this point.
    mivo_check(app != nullptr && type < CustomStatusLightsTypeMax);
    vorn_frame_set_status_lights(app, custom_status_lights[type].preset,
                                 custom_status_lights[type].color);
}

void custom_set_matter(CustomApp* app, bool on) {
    vorn_frame_set_matter(app, on);
}

void custom_push_location(CustomApp* app, const char* name) {
    vorn_frame_push_location(app, name);
}

void custom_pop_location(CustomApp* app) {
    vorn_frame_pop_location(app);
}

} // extern "C"
