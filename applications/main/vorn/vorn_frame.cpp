/*
 * Sets up and tears down what an application runs in, and supplies the start menu and theme setup
 * scenes. Keys and custom events enter two queues without waiting, and the event loop drains them:
 * a Short Back goes to the scene manager as a back event, a custom value to the configured handler
 * or, without one, to the scenes. Scene handlers get the frame as context and keep their widgets
 * in data held by the scene manager. Where a transition is used, it is prepared before the scene
 * changes and started once the new scene is built.
 */
#include "vorn_frame.h"

#include "vorn_input_queue.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/menu.h"
#include "vorn_widgets/anim_menu.h"

namespace {

// Used for both queues. Puts have a timeout of 0, so a ninth value arriving before the application
// reads is dropped.
constexpr uint32_t kQueueSize = 8;

// GUI thread, under the GUI lock: only a Short Back goes to the queue.
bool vorn_frame_gui_input_callback(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    auto* frame = static_cast<VornFrame*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort)
        return false;
    // The result is ignored: a Back dropped by a full queue still counts as handled here.
    vorn_input_queue_offer(frame->input_queue, event, frame->config->tag);
    return true;
}

void vorn_frame_input_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* frame = static_cast<VornFrame*>(context);
    mivo_check(object == frame->input_queue);
    InputEvent event;
    // Timeout 0 ends the loop once the queue is empty, so the event loop is not held up.
    while(mivo_message_queue_get(frame->input_queue, &event, 0) == MivoStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort)
            scene_manager_handle_back_event(frame->scene_manager);
    }
}

void vorn_frame_event_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* frame = static_cast<VornFrame*>(context);
    mivo_check(object == frame->event_queue);
    uint32_t event;
    while(mivo_message_queue_get(frame->event_queue, &event, 0) == MivoStatusOk) {
        // A configured handler replaces the scenes as receiver, so whatever they should see it has
        // to pass on itself.
        if(frame->config->event_handler != nullptr)
            frame->config->event_handler(frame, event);
        else
            scene_manager_handle_custom_event(frame->scene_manager, event);
    }
}

VornFrame* vorn_frame_of_scene(void* context) {
    mivo_check(context != nullptr);
    return static_cast<VornFrame*>(context);
}

// Looks the data up under the id of the current scene, so the same handlers work whatever id an
// application gives the scene. The cast is unchecked: Data must be the type whose size that Scene
// names.
template <class Data> Data* vorn_frame_scene_data(VornFrame* frame) {
    uint32_t id = scene_manager_get_current_scene_id(frame->scene_manager);
    return static_cast<Data*>(scene_manager_get_scene_data(frame->scene_manager, id));
}

struct StartData {
    FlexLayout* front_layout;
    AnimImage* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
};

// Runs on the GUI thread (menu input): the choice becomes a custom event.
void vorn_frame_menu_chosen(uint32_t index, void* context) {
    vorn_frame_send_custom_event(static_cast<VornFrame*>(context), index);
}

void vorn_frame_start_enter(void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    const VornFrameStartMenu& look = frame->config->start_menu;
    auto* data = vorn_frame_scene_data<StartData>(frame);
    {
        GuiLock lock(frame->gui);
        widget_set_visible(timer_card_get_base(frame->frame.timer_card), false);
        widget_set_visible(nav_bar_get_base(frame->frame.nav_bar), true);
        data->front_layout = flex_layout_alloc(frame->frame.front_window, LV_FLEX_FLOW_ROW);
        Widget* row = flex_layout_get_base(data->front_layout);
        widget_set_size(row, LV_PCT(100), LV_PCT(100));
        data->front_logo = anim_image_alloc(row);
        anim_image_set_source(data->front_logo, look.logo);
        anim_image_set_loop(data->front_logo, false);
        data->front_menu = anim_menu_alloc(row);
        anim_menu_set_source(data->front_menu, look.menu, 120, 10);
        anim_menu_set_callback(data->front_menu, vorn_frame_menu_chosen, frame);
        // The back menu repeats the choices without callbacks; the front menu alone reports them,
        // as index 0 or 1.
        data->back_menu = menu_alloc(frame->frame.back_window);
        menu_add_item(data->back_menu, "START", "", look.start_icon, 0, nullptr, nullptr);
        menu_add_item(data->back_menu, "SETUP", "", look.setup_icon, 1, nullptr, nullptr);
    }
    // Logged before the transition starts, so its end comes after this line.
    MIVO_LOG_I(frame->config->tag, "Scene %s", "Start");
    vorn_frame_start_transition(frame);
}

bool vorn_frame_start_event(SceneManagerEvent event, void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    const VornFrameStartMenu& look = frame->config->start_menu;
    if(event.type == SceneManagerEventTypeBack)
        return true; // the mode switch is the only way out
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    // 0 is START and 1 is SETUP, the indexes the front menu sends. Other custom values are
    // swallowed by the return at the end.
    if(event.event == 0) {
        {
            GuiLock lock(frame->gui);
            widget_set_visible(nav_bar_get_base(frame->frame.nav_bar), false);
            widget_set_visible(timer_card_get_base(frame->frame.timer_card), true);
            // The card takes the nav bar's place with header and time hidden, until a scene that
            // needs them shows them.
            timer_card_show_header(frame->frame.timer_card, false);
            timer_card_show_time(frame->frame.timer_card, false);
        }
        // Has to come before the scene change, while the picture to freeze is still that of the
        // start menu.
        vorn_frame_prepare_transition(frame, look.select_transition);
        scene_manager_next_scene(frame->scene_manager, look.started_scene(frame));
    } else if(event.event == 1) {
        vorn_frame_push_location(frame, "SETUP");
        scene_manager_next_scene(frame->scene_manager, look.setup_scene);
    }
    return true;
}

void vorn_frame_start_exit(void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    auto* data = vorn_frame_scene_data<StartData>(frame);
    GuiLock lock(frame->gui);
    // The logo and front menu were created inside this row and get no free call of their own.
    flex_layout_free(data->front_layout);
    menu_free(data->back_menu);
    *data = StartData{};
}

void vorn_frame_setup_theme_enter(void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    *vorn_frame_scene_data<AppFramePlaceholder>(frame) = app_frame_placeholder_show(&frame->frame);
    MIVO_LOG_I(frame->config->tag, "Scene %s", "SetupTheme");
}

bool vorn_frame_setup_theme_event(SceneManagerEvent event, void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    // Takes off the name pushed when the scene was opened; returning false leaves the step back to
    // the scene manager.
    if(event.type == SceneManagerEventTypeBack)
        vorn_frame_pop_location(frame);
    return false;
}

void vorn_frame_setup_theme_exit(void* context) {
    VornFrame* frame = vorn_frame_of_scene(context);
    app_frame_placeholder_hide(&frame->frame, vorn_frame_scene_data<AppFramePlaceholder>(frame));
}

} // namespace

extern "C" {

// The config is kept by pointer and must outlive the frame. The queues exist before the input
// callback is added, because the GUI thread may call it as soon as the lock is released, and the
// loop subscriptions come last, when the scene manager they feed is there.
void vorn_frame_alloc(VornFrame* frame, const VornFrameConfig* config) {
    mivo_check(frame != nullptr && config != nullptr && config->tag != nullptr);
    frame->config = config;
    frame->event_loop = mivo_event_loop_alloc();
    frame->input_queue = mivo_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    frame->event_queue = mivo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    frame->scene_manager = scene_manager_alloc(config->scenes, config->scene_count, frame);
    frame->status_lights = mivo::record_open(records::status_lights);
    frame->audio = mivo::record_open(records::audio);
    frame->gui = mivo::record_open(records::gui);
    frame->matter = mivo::record_open(records::matter);

    gui_lock(frame->gui);
    gui_layer_add_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain),
                                 vorn_frame_gui_input_callback, frame);
    app_frame_build(&frame->frame, frame->gui, config->header_image);
    gui_unlock(frame->gui);

    mivo_event_loop_subscribe_message_queue(frame->event_loop, frame->input_queue,
                                            MivoEventLoopEventIn, vorn_frame_input_queue_callback,
                                            frame);
    mivo_event_loop_subscribe_message_queue(frame->event_loop, frame->event_queue,
                                            MivoEventLoopEventIn, vorn_frame_event_queue_callback,
                                            frame);
}

// Tears down in order of dependence. Leaving the current scene runs its exit handler, which still
// needs the GUI and the screen frame, so the scene manager goes before both.
void vorn_frame_free(VornFrame* frame) {
    mivo_check(frame != nullptr);
    if(frame->scene_manager != nullptr)
        scene_manager_free(frame->scene_manager);
    frame->scene_manager = nullptr;

    gui_lock(frame->gui);
    // After this the GUI thread can no longer put keys into the input queue, which is freed below.
    gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain),
                                    vorn_frame_gui_input_callback);
    app_frame_destroy(&frame->frame);
    gui_unlock(frame->gui);

    mivo_record_close(RECORD_MATTER);
    mivo_record_close(RECORD_STATUS_LIGHTS);
    mivo_record_close(RECORD_AUDIO);
    mivo_record_close(RECORD_GUI);
    // Both queues leave the loop before they are freed, so it does not hold on to dead ones.
    mivo_event_loop_unsubscribe(frame->event_loop, frame->input_queue);
    mivo_event_loop_unsubscribe(frame->event_loop, frame->event_queue);
    mivo_message_queue_free(frame->input_queue);
    mivo_message_queue_free(frame->event_queue);
    mivo_event_loop_free(frame->event_loop);
}

void vorn_frame_send_custom_event(VornFrame* frame, uint32_t event) {
    mivo_check(frame != nullptr);
    if(mivo_message_queue_put(frame->event_queue, &event, 0) != MivoStatusOk)
        MIVO_LOG_W(frame->config->tag, "Event queue full, event %lu dropped",
                   static_cast<unsigned long>(event));
}

void vorn_frame_prepare_transition(VornFrame* frame, uint32_t type) {
    mivo_check(frame != nullptr && type < frame->config->transition_count);
    app_frame_prepare_transition(&frame->frame, &frame->config->transitions[type]);
}

void vorn_frame_start_transition(VornFrame* frame) {
    mivo_check(frame != nullptr);
    app_frame_start_transition(&frame->frame);
}

void vorn_frame_set_status_lights(VornFrame* frame, StatusLightsPreset preset, Color color) {
    mivo_check(frame != nullptr);
    status_lights_run_preset(frame->status_lights, preset, color);
}

void vorn_frame_set_matter(VornFrame* frame, bool on) {
    mivo_check(frame != nullptr);
    matter_set_switch_state(frame->matter, on);
}

void vorn_frame_push_location(VornFrame* frame, const char* name) {
    mivo_check(frame != nullptr);
    app_frame_push_location(&frame->frame, name);
}

void vorn_frame_pop_location(VornFrame* frame) {
    mivo_check(frame != nullptr);
    app_frame_pop_location(&frame->frame);
}

// The last field is the size of the struct the handlers cast their scene data to, so the two have
// to change together.
const Scene vorn_frame_scene_start = {vorn_frame_start_enter, vorn_frame_start_exit,
                                      vorn_frame_start_event, sizeof(StartData)};
const Scene vorn_frame_scene_setup_theme = {
    vorn_frame_setup_theme_enter, vorn_frame_setup_theme_exit, vorn_frame_setup_theme_event,
    sizeof(AppFramePlaceholder)};

} // extern "C"
