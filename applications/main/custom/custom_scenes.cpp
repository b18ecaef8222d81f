// The custom mode's scenes: the keep-out indicator and setup; the start
// menu and the theme placeholder are the frame's.
#include "custom_i.h"

#include "core/check.h"
#include "core/log.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"
#include "gui_modules/menu.h"

#define TAG "Custom"

namespace {

// Filled on enter and cleared on exit; its size reaches the scene manager through
// custom_scene_timer.
struct TimerData {
    FlexLayout* front_flex;
    TimerIndicator* timer_indicator;
};

struct SetupData {
    Menu* front_menu;
    Menu* back_menu;
};

// The scene context is a VornFrame pointer passed as void, so it is turned back into that type
// first and only then cast down to CustomApp. The two steps keep the result right even if the base
// does not sit at the start of the object.
CustomApp* custom_scene_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<CustomApp*>(static_cast<VornFrame*>(context));
}

// The cast is unchecked: Data must be the type whose size the Scene entry for this id declares.
template <class Data> Data* custom_scene_data(CustomApp* app, CustomAppSceneId id) {
    return static_cast<Data*>(scene_manager_get_scene_data(app->scene_manager, id));
}

// The scene is built and takes its keys from here on. Logged before its
// transition starts, so the transition's end always comes after this line.
void custom_scene_entered(const char* name) {
    MIVO_LOG_I(TAG, "Scene %s", name);
}

// Runs on the GUI thread (menu input): the choice becomes a custom event.
void custom_menu_chosen(uint32_t index, void* context) {
    // Here the context was registered as a CustomApp pointer by menu_add_item, so it goes straight
    // back to that type, unlike a scene's context.
    custom_send_custom_event(static_cast<CustomApp*>(context), index);
}

/* Timer */

// The running indicator takes no keys, but holds them back from the layers below.
bool custom_scene_timer_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr && context != nullptr);
    return false;
}

void custom_scene_timer_enter(void* context) {
    CustomApp* app = custom_scene_app(context);
    auto* data = custom_scene_data<TimerData>(app, CustomAppSceneIdTimer);
    {
        // Widgets are touched from the event loop's thread, so the GUI lock is held while they are
        // built. The inner block releases it before the lights, Matter and transition calls.
        GuiLock lock(app->gui);
        gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                     custom_scene_timer_input, app);
        data->front_flex = flex_layout_alloc(app->frame.front_window, LV_FLEX_FLOW_ROW);
        flex_layout_set_spacing(data->front_flex, 2);
        // The row is stretched to the full front window, and the indicator is created inside it.
        Widget* row = flex_layout_get_base(data->front_flex);
        widget_set_size(row, LV_PCT(100), LV_PCT(100));
        data->timer_indicator = timer_indicator_alloc(row);
        timer_indicator_set_anim_sources(data->timer_indicator, &custom_indicator_anim_sources);
        widget_set_visible(timer_card_get_base(app->frame.timer_card), true);
        timer_card_show_header(app->frame.timer_card, true);
        timer_indicator_set_state(data->timer_indicator, TimerIndicatorStateWorkBig);
    }
    custom_set_status_lights(app, CustomStatusLightsTypeWork);
    custom_set_matter(app, true);
    custom_scene_entered("Timer");
    custom_start_transition(app);
}

// Only Back is handled. The closing transition is prepared before the switch, while this scene is
// still on screen, and true tells the scene manager that the step back to Start has already been
// made.
bool custom_scene_timer_event(SceneManagerEvent event, void* context) {
    CustomApp* app = custom_scene_app(context);
    if(event.type != SceneManagerEventTypeBack)
        return false;
    custom_prepare_transition(app, CustomTransitionTypeDefault);
    scene_manager_search_and_switch_to_previous_scene(app->scene_manager, CustomAppSceneIdStart);
    return true;
}

// Undoes the enter step: the lights and Matter go off before the lock is taken, then the key
// callback and the widgets are removed under it.
void custom_scene_timer_exit(void* context) {
    CustomApp* app = custom_scene_app(context);
    auto* data = custom_scene_data<TimerData>(app, CustomAppSceneIdTimer);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    custom_set_matter(app, false);
    GuiLock lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    custom_scene_timer_input);
    timer_card_show_header(app->frame.timer_card, false);
    timer_card_show_time(app->frame.timer_card, false);
    // The data is cleared right after, so no pointer to a freed widget stays behind for a later
    // enter.
    flex_layout_free(data->front_flex);
    *data = TimerData{};
}

/* Setup */

void custom_scene_setup_chosen(uint32_t index, void* context) {
    // The menu has one item, added with index 0, and custom_scene_setup_event tests for that same
    // 0.
    mivo_check(index == 0);
    custom_menu_chosen(index, context);
}

void custom_scene_setup_enter(void* context) {
    CustomApp* app = custom_scene_app(context);
    auto* data = custom_scene_data<SetupData>(app, CustomAppSceneIdSetup);
    GuiLock lock(app->gui);
    data->front_menu = menu_alloc(app->frame.front_window);
    menu_add_item(data->front_menu, "Theme", "", "/ext/apps_assets/custom/images/theme_8x8.bin", 0,
                  custom_scene_setup_chosen, app);
    // The back display's item has no callback, so one choice sends one event, from the front menu.
    data->back_menu = menu_alloc(app->frame.back_window);
    menu_add_item(data->back_menu, "THEME", "", "/ext/apps_assets/custom/images/theme_12x12.bin", 0,
                  nullptr, nullptr);
    custom_scene_entered("Setup");
}

// Back removes the location name here but leaves the scene change to the scene manager by
// returning false. Choosing the theme does the opposite: it adds the name, then enters the next
// scene itself.
bool custom_scene_setup_event(SceneManagerEvent event, void* context) {
    CustomApp* app = custom_scene_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        custom_pop_location(app);
        return false; // the scene manager returns to Start
    }
    if(event.type == SceneManagerEventTypeCustom && event.event == 0) {
        custom_push_location(app, "THEME");
        scene_manager_next_scene(app->scene_manager, CustomAppSceneIdSetupTheme);
    }
    // Each custom event counts as handled, even one other than 0, which changes nothing.
    return event.type == SceneManagerEventTypeCustom;
}

void custom_scene_setup_exit(void* context) {
    CustomApp* app = custom_scene_app(context);
    auto* data = custom_scene_data<SetupData>(app, CustomAppSceneIdSetup);
    GuiLock lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    *data = SetupData{};
}

// The initializers run enter, exit, event, data size: exit comes before the event handler.
const Scene custom_scene_timer = {custom_scene_timer_enter, custom_scene_timer_exit,
                                  custom_scene_timer_event, sizeof(TimerData)};
const Scene custom_scene_setup = {custom_scene_setup_enter, custom_scene_setup_exit,
                                  custom_scene_setup_event, sizeof(SetupData)};

} // namespace

// The scene manager's ids index this table, so each scene must stay at its enum position. Start
// and the theme scene are supplied by the frame.
extern "C" const Scene* const custom_scenes[CustomAppSceneIdMax] = {
    [CustomAppSceneIdStart] = &vorn_frame_scene_start,
    [CustomAppSceneIdTimer] = &custom_scene_timer,
    [CustomAppSceneIdSetup] = &custom_scene_setup,
    [CustomAppSceneIdSetupTheme] = &vorn_frame_scene_setup_theme,
};
