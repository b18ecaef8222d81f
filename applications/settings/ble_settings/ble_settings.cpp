/*
 * Shows a menu on the front display that starts or stops Bluetooth or forgets its pairing, with a
 * copy of the menu on the back display. A choice is made on the GUI thread, which only posts an
 * event; the scene's event handler then opens the Bluetooth record and makes the call. The
 * settings frame supplies the windows, the queues and the scene manager, and its context is the
 * BleSettings that every callback gets back. Widgets are created and freed under the GUI lock.
 */
#include "ble_settings.h"

#include "ble/ble.h"
#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui_modules/submenu.h"
#include "settings_frame/settings_frame.h"
#include "status_lights/status_lights.h"

#define TAG "BleSettings"

namespace {

// Each menu item uses its event number as its index, so a choice needs no translation. The three
// scene events must stay consecutive, because the handler checks them as a range.
enum : uint32_t {
    AppEventAboutToExit = 0,
    SceneEventBleEnable = 1,
    SceneEventBleDisable = 2,
    SceneEventRemovePairing = 3,
};

constexpr uint32_t kSceneIdMain = 0;
// Four slots: the menu posts one event per choice and each is handled at once.
constexpr uint32_t kQueueDepth = 4;

// The scene manager provides this memory, sized by the last field of ble_settings_scene_main. The
// pointers are valid from scene enter to scene exit.
struct SettingsSceneBle {
    Submenu* front_menu;
    Submenu* back_menu;
};

struct BleSettings {
    SettingsFrame frame;
    StatusLights* status_lights;
};

BleSettings* ble_settings_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<BleSettings*>(context);
}

SettingsSceneBle* ble_settings_scene(BleSettings* app) {
    auto* data = static_cast<SettingsSceneBle*>(
        scene_manager_get_scene_data(app->frame.scene_manager, kSceneIdMain));
    mivo_check(data != nullptr);
    return data;
}

// GUI thread, under the GUI lock.
void ble_settings_item_chosen(uint32_t index, void* context) {
    // The Bluetooth call is left to the event handler, so the GUI lock is not held while it runs.
    settings_frame_offer_event(&ble_settings_app(context)->frame, index);
}

// A null app builds a menu for display only: its items have no callback. The caller must hold the
// GUI lock.
Submenu* ble_settings_build_menu(Widget* parent, BleSettings* app) {
    Submenu* menu = submenu_alloc(parent);
    widget_set_size(submenu_get_base(menu), LV_PCT(100), LV_PCT(100));
    SubmenuItemCallback callback = app != nullptr ? ble_settings_item_chosen : nullptr;
    submenu_add_item(menu, "Enable", SceneEventBleEnable, callback, app);
    submenu_add_item(menu, "Disable", SceneEventBleDisable, callback, app);
    submenu_add_item(menu, "Forget pairing", SceneEventRemovePairing, callback, app);
    return menu;
}

void ble_settings_scene_main_enter(void* context) {
    BleSettings* app = ble_settings_app(context);
    SettingsSceneBle* data = ble_settings_scene(app);
    // One lock covers both menus, so the GUI does not draw one without the other.
    GuiLock lock(app->frame.gui);
    data->front_menu = ble_settings_build_menu(app->frame.front_scene_window, app);
    data->back_menu = ble_settings_build_menu(app->frame.back_scene_window, nullptr);
}

// Back is passed to the frame and returns false. For a menu choice, the result tells whether the
// Bluetooth service accepted the request.
bool ble_settings_scene_main_event(SceneManagerEvent event, void* context) {
    BleSettings* app = ble_settings_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    // Lets 1 to 3 through: 2 goes on to ble_stop, while 0, the exit event, is left to others. It
    // also means the default case below can only be SceneEventRemovePairing.
    if(event.event < SceneEventBleEnable || event.event > SceneEventRemovePairing)
        return false;
    // Opened for each request and closed right after it, so the app holds no Bluetooth record
    // while the menu is idle.
    Ble* ble = mivo::record_open(records::ble);
    bool done = false;
    switch(event.event) {
        case SceneEventBleEnable:
            done = ble_start(ble);
            break;
        case SceneEventBleDisable:
            done = ble_stop(ble);
            break;
        default:
            done = ble_forget(ble);
            break;
    }
    mivo_record_close(RECORD_BLE);
    if(!done)
        MIVO_LOG_W(TAG, "Request %lu refused", static_cast<unsigned long>(event.event));
    return done;
}

void ble_settings_scene_main_exit(void* context) {
    BleSettings* app = ble_settings_app(context);
    SettingsSceneBle* data = ble_settings_scene(app);
    {
        // The lock ends with this block, before the lights are switched off. Clearing the data
        // leaves no pointers to the freed menus.
        GuiLock lock(app->frame.gui);
        submenu_free(data->front_menu);
        submenu_free(data->back_menu);
        *data = {};
    }
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, Color{0, 0, 0, 0});
}

const Scene ble_settings_scene_main = {ble_settings_scene_main_enter, ble_settings_scene_main_exit,
                                       ble_settings_scene_main_event, sizeof(SettingsSceneBle)};
const Scene* const ble_settings_scenes[] = {&ble_settings_scene_main};

// scene_count has to match ble_settings_scenes, where kSceneIdMain is the index of the only entry.
const SettingsFrameConfig ble_settings_frame_config = {
    .tag = TAG,
    .appid = "ble_settings",
    .input_queue_depth = kQueueDepth,
    .event_queue_depth = kQueueDepth,
    .scenes = ble_settings_scenes,
    .scene_count = 1,
    .nav_image = "/ext/apps_assets/settings/images/settings_back_7x7.bin",
    .nav_text = nullptr,
    .nav_location = "Bluetooth",
    .nav_height = 16,
    .nav_padding = 2,
    .back_spacing = 0,
    .about_to_exit_event = AppEventAboutToExit,
    .event_handler = nullptr,
};

constexpr SettingsAppLook kBleLook = {"Bluetooth", "Bluetooth",
                                      "/ext/apps_assets/ble_settings/images/ble_front_8x8.bin",
                                      "/ext/apps_assets/ble_settings/images/ble_back_12x12.bin"};

} // namespace

extern "C" {

void ble_settings_describe(SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_fill(descriptor, &kBleLook);
}

// Runs the app from start to end on the calling thread; settings_frame_run returns when the app is
// to close.
int32_t ble_settings_entry(void* argument) {
    (void)argument;
    auto* app = static_cast<BleSettings*>(memmgr_calloc(1, sizeof(BleSettings)));
    mivo_check(app != nullptr);
    // Opened before the first scene is entered and closed after the frame is freed, because the
    // scene's exit uses status_lights.
    app->status_lights = mivo::record_open(records::status_lights);
    settings_frame_alloc(&app->frame, &ble_settings_frame_config, app);
    scene_manager_next_scene(app->frame.scene_manager, kSceneIdMain);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    mivo_record_close(RECORD_STATUS_LIGHTS);
    memmgr_free(app);
    return 0;
}

} // extern "C"
