/*
 * Shows a title scene and, on its OK event, a list of applications on the front and back windows.
 * Choosing an item stores its index and offers an event; the list scene's handler then has the
 * desktop replace this application with the chosen one. The index lives in the application and not
 * in the scene data, so the list opens on the last choice when it is entered again.
 */
#include "apps_menu.h"

#include <atomic>

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui_modules/menu.h"
#include "settings_frame/settings_frame.h"
#include "settings_frame/settings_title.h"

#define TAG "AppsMenu"

namespace {

// The ids share one number space because a custom event reaches whichever scene is current. The
// first two are handed to the title and frame configurations, the third is offered by the menu
// callback.
enum : uint32_t {
    AppsMenuCustomEventLaunchMain = 0,
    AppsMenuCustomEventAboutToExit = 1,
    SceneCustomEventMenuItemClicked = 2,
};

enum : uint32_t {
    // These ids are positions in apps_menu_scenes, so the order here and in that array must stay
    // the same.
    AppsMenuSceneIdStart = 0,
    AppsMenuSceneIdMain = 1,
    AppsMenuSceneIdsCount = 2,
};

// Used both as the item's index in the two menus and as the value the launch handler expects.
constexpr uint32_t kMenuIndexClock = 0;
// One slot each: keys that come faster than the menu takes them are dropped.
constexpr uint32_t kQueueDepth = 1;

struct AppsMenuSceneMain {
    Menu* front_menu;
    Menu* back_menu;
};

struct AppsMenu {
    SettingsFrame frame;
    // Written in the GUI callback and read by the scene code, hence atomic.
    std::atomic<uint8_t> menu_idx;
};

const SettingsTitleConfig apps_menu_title_config = {
    .title = "APPS",
    .front_icon = "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim",
    .back_icon = "/ext/apps_assets/apps_menu/images/apps_menu_back_18x18.bin",
    .ok_event = AppsMenuCustomEventLaunchMain,
};

AppsMenu* apps_menu_checked(void* context) {
    mivo_check(context != nullptr);
    return static_cast<AppsMenu*>(context);
}

// Data must be the type whose size the scene with this id declares: the cast is unchecked, and
// only a null pointer halts.
template <class Data> Data* apps_menu_scene(AppsMenu* app, uint32_t id) {
    auto* data = static_cast<Data*>(scene_manager_get_scene_data(app->frame.scene_manager, id));
    mivo_check(data != nullptr);
    return data;
}

/* Start */

void apps_menu_scene_start_enter(void* context) {
    AppsMenu* app = apps_menu_checked(context);
    settings_title_enter(apps_menu_scene<SettingsTitle>(app, AppsMenuSceneIdStart),
                         &apps_menu_title_config, &app->frame);
}

bool apps_menu_scene_start_event(SceneManagerEvent event, void* context) {
    AppsMenu* app = apps_menu_checked(context);
    // The menus are left only through the mode switch.
    if(event.type == SceneManagerEventTypeBack)
        return true;
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    if(event.event == AppsMenuCustomEventLaunchMain) {
        scene_manager_next_scene(app->frame.scene_manager, AppsMenuSceneIdMain);
        return true;
    }
    // The frame configuration names this event as its about-to-exit event; the start scene answers
    // it by playing the title's exit.
    if(event.event == AppsMenuCustomEventAboutToExit) {
        settings_title_play_exit(apps_menu_scene<SettingsTitle>(app, AppsMenuSceneIdStart));
        return true;
    }
    return false;
}

void apps_menu_scene_start_exit(void* context) {
    AppsMenu* app = apps_menu_checked(context);
    settings_title_exit(apps_menu_scene<SettingsTitle>(app, AppsMenuSceneIdStart));
}

/* Main */

// GUI thread, under the GUI lock.
void apps_menu_item_chosen(uint32_t index, void* context) {
    AppsMenu* app = apps_menu_checked(context);
    // Stored before the event is offered, so the handler can't read an older choice.
    app->menu_idx.store(static_cast<uint8_t>(index), std::memory_order_release);
    settings_frame_offer_event(&app->frame, SceneCustomEventMenuItemClicked);
}

void apps_menu_scene_main_enter(void* context) {
    AppsMenu* app = apps_menu_checked(context);
    auto* data = apps_menu_scene<AppsMenuSceneMain>(app, AppsMenuSceneIdMain);
    uint8_t selected = app->menu_idx.load(std::memory_order_acquire);
    GuiLock lock(app->frame.gui);
    data->front_menu = menu_alloc(app->frame.front_scene_window);
    menu_add_item(data->front_menu, "Clock", "",
                  "/ext/apps_assets/apps_menu/images/clock_front_8x8.bin", kMenuIndexClock,
                  apps_menu_item_chosen, app);
    data->back_menu = menu_alloc(app->frame.back_scene_window);
    // The back menu gets no callback: a choice is reported by the front menu alone, and the back
    // one shows the same list.
    menu_add_item(data->back_menu, "CLOCK", "",
                  "/ext/apps_assets/apps_menu/images/clock_back_12x12.bin", kMenuIndexClock,
                  nullptr, nullptr);
    // Both menus start on the same item, so the two windows agree.
    menu_set_selected_item_index(data->front_menu, selected);
    menu_set_selected_item_index(data->back_menu, selected);
    settings_frame_show_nav_bar(&app->frame, true);
    MIVO_LOG_I(TAG, "List shown");
}

bool apps_menu_scene_main_event(SceneManagerEvent event, void* context) {
    AppsMenu* app = apps_menu_checked(context);
    if(event.type != SceneManagerEventTypeCustom || event.event != SceneCustomEventMenuItemClicked)
        return false;
    uint8_t index = app->menu_idx.load(std::memory_order_acquire);
    // An index other than the clock's halts, so a new menu item needs its own launch case here
    // before it can be chosen.
    mivo_check(index == kMenuIndexClock);
    desktop_replace_current_app(app->frame.desktop, "clock", nullptr);
    return false;
}

void apps_menu_scene_main_exit(void* context) {
    AppsMenu* app = apps_menu_checked(context);
    auto* data = apps_menu_scene<AppsMenuSceneMain>(app, AppsMenuSceneIdMain);
    // The lock keeps the GUI thread out of the menus while they are freed; the data is then zeroed
    // so that no pointer to a freed menu remains.
    GuiLock lock(app->frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    *data = {};
}

const Scene apps_menu_scene_start = {apps_menu_scene_start_enter, apps_menu_scene_start_exit,
                                     apps_menu_scene_start_event, sizeof(SettingsTitle)};
const Scene apps_menu_scene_main = {apps_menu_scene_main_enter, apps_menu_scene_main_exit,
                                    apps_menu_scene_main_event, sizeof(AppsMenuSceneMain)};
// Each scene's declared size must match the type that apps_menu_scene is asked for with that id.
const Scene* const apps_menu_scenes[AppsMenuSceneIdsCount] = {&apps_menu_scene_start,
                                                              &apps_menu_scene_main};

const SettingsFrameConfig apps_menu_frame_config = {
    .tag = TAG,
    .appid = nullptr,
    .input_queue_depth = kQueueDepth,
    .event_queue_depth = kQueueDepth,
    .scenes = apps_menu_scenes,
    .scene_count = AppsMenuSceneIdsCount,
    .nav_image = "/ext/apps_assets/apps_menu/images/apps_menu_back_7x7.bin",
    .nav_text = "APPS",
    .nav_location = nullptr,
    .nav_height = 20,
    .nav_padding = 6,
    .back_spacing = 2,
    .about_to_exit_event = AppsMenuCustomEventAboutToExit,
    .event_handler = nullptr,
};

} // namespace

extern "C" {

int32_t apps_menu_app(void* argument) {
    (void)argument;
    // Zeroed memory makes menu_idx 0, which is kMenuIndexClock, so the first visit to the list
    // selects the clock.
    auto* app = static_cast<AppsMenu*>(memmgr_calloc(1, sizeof(AppsMenu)));
    mivo_check(app != nullptr);
    // The frame must be set up first, as the next line uses its scene manager. The start scene is
    // entered before the frame runs, and the frame is freed before the memory that holds it.
    settings_frame_alloc(&app->frame, &apps_menu_frame_config, app);
    scene_manager_next_scene(app->frame.scene_manager, AppsMenuSceneIdStart);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    memmgr_free(app);
    return 0;
}

} // extern "C"
