/*
 * Shows a Mode selector and a Level spinbox on both displays and applies each change to the
 * brightness model. Only the front list reports changes: its callbacks run on the GUI thread,
 * store the new value in an atomic of the scene data and offer an event to the settings frame. The
 * scene's event handler then reads the atomics and makes the slower calls to the model. The scene
 * pointer in the application is valid only between scene enter and exit, and the callbacks halt
 * without it. The generic settings page drives the rest through one configuration table.
 */
#include "brightness_settings.h"

#include <atomic>

#include "brightness_model.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "gui_modules/var_item_list.h"
#include "settings_frame/settings_page.h"
#include "status_lights/status_lights.h"

#define TAG "BrightnessSettings"

namespace {

enum : uint32_t {
    SceneEventModeChanged = 1,
    SceneEventBrightnessChanged = 2,
};

// In automatic mode the devices hold no level to show, so this one stands in. It is also what gets
// applied if the page is opened in Auto and the user switches to Manual: the handler then sets
// level 50.
constexpr uint8_t kAutoLevelShown = 50;
// Indexed by BrightnessMode; the selector's position is cast straight to that enum, so the order
// must match.
const char* const kModeNames[BrightnessModesCount] = {"Manual", "Auto"};

struct VarItemListContainer {
    VarItemList* list;
    VarItem* level;
};

// The containers are filled and cleared under the GUI lock. The two atomics carry the user's
// choice from the GUI thread to the scene's event handler without needing that lock.
struct SettingsSceneBrightness {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    std::atomic<uint8_t> mode;
    std::atomic<uint8_t> brightness;
};

struct BrightnessSettings {
    SettingsFrame frame;
    StatusLights* status_lights;
    BrightnessModel* model;
    // Set while the scene is entered, for the callbacks on the GUI thread.
    SettingsSceneBrightness* scene;
};

constexpr auto brightness_app = settings_page_app<BrightnessSettings>;

SettingsSceneBrightness* brightness_scene(BrightnessSettings* app) {
    return settings_page_scene<SettingsSceneBrightness>(&app->frame);
}

// Hides or shows the Level row on both displays, since a level has no effect in automatic mode. It
// touches widgets, so the caller must hold the GUI lock.
void brightness_show_level(SettingsSceneBrightness* data, bool show) {
    for(VarItem* item : {data->front_container.level, data->back_container.level}) {
        if(show)
            lv_obj_remove_flag(&item->obj, LV_OBJ_FLAG_HIDDEN);
        else
            lv_obj_add_flag(&item->obj, LV_OBJ_FLAG_HIDDEN);
    }
}

// GUI thread, under the GUI lock.
void brightness_mode_changed(VarItem* item, void* context) {
    BrightnessSettings* app = brightness_app(context);
    SettingsSceneBrightness* data = app->scene;
    mivo_check(data != nullptr);
    auto mode = static_cast<uint8_t>(var_item_get_value(item));
    // The value is stored before the event is offered, so the handler that the event wakes finds
    // the new mode.
    data->mode.store(mode, std::memory_order_release);
    brightness_show_level(data, mode == BrightnessModeManual);
    settings_frame_offer_event(&app->frame, SceneEventModeChanged);
}

// GUI thread, under the GUI lock.
void brightness_level_changed(VarItem* item, void* context) {
    BrightnessSettings* app = brightness_app(context);
    mivo_check(app->scene != nullptr);
    app->scene->brightness.store(static_cast<uint8_t>(var_item_get_value(item)),
                                 std::memory_order_release);
    settings_frame_offer_event(&app->frame, SceneEventBrightnessChanged);
}

// Builds the same two rows for either display. Without callbacks the list is display only, which
// keeps one user action from being reported twice. Must be called with the GUI lock held.
void brightness_fill_list(BrightnessSettings* app, VarItemListContainer* container, Widget* parent,
                          bool with_callbacks, uint8_t mode, uint8_t level) {
    container->list = var_item_list_alloc(parent);
    widget_set_size(var_item_list_get_base(container->list), LV_PCT(100), LV_PCT(100));
    VarItem* mode_item = var_item_list_add_selector(
        container->list, "Mode", nullptr, kModeNames, BrightnessModesCount,
        with_callbacks ? brightness_mode_changed : nullptr, with_callbacks ? app : nullptr);
    var_item_set_value(mode_item, mode);
    container->level = var_item_list_add_spinbox(
        container->list, "Level", "%", 0, 100, 5,
        with_callbacks ? brightness_level_changed : nullptr, with_callbacks ? app : nullptr);
    var_item_set_value(container->level, level);
}

void brightness_scene_main_enter(void* context) {
    BrightnessSettings* app = brightness_app(context);
    SettingsSceneBrightness* data = brightness_scene(app);
    BrightnessMode mode = brightness_model_get_mode(app->model);
    uint8_t level = mode == BrightnessModeAuto ? kAutoLevelShown : brightness_model_get(app->model);
    data->mode.store(mode, std::memory_order_release);
    data->brightness.store(level, std::memory_order_release);
    // Set before the lists exist, because their callbacks halt when the scene pointer is null.
    app->scene = data;
    {
        GuiLock lock(app->frame.gui);
        brightness_fill_list(app, &data->front_container, app->frame.front_scene_window, true, mode,
                             level);
        brightness_fill_list(app, &data->back_container, app->frame.back_scene_window, false, mode,
                             level);
        brightness_show_level(data, mode == BrightnessModeManual);
    }
    // Solid white gives the user something to judge the status lights' brightness by; scene exit
    // turns them off.
    status_lights_run_preset(app->status_lights, StatusLightsPresetStaticColor,
                             Color{0xFF, 0xFF, 0xFF, 0xFF});
}

bool brightness_scene_main_event(SceneManagerEvent event, void* context) {
    BrightnessSettings* app = brightness_app(context);
    SettingsSceneBrightness* data = brightness_scene(app);
    if(!settings_page_take_event(&app->frame, event))
        return false;
    switch(event.event) {
        case SceneEventModeChanged:
            // Events carry no value, so the handler applies the newest one: after quick steps to
            // 40, 45 and 50, all three events may set 50. Going back to Manual restores the last
            // level chosen on this page.
            if(data->mode.load(std::memory_order_acquire) == BrightnessModeAuto)
                brightness_model_set_auto_mode(app->model);
            else
                brightness_model_set(app->model, data->brightness.load(std::memory_order_acquire));
            return true;
        case SceneEventBrightnessChanged:
            brightness_model_set(app->model, data->brightness.load(std::memory_order_acquire));
            MIVO_LOG_I(TAG, "Level %u", static_cast<unsigned>(data->brightness.load()));
            return true;
        default:
            return false;
    }
}

void brightness_scene_main_exit(void* context) {
    BrightnessSettings* app = brightness_app(context);
    SettingsSceneBrightness* data = brightness_scene(app);
    {
        // Freeing the lists and clearing the scene pointer under one lock means that no callback
        // on the GUI thread can run between the two.
        GuiLock lock(app->frame.gui);
        var_item_list_free(data->front_container.list);
        var_item_list_free(data->back_container.list);
        data->front_container = {};
        data->back_container = {};
        app->scene = nullptr;
    }
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, Color{0, 0, 0, 0});
}

const Scene brightness_scene_main = {brightness_scene_main_enter, brightness_scene_main_exit,
                                     brightness_scene_main_event, sizeof(SettingsSceneBrightness)};
const Scene* const brightness_settings_scenes[] = {&brightness_scene_main};

// This handle is separate from the one the model opens for the same record; brightness_close gives
// back only this one.
void brightness_open(BrightnessSettings* app) {
    app->status_lights = mivo::record_open(records::status_lights);
}

void brightness_close(BrightnessSettings* app) {
    (void)app;
    mivo_record_close(RECORD_STATUS_LIGHTS);
}

const SettingsPageConfig<BrightnessSettings, BrightnessModel> kBrightnessPage = {
    .frame = settings_frame_page_config(TAG, "brightness_settings", brightness_settings_scenes, 1,
                                        "BRIGHTNESS"),
    .look = {"Brightness", "BRIGHTNESS",
             "/ext/apps_assets/brightness_settings/images/sun_front_7x7.bin",
             "/ext/apps_assets/brightness_settings/images/sun_back_12x12.bin"},
    .model_alloc = brightness_model_alloc,
    .model_free = brightness_model_free,
    .model_format = brightness_model_format,
    .open = brightness_open,
    .close = brightness_close,
};

} // namespace

extern "C" {

void brightness_settings_describe(SettingsAppDescriptor* descriptor) {
    settings_page_describe(kBrightnessPage, descriptor);
}

int32_t brightness_settings_entry(void* argument) {
    (void)argument;
    return settings_page_run(kBrightnessPage);
}

} // extern "C"
