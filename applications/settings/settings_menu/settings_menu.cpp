/*
 * Shows a title scene, then a list of settings applications in a front and a back menu, and
 * replaces itself with the application chosen. Rows come from one table, while a second table
 * supplies the functions that fill in their titles and icons. Choosing a row sends a custom event,
 * and the Main scene's handler then reads the selected index and calls the desktop. An application
 * id given at start is kept until Main is first entered, where it picks the initial row.
 */
#include "settings_menu.h"

#include <cstring>

#include "applications.h"
#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "gui_modules/menu.h"
#include "settings_frame/settings_frame.h"
#include "settings_frame/settings_title.h"

#define TAG "SettingsMenu"

extern "C" {
extern const SettingsAppDescribeRow NORVANE_SETTINGS_DESCRIBE[];
extern const size_t NORVANE_SETTINGS_DESCRIBE_COUNT;
}

namespace {

// Numbers need to differ only within one scene: both click events are 1, which the Start handler
// takes as OK and the Main handler as a chosen row.
enum : uint32_t {
    SettingsCustomEventAboutToExit = 0,
    SceneCustomEventStartOrOkClicked = 1,
    SceneCustomEventMenuItemClicked = 1,
};

enum : uint32_t {
    SettingsSceneIdStart = 0,
    SettingsSceneIdMain = 1,
    SettingsSceneIdsCount = 2,
};

// Both menus hold the same rows in the same order; the pointers are valid only between the scene's
// enter and exit.
struct SettingsSceneMain {
    Menu* front_menu;
    Menu* back_menu;
};

// launching_subapp is an owned copy of the requested id, null when there is none or once Main has
// used it. The frame is held by value, so it must be freed before the app.
struct SettingsApp {
    char* launching_subapp;
    SettingsFrame frame;
};

const SettingsTitleConfig settings_title_config = {
    .title = "SETTINGS",
    .front_icon = "/ext/apps_assets/settings/animations/settings_front_13x13.anim",
    .back_icon = "/ext/apps_assets/settings/images/settings_back_18x18.bin",
    .ok_event = SceneCustomEventStartOrOkClicked,
};

SettingsApp* settings_menu_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<SettingsApp*>(context);
}

// The cast is not checked against the id: Data must be the type whose size that scene declares,
// such as SettingsSceneMain for SettingsSceneIdMain.
template <class Data> Data* settings_menu_scene(SettingsApp* app, uint32_t id) {
    auto* data = static_cast<Data*>(scene_manager_get_scene_data(app->frame.scene_manager, id));
    mivo_check(data != nullptr);
    return data;
}

/* Start */

void settings_scene_start_enter(void* context) {
    SettingsApp* app = settings_menu_app(context);
    settings_title_enter(settings_menu_scene<SettingsTitle>(app, SettingsSceneIdStart),
                         &settings_title_config, &app->frame);
}

bool settings_scene_start_event(SceneManagerEvent event, void* context) {
    SettingsApp* app = settings_menu_app(context);
    // The menus are left only through the mode switch.
    if(event.type == SceneManagerEventTypeBack)
        return true;
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    if(event.event == SceneCustomEventStartOrOkClicked) {
        scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
        return true;
    }
    if(event.event == SettingsCustomEventAboutToExit) {
        settings_title_play_exit(settings_menu_scene<SettingsTitle>(app, SettingsSceneIdStart));
        return true;
    }
    return false;
}

void settings_scene_start_exit(void* context) {
    SettingsApp* app = settings_menu_app(context);
    settings_title_exit(settings_menu_scene<SettingsTitle>(app, SettingsSceneIdStart));
}

/* Main */

// GUI thread, under the GUI lock.
void settings_menu_item_chosen(uint32_t index, void* context) {
    (void)index;
    // Only the event number is passed on; the handler asks the front menu for the row.
    settings_frame_offer_event(&settings_menu_app(context)->frame, SceneCustomEventMenuItemClicked);
}

void settings_scene_main_enter(void* context) {
    SettingsApp* app = settings_menu_app(context);
    auto* data = settings_menu_scene<SettingsSceneMain>(app, SettingsSceneIdMain);
    SettingsAppDescriptor* descriptor = settings_app_descriptor_alloc();
    uint32_t selected = 0;
    // Held until the function returns, so other holders of the GUI lock do not see half-filled
    // menus.
    GuiLock lock(app->frame.gui);
    data->front_menu = menu_alloc(app->frame.front_scene_window);
    data->back_menu = menu_alloc(app->frame.back_scene_window);
    for(size_t i = 0; i < NORVANE_SETTINGS_APPS_COUNT; ++i) {
        const NorvaneInternalApplication& row = NORVANE_SETTINGS_APPS[i];
        SettingsAppDescribe describe = settings_menu_find_describe(
            NORVANE_SETTINGS_DESCRIBE, NORVANE_SETTINGS_DESCRIBE_COUNT, row.appid);
        // One descriptor serves all rows, so it is reset first; otherwise a field that a describe
        // function leaves unset could keep the previous row's text.
        settings_app_descriptor_reset(descriptor);
        if(describe != nullptr) {
            describe(descriptor);
        } else {
            // A row without a describe function still shows and starts.
            mivo_string_set_str(descriptor->front_title, row.name);
            mivo_string_set_str(descriptor->back_title, row.name);
        }
        const char* front_icon = mivo_string_get_cstr(descriptor->front_icon);
        const char* back_icon = mivo_string_get_cstr(descriptor->back_icon);
        // No table row is skipped, so menu index i is also the index into NORVANE_SETTINGS_APPS,
        // which the Main event handler relies on.
        menu_add_item(data->front_menu, mivo_string_get_cstr(descriptor->front_title),
                      mivo_string_get_cstr(descriptor->menu_extra), front_icon,
                      static_cast<uint32_t>(i), settings_menu_item_chosen, app);
        // The back menu gets no callback, so choices come from the front menu only.
        menu_add_item(data->back_menu, mivo_string_get_cstr(descriptor->back_title),
                      mivo_string_get_cstr(descriptor->menu_extra), back_icon,
                      static_cast<uint32_t>(i), nullptr, nullptr);
        MIVO_LOG_I(TAG, "Row %u: %s", static_cast<unsigned>(i),
                   mivo_string_get_cstr(descriptor->front_title));
        // An id that matches no row leaves row 0 selected.
        if(app->launching_subapp != nullptr && std::strcmp(app->launching_subapp, row.appid) == 0)
            selected = static_cast<uint32_t>(i);
    }
    MIVO_LOG_I(TAG, "Row %u selected", static_cast<unsigned>(selected));
    settings_app_descriptor_free(descriptor);
    if(NORVANE_SETTINGS_APPS_COUNT > 0) {
        menu_set_selected_item_index(data->front_menu, selected);
        menu_set_selected_item_index(data->back_menu, selected);
    }
    settings_frame_show_nav_bar(&app->frame, true);
    // The id is used once: entering Main again starts at row 0.
    memmgr_free(app->launching_subapp);
    app->launching_subapp = nullptr;
}

bool settings_scene_main_event(SceneManagerEvent event, void* context) {
    SettingsApp* app = settings_menu_app(context);
    if(event.type != SceneManagerEventTypeCustom || event.event != SceneCustomEventMenuItemClicked)
        return false;
    auto* data = settings_menu_scene<SettingsSceneMain>(app, SettingsSceneIdMain);
    uint32_t index;
    {
        GuiLock lock(app->frame.gui);
        index = menu_get_selected_item_index(data->front_menu);
    }
    // Guards the table access, for example when the table is empty and no index is valid.
    if(index < NORVANE_SETTINGS_APPS_COUNT)
        desktop_replace_current_app(app->frame.desktop, NORVANE_SETTINGS_APPS[index].name, nullptr);
    return true;
}

void settings_scene_main_exit(void* context) {
    SettingsApp* app = settings_menu_app(context);
    auto* data = settings_menu_scene<SettingsSceneMain>(app, SettingsSceneIdMain);
    GuiLock lock(app->frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    *data = {};
}

const Scene settings_scene_start = {settings_scene_start_enter, settings_scene_start_exit,
                                    settings_scene_start_event, sizeof(SettingsTitle)};
const Scene settings_scene_main = {settings_scene_main_enter, settings_scene_main_exit,
                                   settings_scene_main_event, sizeof(SettingsSceneMain)};
// Order must follow the SettingsSceneId values, which serve as indexes here.
const Scene* const settings_menu_scenes[SettingsSceneIdsCount] = {&settings_scene_start,
                                                                  &settings_scene_main};

// The menu itself: no row to return to and no location under the header.
constexpr SettingsFrameConfig settings_menu_frame_config =
    settings_frame_page_config(TAG, nullptr, settings_menu_scenes, SettingsSceneIdsCount, nullptr,
                               SettingsCustomEventAboutToExit);

} // namespace

extern "C" {

// Linear search in which the first match wins; rows with a null appid are skipped. A matched row's
// describe is returned as it is, so it may be null too, and settings_scene_main_enter then falls
// back to the application's name.
SettingsAppDescribe settings_menu_find_describe(const SettingsAppDescribeRow* rows, size_t count,
                                                const char* appid) {
    if(rows == nullptr || appid == nullptr)
        return nullptr;
    for(size_t i = 0; i < count; ++i)
        if(rows[i].appid != nullptr && std::strcmp(rows[i].appid, appid) == 0)
            return rows[i].describe;
    return nullptr;
}

int32_t settings_app(void* argument) {
    auto* app = static_cast<SettingsApp*>(memmgr_calloc(1, sizeof(SettingsApp)));
    mivo_check(app != nullptr);
    const char* subapp = static_cast<const char*>(argument);
    if(subapp != nullptr && subapp[0] != '\0')
        app->launching_subapp = memmgr_strdup(subapp);
    settings_frame_alloc(&app->frame, &settings_menu_frame_config, app);
    scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdStart);
    // Start is entered first even when Main follows at once, so the title lies beneath the list.
    // launching_subapp must already be set, because entering Main reads it.
    if(app->launching_subapp != nullptr)
        scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    memmgr_free(app->launching_subapp);
    memmgr_free(app);
    return 0;
}

} // extern "C"
