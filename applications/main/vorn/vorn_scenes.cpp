// The focus timer's scenes: interval overview, running timer, the screens
// between intervals and the setup; the start menu and the theme placeholder
// are the frame's.
#include "vorn_i.h"

#include "run_later.h"
#include "vorn_setup.h"

#include "core/check.h"
#include "core/log.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/menu.h"
#include "gui_modules/var_item_list.h"
#include "vorn_widgets/overview_label.h"
#include "vorn_widgets/pause_overlay.h"
#include "vorn_widgets/progress_view.h"
#include "vorn_widgets/timer_label.h"

#include <cstdio>

#define TAG "Vorn"

namespace {

// Indexed by VornTimerState, so the entries have to follow the order of that enum. The Next scene
// checks that the state lies below VornTimerStateMax before it picks one.
constexpr const char* kWaiting[VornTimerStateMax] = {
    "/ext/apps_assets/vorn/animations/finish_waiting_72x16.anim",
    "/ext/apps_assets/vorn/animations/vorn_waiting_72x16.anim",
    "/ext/apps_assets/vorn/animations/rest_waiting_72x16.anim",
};
constexpr const char* kSoundFinish = "/ext/apps_assets/vorn/sounds/countdown_finish.snd";
constexpr const char* kSoundTick = "/ext/apps_assets/vorn/sounds/countdown_tick.snd";
constexpr const char* kSoundCompleted = "/ext/apps_assets/vorn/sounds/session_completed.snd";

struct OverviewData {
    AnimImage* front_bg_anim;
    OverviewLabel* front_overview_label;
    RunLater* run_later;
};

// Lives on after the scene is left, which is why the exit handler resets its flags and pointers.
// The engine's reports are copied into timer_mode, timer_time and timer_state by
// vorn_scene_timer_take_engine_event, and a custom event then makes the scene act on them.
struct TimerData {
    FlexLayout* front_flex;
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    TimerBar* timer_bar;
    PauseOverlay* pause_overlay;
    // Non-null while an ended interval waits for its follow-up screen; the event handler uses it
    // to hold off keys.
    RunLater* run_later;
    VornTimerMode timer_mode;
    VornTimerTime timer_time;
    VornTimerState timer_state;
    bool is_paused;
    bool is_force_ended;
    bool is_active; /**< entered and not left: engine events belong to it */
};

struct NextData {
    AnimImage* front_anim;
    VornTimerState timer_state;
};

// One of the two widgets is created per entry, depending on which kind of interval has ended; the
// other stays null.
struct ProgressData {
    ProgressView* front_progress_view;
    Image* front_rest_image;
    RunLater* run_later;
};

struct SetupData {
    Menu* front_menu;
    Menu* back_menu;
    // Kept across exit so that coming back from a submenu selects the item it was opened from.
    uint32_t menu_idx;
};

// Items whose visibility depends on the mode. The values index VarItemListContainer::items and the
// columns of the visibility table, so the three must stay in step. Mode and Demo mode have no id
// because they are not hidden.
enum VarItemListId : uint32_t {
    VarItemListIdTime = 0,
    VarItemListIdWork = 1,
    VarItemListIdRest = 2,
    VarItemListIdCycles = 3,
    VarItemListIdAutostart = 4,
    VarItemListIdMax = 5,
};

struct VarItemListContainer {
    VarItemList* list;
    VarItem* items[VarItemListIdMax];
};

struct SetupTimerData {
    VarItemListContainer containers[2]; // front, back
    // Working copy that the front list edits; the engine and the stored settings receive it when
    // the scene is left.
    VornTimerConfig timer_config;
};

// The scene manager holds the context as a VornFrame pointer, so the void pointer is turned back
// into that type first and then cast down to the application.
VornApp* vorn_scene_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<VornApp*>(static_cast<VornFrame*>(context));
}

// Takes the scene id from the caller instead of asking for the current scene, so the timer data
// can be reached while another scene is shown. The cast is unchecked: Data has to be the struct
// whose size the Scene with that id names.
template <class Data> Data* vorn_scene_data(VornApp* app, VornAppSceneId id) {
    return static_cast<Data*>(scene_manager_get_scene_data(app->scene_manager, id));
}

GuiLayer* vorn_main_layer(VornApp* app) {
    return gui_get_layer(app->gui, GuiLayerIdMain);
}

void vorn_play(VornApp* app, const char* path) {
    MIVO_LOG_I(TAG, "Sound %s", path);
    // A sound that cannot be played is not worth stopping the timer for.
    if(!audio_play_file(app->audio, path))
        MIVO_LOG_D(TAG, "Sound not played: %s", path);
}

// The scene is built and takes its keys from here on. Logged before its
// transition starts, so the transition's end always comes after this line.
void vorn_scene_entered(const char* name) {
    MIVO_LOG_I(TAG, "Scene %s", name);
}

// Accepts a null handle and clears it after cancelling, so that null means nothing is pending. It
// also runs inside the delayed callbacks themselves: vorn_scene_timer_interval_step cancels its
// own handle, and the overview and progress steps reach it through the exit handler of the scene
// they leave.
void vorn_cancel(RunLater** handle) {
    if(*handle) {
        run_later_cancel(*handle);
        *handle = nullptr;
    }
}

// Runs on the GUI thread (menu input): the choice becomes a custom event.
void vorn_menu_chosen(uint32_t index, void* context) {
    // Menu indexes 0 and 1 share the queue with VornCustomEvent, whose values start at 100, so the
    // two cannot be confused.
    vorn_send_custom_event(static_cast<VornApp*>(context), index);
}

// Goes back to the Start scene already opened instead of opening another, so repeated sessions do
// not pile up scenes.
void vorn_switch_to_start(VornApp* app) {
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, VornAppSceneIdStart);
}

/* ---------------- Overview ---------------- */

bool vorn_scene_start_short_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    if(event->key != InputKeyStart || event->type != InputTypeShort)
        return false;
    vorn_send_custom_event(static_cast<VornApp*>(context), VornCustomEventStartShortPressed);
    return true;
}

void vorn_scene_overview_done(void* context) {
    VornApp* app = vorn_scene_app(context);
    vorn_prepare_transition(app, VornTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, VornAppSceneIdTimer);
}

void vorn_scene_overview_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<OverviewData>(app, VornAppSceneIdOverview);
    VornTimerConfig config;
    vorn_timer_get_config(app->vorn_timer, &config);
    {
        GuiLock lock(app->gui);
        gui_layer_add_input_callback(vorn_main_layer(app), vorn_scene_start_short_input, app);
        data->front_bg_anim = anim_image_alloc(app->frame.front_window);
        anim_image_set_source(data->front_bg_anim,
                              "/ext/apps_assets/vorn/animations/overview_72x16.anim");
        anim_image_set_loop(data->front_bg_anim, false);
        data->front_overview_label = overview_label_alloc(app->frame.front_window);
        overview_label_set_intervals(data->front_overview_label, config.work_time_mn,
                                     config.rest_time_mn);
    }
    // Moves on after 2250 ms unless the scene is left first, in which case the exit handler
    // cancels the step.
    data->run_later = run_later(app->event_loop, vorn_scene_overview_done, app, 2250);
    vorn_scene_entered("Overview");
    vorn_start_transition(app);
}

bool vorn_scene_overview_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        vorn_prepare_transition(app, VornTransitionTypeDefault);
        return false; // back to Start
    }
    if(event.type == SceneManagerEventTypeCustom &&
       event.event == VornCustomEventStartShortPressed) {
        vorn_prepare_transition(app, VornTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, VornAppSceneIdTimer);
    }
    // Custom events without a meaning here are swallowed as well, so late ones from the scene
    // before go no further.
    return event.type == SceneManagerEventTypeCustom;
}

void vorn_scene_overview_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<OverviewData>(app, VornAppSceneIdOverview);
    // Cancelled before anything is freed; a step that fired after a Back would open the timer
    // scene over Start.
    vorn_cancel(&data->run_later);
    GuiLock lock(app->gui);
    gui_layer_remove_input_callback(vorn_main_layer(app), vorn_scene_start_short_input);
    anim_image_free(data->front_bg_anim);
    overview_label_free(data->front_overview_label);
    *data = OverviewData{};
}

/* ---------------- Timer ---------------- */

bool vorn_scene_timer_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    if(event->type != InputTypeShort)
        return false;
    uint32_t custom = 0;
    switch(event->key) {
        case InputKeyStart:
            custom = VornCustomEventTimerToggle;
            break;
        case InputKeyOk:
            custom = VornCustomEventTimerSkip;
            break;
        case InputKeyUp:
            custom = VornCustomEventTimeIncrement;
            break;
        case InputKeyDown:
            custom = VornCustomEventTimeDecrement;
            break;
        default:
            return false;
    }
    vorn_send_custom_event(static_cast<VornApp*>(context), custom);
    return true;
}

// Brings the status lights and the Matter switch in line with state and pause. The lights change
// just when a type is found for the pair, since type is unset otherwise; the switch is set on each
// call.
void vorn_scene_timer_apply_outputs(VornApp* app, const TimerData* data) {
    VornStatusLightsType type;
    if(vorn_status_lights_get_type(data->timer_state, data->is_paused, &type))
        vorn_set_status_lights(app, type);
    vorn_set_matter(app, vorn_status_lights_get_matter_switch(data->timer_state, data->is_paused));
}

// Leaves the timer scene for the follow-up screen, at once after a forced end or else as the
// delayed step. A forced end takes the Skip transition whatever the state; otherwise Rest gives
// RestDone and the other states WorkDone. Interval mode goes on to Progress, the other modes
// straight to Next.
void vorn_scene_timer_interval_step(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<TimerData>(app, VornAppSceneIdTimer);
    vorn_cancel(&data->run_later);
    VornTransitionType type = VornTransitionTypeWorkDone;
    if(data->is_force_ended)
        type = VornTransitionTypeSkip;
    else if(data->timer_state == VornTimerStateRest)
        type = VornTransitionTypeRestDone;
    vorn_prepare_transition(app, type);
    scene_manager_next_scene(app->scene_manager, data->timer_mode == VornTimerModeInterval
                                                     ? VornAppSceneIdProgress
                                                     : VornAppSceneIdNext);
}

void vorn_scene_timer_on_tick(VornApp* app, TimerData* data) {
    const VornTimerTime t = data->timer_time;
    // Summed in 64 bits so that long times do not wrap. With 300 s elapsed and 1200 s left the
    // total is 1500 and progress is 300 / 1500 = 0.2.
    const uint64_t total = uint64_t{t.elapsed_s} + t.remain_s;
    // An interval of no length counts as done rather than dividing by zero.
    const float progress = total == 0 ? 1.0f : static_cast<float>(t.elapsed_s) / total;
    {
        GuiLock lock(app->gui);
        if(widget_is_visible(timer_bar_get_base(data->timer_bar)))
            timer_bar_set_value(data->timer_bar, progress);
        timer_label_set_time(data->timer_label, t.remain_s);
        timer_card_set_time(app->frame.timer_card, t.remain_s);
    }
    // The tick sound goes with 3, 2 and 1 seconds left, the finish sound with 0. Sounds follow the
    // ticks handled here, so a tick merged away in the ring is not heard.
    if(t.remain_s == 0)
        vorn_play(app, kSoundFinish);
    else if(t.remain_s <= 3)
        vorn_play(app, kSoundTick);
}

void vorn_scene_timer_on_mode(VornApp* app, TimerData* data) {
    GuiLock lock(app->gui);
    Widget* flex = flex_layout_get_base(data->front_flex);
    // Infinite mode has no remaining time to show, so label, bar and card time are hidden. The
    // layout sits at (1, 1) there, at (0, 1) in simple mode and at (0, 0) in interval mode.
    const bool infinite = data->timer_mode == VornTimerModeInfinite;
    if(infinite)
        widget_set_pos(flex, 1, 1);
    else
        widget_set_pos(flex, 0, data->timer_mode == VornTimerModeSimple ? 1 : 0);
    widget_set_visible(timer_label_get_base(data->timer_label), !infinite);
    widget_set_visible(timer_bar_get_base(data->timer_bar), !infinite);
    timer_card_show_time(app->frame.timer_card, !infinite);
}

// Depends on timer_mode, so a mode report has to be applied before the state report that belongs
// to it; the ring keeps that order. States other than Work and Rest leave the widgets alone but
// still update lights and switch.
void vorn_scene_timer_on_state(VornApp* app, TimerData* data) {
    {
        GuiLock lock(app->gui);
        if(data->timer_state == VornTimerStateWork) {
            if(data->timer_mode == VornTimerModeInfinite) {
                timer_indicator_set_state(data->timer_indicator, TimerIndicatorStateWorkBig);
            } else {
                timer_indicator_set_state(data->timer_indicator, TimerIndicatorStateWork);
                if(data->timer_mode == VornTimerModeInterval)
                    timer_bar_set_preset(data->timer_bar, &vorn_progress_bar[0]);
            }
        } else if(data->timer_state == VornTimerStateRest) {
            // Rest exists only in interval sequences; the setup stops a
            // waiting sequence whose mode it changes.
            mivo_check(data->timer_mode == VornTimerModeInterval);
            timer_indicator_set_state(data->timer_indicator, TimerIndicatorStateRest);
            timer_bar_set_preset(data->timer_bar, &vorn_progress_bar[1]);
        }
    }
    vorn_scene_timer_apply_outputs(app, data);
}

// The pause flag is the scene's own and the engine is merely told to toggle, so the two stay in
// step as long as pausing goes through here. While paused the overlay is shown, the card header is
// hidden and the indicator animation stands still.
void vorn_scene_timer_toggle(VornApp* app, TimerData* data) {
    data->is_paused = !data->is_paused;
    {
        GuiLock lock(app->gui);
        pause_overlay_show(data->pause_overlay, data->is_paused);
        timer_card_show_header(app->frame.timer_card, !data->is_paused);
        AnimImage* indicator = timer_indicator_get_anim_image(data->timer_indicator);
        if(data->is_paused)
            anim_image_stop(indicator);
        else
            anim_image_start(indicator);
    }
    vorn_scene_timer_apply_outputs(app, data);
    vorn_timer_toggle(app->vorn_timer);
}

// Builds the widgets first, then opens the way for engine events and starts the engine, because
// the reports that follow are drawn on these widgets. It runs for the first interval and again
// whenever the Next scene returns here.
void vorn_scene_timer_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<TimerData>(app, VornAppSceneIdTimer);
    {
        GuiLock lock(app->gui);
        gui_layer_add_input_callback(vorn_main_layer(app), vorn_scene_timer_input, app);
        data->front_flex = flex_layout_alloc(app->frame.front_window, LV_FLEX_FLOW_ROW);
        flex_layout_set_spacing(data->front_flex, 2);
        widget_set_size(flex_layout_get_base(data->front_flex), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        data->timer_indicator = timer_indicator_alloc(flex_layout_get_base(data->front_flex));
        timer_indicator_set_anim_sources(data->timer_indicator, &vorn_indicator_anim_sources);
        data->timer_label = timer_label_alloc(flex_layout_get_base(data->front_flex));
        data->timer_bar = timer_bar_alloc(app->frame.front_window);
        widget_set_pos(timer_bar_get_base(data->timer_bar), 1, 15);
        data->pause_overlay = pause_overlay_alloc(app->frame.front_window);
        widget_set_visible(timer_card_get_base(app->frame.timer_card), true);
        timer_card_show_header(app->frame.timer_card, true);
    }
    // While this is false, vorn_scene_timer_take_engine_event turns events away.
    data->is_active = true;
    vorn_timer_set_callback(app->vorn_timer, vorn_engine_bridge_callback, &app->engine_bridge);
    // Started once the callback is in place; reports sent earlier would be lost.
    vorn_timer_start(app->vorn_timer);
    vorn_scene_entered("Timer");
    vorn_start_transition(app);
}

bool vorn_scene_timer_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<TimerData>(app, VornAppSceneIdTimer);
    if(event.type == SceneManagerEventTypeBack) {
        // A Back during a pause resumes, and it takes a second one to leave. With an ended
        // interval waiting, Back leaves at once even if paused.
        if(data->is_paused && data->run_later == nullptr) {
            vorn_scene_timer_toggle(app, data);
            return true;
        }
        vorn_timer_stop(app->vorn_timer);
        vorn_prepare_transition(app, VornTransitionTypeDefault);
        vorn_switch_to_start(app);
        return true;
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    // While an ended interval waits for its screen, the engine already holds
    // the next one: keys must not start, skip or stretch it behind the scene.
    const bool ending = data->run_later != nullptr;
    // For engine events the data was already copied into the scene, so the value merely says which
    // part to redraw or act on.
    switch(event.event) {
        case VornCustomEventTimerTick:
            vorn_scene_timer_on_tick(app, data);
            break;
        case VornCustomEventTimerModeChanged:
            vorn_scene_timer_on_mode(app, data);
            break;
        case VornCustomEventTimerStateChanged:
            vorn_scene_timer_on_state(app, data);
            break;
        case VornCustomEventTimerIntervalEnded:
            // After a forced end the follow-up screen opens at once; an interval that ran out
            // keeps the timer on view for another 1000 ms.
            if(data->is_force_ended) {
                vorn_scene_timer_interval_step(app);
            } else {
                // A second end report during that wait would overwrite the handle, and the first
                // step could no longer be cancelled.
                mivo_check(data->run_later == nullptr);
                data->run_later =
                    run_later(app->event_loop, vorn_scene_timer_interval_step, app, 1000);
            }
            break;
        case VornCustomEventTimerToggle:
            if(!ending)
                vorn_scene_timer_toggle(app, data);
            break;
        case VornCustomEventTimerSkip:
            // Skip needs an interval sequence that is running; in other modes, in a pause or
            // during the wait after an end the key has no effect.
            if(!ending && data->timer_mode == VornTimerModeInterval && !data->is_paused) {
                vorn_prepare_transition(app, VornTransitionTypeSkip);
                vorn_start_transition(app);
                // The transition is already under way when the engine is told, so the frozen
                // picture is that of the skipped interval.
                vorn_timer_skip(app->vorn_timer);
            }
            break;
        case VornCustomEventTimeIncrement:
            if(!ending)
                vorn_timer_add_time(app->vorn_timer, 5);
            break;
        case VornCustomEventTimeDecrement:
            if(!ending)
                vorn_timer_add_time(app->vorn_timer, -5);
            break;
        // Leftover values, such as a menu index or a START event of another scene, are swallowed.
        default:
            break;
    }
    return true;
}

void vorn_scene_timer_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<TimerData>(app, VornAppSceneIdTimer);
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    vorn_set_matter(app, false);
    // Synchronous: no engine event arrives for this scene after it.
    vorn_timer_set_callback(app->vorn_timer, nullptr, nullptr);
    // Cleared after the callback is gone; the other way round the engine could refill the ring
    // with events of the scene just left.
    vorn_event_ring_clear(app->engine_bridge.ring);
    data->is_active = false;
    vorn_cancel(&data->run_later);
    // The data outlives the scene, so without these resets the next interval would begin with a
    // stale pause or skip.
    data->is_force_ended = false;
    data->is_paused = false;
    GuiLock lock(app->gui);
    gui_layer_remove_input_callback(vorn_main_layer(app), vorn_scene_timer_input);
    timer_card_show_header(app->frame.timer_card, false);
    timer_card_show_time(app->frame.timer_card, false);
    // Indicator and label were made inside this layout and get no free call of their own.
    flex_layout_free(data->front_flex);
    timer_bar_free(data->timer_bar);
    pause_overlay_free(data->pause_overlay);
    data->front_flex = nullptr;
    data->timer_indicator = nullptr;
    data->timer_label = nullptr;
    data->timer_bar = nullptr;
    data->pause_overlay = nullptr;
}

/* ---------------- Next ---------------- */

bool vorn_scene_next_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    if(event->key != InputKeyStart)
        return false;
    // Press and release are sent apart: the press switches the animation to its last frames, and
    // the release moves on.
    if(event->type == InputTypePress)
        vorn_send_custom_event(static_cast<VornApp*>(context), VornCustomEventStartPressed);
    else if(event->type == InputTypeRelease)
        vorn_send_custom_event(static_cast<VornApp*>(context), VornCustomEventStartReleased);
    else
        return false;
    return true;
}

void vorn_scene_next_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<NextData>(app, VornAppSceneIdNext);
    // Asked from the engine directly, since the timer scene unhooks its callback when left and no
    // reports come in here.
    data->timer_state = vorn_timer_get_state(app->vorn_timer);
    mivo_check(data->timer_state < VornTimerStateMax);
    {
        GuiLock lock(app->gui);
        gui_layer_add_input_callback(vorn_main_layer(app), vorn_scene_next_input, app);
        data->front_anim = anim_image_alloc(app->frame.front_window);
        anim_image_set_source(data->front_anim, kWaiting[data->timer_state]);
        // Frames 0 to 179 are shown while waiting; pressing START switches to frames 180 to 185.
        anim_image_set_range(data->front_anim, 0, 179, true, false);
    }
    // Idle means that no interval is waiting, so the session is complete.
    if(data->timer_state == VornTimerStateIdle)
        vorn_play(app, kSoundCompleted);
    vorn_scene_entered("Next");
    vorn_start_transition(app);
}

bool vorn_scene_next_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<NextData>(app, VornAppSceneIdNext);
    if(event.type == SceneManagerEventTypeBack) {
        // Unlike Back in the progress scene, this gives up the waiting interval.
        vorn_timer_stop(app->vorn_timer);
        vorn_prepare_transition(app, VornTransitionTypeDefault);
        vorn_switch_to_start(app);
        return true;
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    if(event.event == VornCustomEventStartPressed) {
        GuiLock lock(app->gui);
        anim_image_set_range(data->front_anim, 180, 185, false, false);
    } else if(event.event == VornCustomEventStartReleased) {
        // In Idle nothing is left to run, so the release goes back to Start. Otherwise the
        // transition announces the interval to come: Work for a work interval, Rest for a rest.
        if(data->timer_state == VornTimerStateIdle) {
            vorn_prepare_transition(app, VornTransitionTypeDefault);
            vorn_switch_to_start(app);
        } else {
            vorn_prepare_transition(app, data->timer_state == VornTimerStateWork
                                             ? VornTransitionTypeWork
                                             : VornTransitionTypeRest);
            // Returns to the timer scene opened earlier, whose enter handler starts the engine
            // again. Opening a new one would stack up Timer, Progress and Next scenes with every
            // cycle.
            scene_manager_search_and_switch_to_previous_scene(app->scene_manager,
                                                              VornAppSceneIdTimer);
        }
    }
    return true;
}

void vorn_scene_next_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<NextData>(app, VornAppSceneIdNext);
    GuiLock lock(app->gui);
    gui_layer_remove_input_callback(vorn_main_layer(app), vorn_scene_next_input);
    anim_image_free(data->front_anim);
    data->front_anim = nullptr;
}

/* ---------------- Progress ---------------- */

bool vorn_scene_progress_input(const InputEvent* event, void* context) {
    return vorn_scene_start_short_input(event, context);
}

void vorn_scene_progress_done(void* context) {
    VornApp* app = vorn_scene_app(context);
    vorn_prepare_transition(app, VornTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, VornAppSceneIdNext);
}

void vorn_scene_progress_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<ProgressData>(app, VornAppSceneIdProgress);
    // The engine already stands at the next interval, so the state tells what has just ended: Rest
    // or Idle follows work, Work follows a rest.
    const VornTimerState state = vorn_timer_get_state(app->vorn_timer);
    uint32_t delay_ms = 0;
    if(state == VornTimerStateRest || state == VornTimerStateIdle) {
        VornTimerCycles cycles;
        vorn_timer_get_cycles(app->vorn_timer, &cycles);
        {
            GuiLock lock(app->gui);
            gui_layer_add_input_callback(vorn_main_layer(app), vorn_scene_progress_input, app);
            data->front_progress_view = progress_view_alloc(app->frame.front_window);
            progress_view_set_progress(data->front_progress_view, cycles.done_count,
                                       cycles.total_count);
        }
        // The lights show the kind of interval that ended, not the one the engine holds: state
        // Rest gives the work lights here.
        vorn_set_status_lights(app, VornStatusLightsTypeWork);
        delay_ms = 4000;
    } else {
        mivo_check(state == VornTimerStateWork);
        {
            GuiLock lock(app->gui);
            gui_layer_add_input_callback(vorn_main_layer(app), vorn_scene_progress_input, app);
            data->front_rest_image = image_alloc(app->frame.front_window);
            image_set_source(data->front_rest_image,
                             "/ext/apps_assets/vorn/images/rest_done_72x16.bin");
        }
        vorn_set_status_lights(app, VornStatusLightsTypeRest);
        delay_ms = 1500;
    }
    // The progress view stays for 4000 ms and the rest picture for 1500 ms, unless START or Back
    // ends the scene sooner.
    data->run_later = run_later(app->event_loop, vorn_scene_progress_done, app, delay_ms);
    vorn_scene_entered("Progress");
    vorn_start_transition(app);
}

bool vorn_scene_progress_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        // The engine keeps its waiting interval for the next START.
        vorn_prepare_transition(app, VornTransitionTypeDefault);
        vorn_switch_to_start(app);
        return true;
    }
    if(event.type == SceneManagerEventTypeCustom &&
       event.event == VornCustomEventStartShortPressed) {
        vorn_prepare_transition(app, VornTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, VornAppSceneIdNext);
    }
    return event.type == SceneManagerEventTypeCustom;
}

void vorn_scene_progress_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<ProgressData>(app, VornAppSceneIdProgress);
    // A step left pending would open the Next scene after the user has gone back to Start.
    vorn_cancel(&data->run_later);
    vorn_set_status_lights(app, VornStatusLightsTypeOff);
    GuiLock lock(app->gui);
    gui_layer_remove_input_callback(vorn_main_layer(app), vorn_scene_progress_input);
    // Just one of the two was created on entry, so both frees need their null check.
    if(data->front_progress_view)
        progress_view_free(data->front_progress_view);
    if(data->front_rest_image)
        image_free(data->front_rest_image);
    *data = ProgressData{};
}

/* ---------------- Setup ---------------- */

void vorn_scene_setup_chosen(uint32_t index, void* context) {
    mivo_check(index <= 1);
    vorn_menu_chosen(index, context);
}

void vorn_scene_setup_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<SetupData>(app, VornAppSceneIdSetup);
    VornTimerConfig config;
    vorn_timer_get_config(app->vorn_timer, &config);
    const char* mode_name = vorn_timer_get_mode_names()[config.mode];
    GuiLock lock(app->gui);
    data->front_menu = menu_alloc(app->frame.front_window);
    menu_add_item(data->front_menu, "Timer", mode_name,
                  "/ext/apps_assets/vorn/images/timer_8x8.bin", 0, vorn_scene_setup_chosen, app);
    menu_add_item(data->front_menu, "Theme", "", "/ext/apps_assets/vorn/images/theme_8x8.bin", 1,
                  vorn_scene_setup_chosen, app);
    data->back_menu = menu_alloc(app->frame.back_window);
    menu_add_item(data->back_menu, "TIMER", mode_name,
                  "/ext/apps_assets/vorn/images/timer_12x12.bin", 0, nullptr, nullptr);
    menu_add_item(data->back_menu, "THEME", "", "/ext/apps_assets/vorn/images/theme_12x12.bin", 1,
                  nullptr, nullptr);
    // Selects in both menus the item whose submenu was just left.
    menu_set_selected_item_index(data->front_menu, data->menu_idx);
    menu_set_selected_item_index(data->back_menu, data->menu_idx);
    vorn_scene_entered("Setup");
}

bool vorn_scene_setup_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<SetupData>(app, VornAppSceneIdSetup);
    if(event.type == SceneManagerEventTypeBack) {
        data->menu_idx = 0;
        vorn_pop_location(app);
        return false; // back to Start
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    if(event.event == 0) {
        data->menu_idx = 0;
        // Names for the location trail are pushed where a scene is opened and popped by the opened
        // scene on Back, so the pairs must stay balanced.
        vorn_push_location(app, "TIMER");
        scene_manager_next_scene(app->scene_manager, VornAppSceneIdSetupTimer);
    } else if(event.event == 1) {
        data->menu_idx = 1;
        vorn_push_location(app, "THEME");
        scene_manager_next_scene(app->scene_manager, VornAppSceneIdSetupTheme);
    }
    return true;
}

void vorn_scene_setup_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<SetupData>(app, VornAppSceneIdSetup);
    GuiLock lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

/* ---------------- SetupTimer ---------------- */

void vorn_scene_setup_timer_apply_visibility(SetupTimerData* data) {
    // Time, Work, Rest, Cycles, Autostart by mode; Mode and Demo mode always show.
    static constexpr bool kShown[VornTimerModeMax][VarItemListIdMax] = {
        [VornTimerModeInfinite] = {false, false, false, false, false},
        [VornTimerModeSimple] = {true, false, false, false, false},
        [VornTimerModeInterval] = {false, true, true, true, true},
    };
    // The mode picks the table row, hence the check first. Infinite hides all five items, simple
    // shows just Time, and interval shows Work, Rest, Cycles and Autostart but not Time.
    mivo_check(data->timer_config.mode < VornTimerModeMax);
    for(VarItemListContainer& container : data->containers) {
        for(uint32_t id = 0; id < VarItemListIdMax; id++) {
            // Items are hidden rather than removed, so their values survive a change of mode.
            // These are LVGL calls, so the caller must hold the GUI lock.
            lv_obj_t* item = &container.items[id]->obj;
            if(kShown[data->timer_config.mode][id])
                lv_obj_remove_flag(item, LV_OBJ_FLAG_HIDDEN);
            else
                lv_obj_add_flag(item, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

SetupTimerData* vorn_scene_setup_timer_data(void* context) {
    return vorn_scene_data<SetupTimerData>(vorn_scene_app(context), VornAppSceneIdSetupTimer);
}

// Change callbacks of the front list: run under the GUI lock.
void vorn_scene_setup_timer_mode(VarItem* item, void* context) {
    SetupTimerData* data = vorn_scene_setup_timer_data(context);
    // The selector's value is an index into the mode names and is used directly as the enum, so
    // the names must be in enum order.
    data->timer_config.mode = static_cast<VornTimerMode>(var_item_get_value(item));
    vorn_scene_setup_timer_apply_visibility(data);
}
// This and the setters below store one field of the working copy. Nothing reaches the engine or
// the settings until the scene is left.
void vorn_scene_setup_timer_time(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.time_mn = var_item_get_value(item);
}
void vorn_scene_setup_timer_work(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.work_time_mn = var_item_get_value(item);
}
void vorn_scene_setup_timer_rest(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.rest_time_mn = var_item_get_value(item);
}
void vorn_scene_setup_timer_cycles(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.cycle_count = var_item_get_value(item);
}
void vorn_scene_setup_timer_autostart(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.enable_autostart =
        var_item_get_value(item) != 0;
}
void vorn_scene_setup_timer_demo(VarItem* item, void* context) {
    vorn_scene_setup_timer_data(context)->timer_config.enable_demo_mode =
        var_item_get_value(item) != 0;
}

// Builds one list from the working copy. The front list gets callbacks with the application as
// context; the back list gets null for both and so cannot write to the copy. Items with an id are
// stored for the visibility table.
void vorn_scene_setup_timer_fill(VornApp* app, SetupTimerData* data, VarItemListContainer* c,
                                 Widget* parent, bool with_callbacks) {
    const VornTimerConfig& config = data->timer_config;
    void* ctx = with_callbacks ? app : nullptr;
    auto cb = [with_callbacks](VarItemChangeCallback callback) {
        return with_callbacks ? callback : nullptr;
    };
    c->list = var_item_list_alloc(parent);
    VarItem* mode =
        var_item_list_add_selector(c->list, "Mode", "", vorn_timer_get_mode_names(),
                                   VornTimerModeMax, cb(vorn_scene_setup_timer_mode), ctx);
    var_item_set_value(mode, config.mode);
    // The bounds given to the items have to agree with vorn_settings_is_valid, which is checked
    // before the lists are filled.
    c->items[VarItemListIdTime] = var_item_list_add_timebox(c->list, "Time", 5, 1440, 5,
                                                            cb(vorn_scene_setup_timer_time), ctx);
    var_item_set_value(c->items[VarItemListIdTime], static_cast<int32_t>(config.time_mn));
    c->items[VarItemListIdWork] =
        var_item_list_add_timebox(c->list, "Work", 5, 480, 5, cb(vorn_scene_setup_timer_work), ctx);
    var_item_set_value(c->items[VarItemListIdWork], static_cast<int32_t>(config.work_time_mn));
    c->items[VarItemListIdRest] =
        var_item_list_add_timebox(c->list, "Rest", 5, 480, 5, cb(vorn_scene_setup_timer_rest), ctx);
    var_item_set_value(c->items[VarItemListIdRest], static_cast<int32_t>(config.rest_time_mn));
    c->items[VarItemListIdCycles] = var_item_list_add_spinbox(
        c->list, "Cycles", "", 2, 35, 1, cb(vorn_scene_setup_timer_cycles), ctx);
    var_item_set_value(c->items[VarItemListIdCycles], static_cast<int32_t>(config.cycle_count));
    c->items[VarItemListIdAutostart] =
        var_item_list_add_switch(c->list, "Autostart", cb(vorn_scene_setup_timer_autostart), ctx);
    var_item_set_value(c->items[VarItemListIdAutostart], config.enable_autostart ? 1 : 0);
    VarItem* demo =
        var_item_list_add_switch(c->list, "Demo mode", cb(vorn_scene_setup_timer_demo), ctx);
    var_item_set_value(demo, config.enable_demo_mode ? 1 : 0);
}

void vorn_scene_setup_timer_enter(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<SetupTimerData>(app, VornAppSceneIdSetupTimer);
    // Starts from the stored settings rather than asking the engine; the exit handler writes both,
    // which keeps them alike.
    data->timer_config = app->settings.timer_config;
    // Stored values were checked against these lists when they were loaded.
    mivo_check(vorn_settings_is_valid(&data->timer_config));
    GuiLock lock(app->gui);
    vorn_scene_setup_timer_fill(app, data, &data->containers[0], app->frame.front_window, true);
    vorn_scene_setup_timer_fill(app, data, &data->containers[1], app->frame.back_window, false);
    // Needs both lists complete, since it reaches into the items of front and back.
    vorn_scene_setup_timer_apply_visibility(data);
    vorn_scene_entered("SetupTimer");
}

bool vorn_scene_setup_timer_event(SceneManagerEvent event, void* context) {
    VornApp* app = vorn_scene_app(context);
    // There is no cancel: Back leads through the exit handler, which keeps the edits.
    if(event.type == SceneManagerEventTypeBack)
        vorn_pop_location(app);
    return false;
}

void vorn_scene_setup_timer_exit(void* context) {
    VornApp* app = vorn_scene_app(context);
    auto* data = vorn_scene_data<SetupTimerData>(app, VornAppSceneIdSetupTimer);
    // Runs however the scene is left and makes no comparison here, so unchanged values are passed
    // on and saved as well.
    vorn_setup_apply_config(app->vorn_timer, &data->timer_config);
    app->settings.timer_config = data->timer_config;
    vorn_settings_save(&app->settings);
    // Taken after the save, so the GUI thread does not have to wait for it.
    GuiLock lock(app->gui);
    for(VarItemListContainer& container : data->containers) {
        var_item_list_free(container.list);
        container = VarItemListContainer{};
    }
}

// Enter, exit and event handler come in this order, then the size of the data struct that the
// handlers cast to. The id they pass to vorn_scene_data has to belong to the same struct.
const Scene vorn_scene_overview = {vorn_scene_overview_enter, vorn_scene_overview_exit,
                                   vorn_scene_overview_event, sizeof(OverviewData)};
const Scene vorn_scene_timer = {vorn_scene_timer_enter, vorn_scene_timer_exit,
                                vorn_scene_timer_event, sizeof(TimerData)};
const Scene vorn_scene_next = {vorn_scene_next_enter, vorn_scene_next_exit, vorn_scene_next_event,
                               sizeof(NextData)};
const Scene vorn_scene_progress = {vorn_scene_progress_enter, vorn_scene_progress_exit,
                                   vorn_scene_progress_event, sizeof(ProgressData)};
const Scene vorn_scene_setup = {vorn_scene_setup_enter, vorn_scene_setup_exit,
                                vorn_scene_setup_event, sizeof(SetupData)};
const Scene vorn_scene_setup_timer = {vorn_scene_setup_timer_enter, vorn_scene_setup_timer_exit,
                                      vorn_scene_setup_timer_event, sizeof(SetupTimerData)};

} // namespace

extern "C" {

// The ids are the positions, so a new id needs an entry here or its place stays null. Start and
// SetupTheme are the frame's scenes; they look their data up by the current id and need no
// knowledge of this enum.
const Scene* const vorn_scenes[VornAppSceneIdMax] = {
    [VornAppSceneIdStart] = &vorn_frame_scene_start,
    [VornAppSceneIdOverview] = &vorn_scene_overview,
    [VornAppSceneIdTimer] = &vorn_scene_timer,
    [VornAppSceneIdNext] = &vorn_scene_next,
    [VornAppSceneIdProgress] = &vorn_scene_progress,
    [VornAppSceneIdSetup] = &vorn_scene_setup,
    [VornAppSceneIdSetupTimer] = &vorn_scene_setup_timer,
    [VornAppSceneIdSetupTheme] = &vorn_frame_scene_setup_theme,
};

// The 40x14 labels leave room for the time label beside them, while the 70x14 work label is used
// in infinite mode, where the time label is hidden.
const TimerIndicatorAnimSources vorn_indicator_anim_sources = {
    .states =
        {
            [TimerIndicatorStateWork] = "/ext/apps_assets/vorn/animations/vorn_label_40x14.anim",
            [TimerIndicatorStateRest] = "/ext/apps_assets/vorn/animations/rest_label_40x14.anim",
            [TimerIndicatorStateWorkBig] = "/ext/apps_assets/vorn/animations/vorn_label_70x14.anim",
            [TimerIndicatorStateRestBig] = "/ext/apps_assets/vorn/animations/rest_label_70x14.anim",
        },
    .transitions =
        {
            [TimerIndicatorTransitionOffToSimple] =
                "/ext/apps_assets/vorn/animations/vorn_label_transition_70x14.anim",
        },
};

// Work then Rest; trough colours are stored blue, green, red, alpha.
const TimerBarPreset vorn_progress_bar[2] = {
    {"/ext/apps_assets/vorn/animations/progress_bar_vorn_71x1.anim", {0, 0, 74, 255}},
    {"/ext/apps_assets/vorn/animations/progress_bar_rest_71x1.anim", {40, 59, 0, 255}},
};

// Links the engine's events to the scene's event handler: it copies the payload into the timer
// data and names the custom event that makes the scene act on it. On false, custom_event is left
// untouched and there is nothing to pass on.
bool vorn_scene_timer_take_engine_event(VornApp* app, const VornTimerEvent* event,
                                        uint32_t* custom_event) {
    mivo_check(app != nullptr && event != nullptr && custom_event != nullptr);
    auto* data = vorn_scene_data<TimerData>(app, VornAppSceneIdTimer);
    // Events still on their way when the scene was left are turned away here, before they can
    // reach freed widgets.
    if(!data->is_active)
        return false;
    switch(event->type) {
        case VornTimerEventTypeTick:
            data->timer_time = event->time;
            *custom_event = VornCustomEventTimerTick;
            return true;
        case VornTimerEventTypeModeChanged:
            data->timer_mode = event->mode;
            *custom_event = VornCustomEventTimerModeChanged;
            return true;
        case VornTimerEventTypeStateChanged:
            data->timer_state = event->state;
            *custom_event = VornCustomEventTimerStateChanged;
            return true;
        case VornTimerEventTypeIntervalEnded:
            // Read by the handler of the custom event to choose between leaving at once and
            // waiting 1000 ms.
            data->is_force_ended = event->is_force_ended;
            *custom_event = VornCustomEventTimerIntervalEnded;
            return true;
        default:
            return false;
    }
}

} // extern "C"
