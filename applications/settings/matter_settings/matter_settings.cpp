/*
 * Pairs the device with smart home controllers, or forgets all pairings, through a stack of scenes
 * on two displays. Other threads do not switch scenes: service, menu and Wi-Fi callbacks hand an
 * event to the settings frame, and the application thread acts on it in matter_settings_events or
 * in the current scene. A scene builds its widgets on entering and frees them on leaving, both
 * under the GUI lock. What Back does depends on whether Main still lies below, since an unpaired
 * device has Main replaced by Pairing.
 */
#include "matter_settings.h"

#include <atomic>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/qr_code.h"
#include "gui_modules/submenu.h"
#include "matter/matter.h"
#include "matter_code_view.h"
#include "power/power.h"
#include "settings_frame/settings_frame.h"
#include "settings_helpers/status_view.h"
#include "wifi_poller.h"

#define TAG "MatterSettings"

namespace {

// Numbers below AppEventSceneEventsStart belong to the whole application, apart from those the
// switch in matter_settings_events does not name; from 5 on they are for the current scene.
enum : uint32_t {
    AppEventAboutToExit = 0,
    AppEventMatterCommStart = 1,
    AppEventMatterCommComplete = 2,
    AppEventMatterCommFail = 3,
    AppEventRequiredWifiNotAvailable = 4,
    AppEventSceneEventsStart = 5,
};

// Scene events need to be distinct only within one scene: 5 is a menu choice to Main and a Wi-Fi
// link to ConnectWifi, while Main's second event is 6.
enum : uint32_t {
    SceneCustomEventMenuItemClicked = AppEventSceneEventsStart,
    SceneCustomEventSwitchToPairing = AppEventSceneEventsStart + 1,
    SceneEventWifiAppeared = AppEventSceneEventsStart,
};

// Each id is also the position of its scene in matter_scenes, so the two must be changed together.
enum : uint32_t {
    SceneIdMain = 0,
    SceneIdPairing = 1,
    SceneIdCommissionStart = 2,
    SceneIdCommissionDone = 3,
    SceneIdCommissionFail = 4,
    SceneIdConnectWifi = 5,
    SceneIdReboot = 6,
    SceneIdsCount = 7,
};

enum : uint32_t {
    SceneSubmenuIndexPairing = 0,
    SceneSubmenuIndexReset = 1,
};

// How long the restart screen stays up before the reboot is asked for.
constexpr uint32_t kRebootDelayMs = 2500;
constexpr const char* kWifiHelpUrl = "https://orlume.example/help/connect-wifi";

struct MatterScene {
    Submenu* submenus[GuiDisplayIdMax];
    // True only once the menus exist. Main may be left without having built them, and its exit
    // handler goes by this flag.
    bool ui_initialized;
};

// Carries the same kind of flag as MatterScene, because entering without Wi-Fi builds nothing.
struct MatterScenePairing {
    bool ui_initialized;
    StatusView* front_prompt;
    MatterCodeView* back_codes;
};

// One layout for four scenes; each still has its own data, fetched by its own id.
struct MatterSceneStatuses {
    StatusView* statuses[GuiDisplayIdMax];
};

// Needs no flag, since entering this scene builds all of it every time.
struct MatterSceneConnectWifi {
    StatusView* front_status_view;
    FlexLayout* left_column;
    Image* wifi_icon;
    Label* connect_message;
    QRCode* help_url;
};

struct MatterSettings {
    SettingsFrame frame;
    WifiPoller* wifi_poller;
    MatterSrv* matter;
    MivoPubSubSubscription* matter_subscription;
    // Written by the GUI thread when an item is chosen and read by the application thread when it
    // handles the event.
    std::atomic<uint32_t> menu_idx;
};

MatterSettings* matter_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<MatterSettings*>(context);
}

// Data must be the type whose size the scene with this id registers in its Scene entry; nothing
// here notices a mismatch.
template <class Data> Data* matter_scene(MatterSettings* app, uint32_t id) {
    auto* data = static_cast<Data*>(scene_manager_get_scene_data(app->frame.scene_manager, id));
    mivo_check(data != nullptr);
    return data;
}

Widget* matter_window(MatterSettings* app, uint32_t display) {
    return display == GuiDisplayIdFront ? app->frame.front_scene_window
                                        : app->frame.back_scene_window;
}

// Leaves for the settings menu when Main is not below the current scene. With Main, Pairing on the
// stack it does nothing; with Pairing alone, as on an unpaired device, or on Main itself, it
// returns to the menu.
void matter_settings_exit_if_last(MatterSettings* app) {
    SceneManager* manager = app->frame.scene_manager;
    bool main_below = scene_manager_get_current_scene_id(manager) != SceneIdMain &&
                      scene_manager_has_previous_scene(manager, SceneIdMain);
    if(!main_below)
        settings_frame_return_to_menu(&app->frame);
}

bool matter_settings_check_wifi_connectivity(MatterSettings* app) {
    if(wifi_poller_get_state(app->wifi_poller) == WifiPollerStateLinkUp)
        return true;
    // The switch to ConnectWifi is asked for as an event, not made here, because the caller is
    // still in the middle of entering Pairing.
    settings_frame_offer_event(&app->frame, AppEventRequiredWifiNotAvailable);
    return false;
}

// Matter service thread.
void matter_settings_hub(void* message, void* context) {
    MatterSettings* app = matter_app(context);
    const auto* event = static_cast<const MatterEvent*>(message);
    // The commissioning part of the event is read only after its type has been confirmed.
    if(event->type != MatterEventTypeCommissioning)
        return;
    // Only events are posted here; scenes and widgets are left to the application thread.
    switch(event->commissioning.status) {
        case MatterCommissioningStatusStarted:
            settings_frame_post_event(&app->frame, AppEventMatterCommStart);
            break;
        case MatterCommissioningStatusComplete:
            settings_frame_post_event(&app->frame, AppEventMatterCommComplete);
            break;
        case MatterCommissioningStatusFailed:
            settings_frame_post_event(&app->frame, AppEventMatterCommFail);
            break;
        default:
            break;
    }
}

// Application thread.
void matter_settings_events(uint32_t event, void* context) {
    MatterSettings* app = matter_app(context);
    SceneManager* manager = app->frame.scene_manager;
    switch(event) {
        case AppEventMatterCommStart:
            MIVO_LOG_I(TAG, "Commissioning started");
            // Replacing keeps the depth of the stack: Main, Pairing becomes Main, CommissionStart
            // and then Main, CommissionDone. Stepping back from a result thus meets neither the
            // progress screen nor the old codes.
            scene_manager_replace_current_scene(manager, SceneIdCommissionStart);
            break;
        case AppEventMatterCommComplete:
            MIVO_LOG_I(TAG, "Commissioning complete");
            scene_manager_replace_current_scene(manager, SceneIdCommissionDone);
            break;
        case AppEventMatterCommFail:
            MIVO_LOG_I(TAG, "Commissioning failed");
            scene_manager_replace_current_scene(manager, SceneIdCommissionFail);
            break;
        case AppEventRequiredWifiNotAvailable:
            MIVO_LOG_I(TAG, "Wi-Fi needed for pairing");
            // Pushed on top, unlike the commissioning scenes, so that Pairing is still below to
            // return to once Wi-Fi is there.
            scene_manager_next_scene(manager, SceneIdConnectWifi);
            break;
        default:
            // Everything not named above goes to the current scene, which gives the number its
            // meaning.
            scene_manager_handle_custom_event(manager, event);
            break;
    }
}

/* Main */

// GUI thread, under the GUI lock.
void matter_main_item_chosen(uint32_t index, void* context) {
    MatterSettings* app = matter_app(context);
    // The index is stored before the event is offered, so the handler finds the choice that
    // belongs to it.
    app->menu_idx.store(index, std::memory_order_release);
    settings_frame_offer_event(&app->frame, SceneCustomEventMenuItemClicked);
}

void matter_main_enter(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterScene>(app, SceneIdMain);
    // Cleared first, so that the early return below leaves an exit handler with nothing to free.
    data->ui_initialized = false;
    bool commissioned = matter_is_commissioned(app->matter);
    MIVO_LOG_I(TAG, "Commissioned: %s", commissioned ? "yes" : "no");
    // With no pairing to forget there is nothing to choose from, so Main builds no menu and asks
    // to be replaced by Pairing.
    if(!commissioned) {
        settings_frame_offer_event(&app->frame, SceneCustomEventSwitchToPairing);
        return;
    }
    GuiLock lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    for(uint32_t display = 0; display < GuiDisplayIdMax; ++display) {
        // Both displays list the same items, but only the menu on the back one gets a callback;
        // the front one merely shows them.
        bool chooses = display == GuiDisplayIdBack;
        Submenu* menu = submenu_alloc(matter_window(app, display));
        widget_set_size(submenu_get_base(menu), LV_PCT(100), LV_PCT(100));
        submenu_add_item(menu, "Pair new controller", SceneSubmenuIndexPairing,
                         chooses ? matter_main_item_chosen : nullptr, chooses ? app : nullptr);
        submenu_add_item(menu, "Forget all pairings", SceneSubmenuIndexReset,
                         chooses ? matter_main_item_chosen : nullptr, chooses ? app : nullptr);
        data->submenus[display] = menu;
    }
    data->ui_initialized = true;
}

bool matter_main_event(SceneManagerEvent event, void* context) {
    MatterSettings* app = matter_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        matter_settings_exit_if_last(app);
        return false;
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    if(event.event == SceneCustomEventSwitchToPairing) {
        // Replaced rather than covered: Back from Pairing then leads to the settings menu instead
        // of to a Main that would send the user straight to Pairing again.
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdPairing);
        return true;
    }
    if(event.event != SceneCustomEventMenuItemClicked)
        return false;
    uint32_t index = app->menu_idx.load(std::memory_order_acquire);
    // Only the two indexes given to submenu_add_item can arrive; anything else halts before it
    // could be taken for a reset by the else branch.
    mivo_check(index == SceneSubmenuIndexPairing || index == SceneSubmenuIndexReset);
    if(index == SceneSubmenuIndexPairing) {
        scene_manager_next_scene(app->frame.scene_manager, SceneIdPairing);
    } else {
        // The reset comes first because entering the Reboot scene does not return.
        matter_factory_reset(app->matter);
        scene_manager_next_scene(app->frame.scene_manager, SceneIdReboot);
    }
    return true;
}

void matter_main_exit(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterScene>(app, SceneIdMain);
    if(!data->ui_initialized)
        return;
    GuiLock lock(app->frame.gui);
    // Taken by reference, so that clearing the pointer reaches the array and not a copy.
    for(Submenu*& menu : data->submenus) {
        submenu_free(menu);
        menu = nullptr;
    }
    data->ui_initialized = false;
}

/* Pairing */

void matter_pairing_enter(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterScenePairing>(app, SceneIdPairing);
    // Stays false if Wi-Fi is missing, and matter_pairing_exit then skips widgets that were never
    // made.
    data->ui_initialized = false;
    if(!matter_settings_check_wifi_connectivity(app))
        return;
    // Filled by the service before the GUI lock is taken, so the GUI is not held up by that call.
    MivoString* qr_code = mivo_string_alloc();
    MivoString* manual_code = mivo_string_alloc();
    // The codes shown are whatever the service returned, even when the
    // window could not be opened.
    matter_enable_commissioning(app->matter, qr_code, manual_code);
    {
        GuiLock lock(app->frame.gui);
        settings_frame_show_nav_bar(&app->frame, false);
        data->front_prompt = status_view_alloc(app->frame.front_scene_window);
        status_view_set_icon(data->front_prompt,
                             "/ext/apps_assets/settings/images/info_front_7x7.bin");
        status_view_set_header(data->front_prompt, "Look at back\nscreen");
        data->back_codes = matter_code_view_alloc(app->frame.back_scene_window);
        matter_code_view_set_logo_path(
            data->back_codes, "/ext/apps_assets/matter_settings/images/matter_back_14x14.bin");
        matter_code_view_set_codes(data->back_codes, mivo_string_get_cstr(qr_code),
                                   mivo_string_get_cstr(manual_code));
    }
    MIVO_LOG_I(TAG, "Pairing codes shown: %s %s", mivo_string_get_cstr(qr_code),
               mivo_string_get_cstr(manual_code));
    // Freed only now, after the card has taken over both texts and the log line has read them.
    mivo_string_free(qr_code);
    mivo_string_free(manual_code);
    data->ui_initialized = true;
}

bool matter_pairing_event(SceneManagerEvent event, void* context) {
    MatterSettings* app = matter_app(context);
    if(event.type == SceneManagerEventTypeBack) {
        matter_settings_exit_if_last(app);
        return false;
    }
    return false;
}

void matter_pairing_exit(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterScenePairing>(app, SceneIdPairing);
    // Leaving towards ConnectWifi after a failed Wi-Fi check ends here.
    if(!data->ui_initialized)
        return;
    GuiLock lock(app->frame.gui);
    status_view_free(data->front_prompt);
    matter_code_view_free(data->back_codes);
    *data = {};
}

/* CommissionStart, CommissionDone, CommissionFail, Reboot */

struct StatusScreen {
    const char* front_icon;
    const char* back_icon;
    const char* header;
    const char* back_text;
};

const StatusScreen kConnecting = {"/ext/apps_assets/settings/images/spinner_front_7x7.bin",
                                  "/ext/apps_assets/settings/images/spinner_back_16x16.bin",
                                  "Connecting...", "Might take a few minutes"};
const StatusScreen kConnected = {"/ext/apps_assets/settings/images/checkmark_front_8x6.bin",
                                 "/ext/apps_assets/settings/images/checkmark_back_12x10.bin",
                                 "Connected", nullptr};
const StatusScreen kCannotConnect = {"/ext/apps_assets/settings/images/cross_front_7x7.bin",
                                     "/ext/apps_assets/settings/images/cross_back_10x11.bin",
                                     "Cannot connect", nullptr};
const StatusScreen kRestarting = {"/ext/apps_assets/settings/images/spinner_front_7x7.bin",
                                  "/ext/apps_assets/settings/images/spinner_back_16x16.bin",
                                  "Restarting device...", nullptr};

// Puts one status view on each display and stores it under the scene's id, which must be one
// registered with MatterSceneStatuses. The GUI lock ends with this function.
void matter_status_build(MatterSettings* app, uint32_t id, const StatusScreen& screen,
                         bool nav_bar) {
    auto* data = matter_scene<MatterSceneStatuses>(app, id);
    GuiLock lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, nav_bar);
    for(uint32_t display = 0; display < GuiDisplayIdMax; ++display) {
        StatusView* view = status_view_alloc(matter_window(app, display));
        status_view_set_icon(view,
                             display == GuiDisplayIdFront ? screen.front_icon : screen.back_icon);
        status_view_set_header(view, screen.header);
        if(display == GuiDisplayIdBack && screen.back_text != nullptr)
            status_view_set_additional_text(view, screen.back_text);
        data->statuses[display] = view;
    }
}

// Counterpart of matter_status_build for the same id. Null entries are skipped and freed ones
// cleared, so a second call does no harm.
void matter_status_free(MatterSettings* app, uint32_t id) {
    auto* data = matter_scene<MatterSceneStatuses>(app, id);
    GuiLock lock(app->frame.gui);
    for(StatusView*& view : data->statuses) {
        if(view != nullptr)
            status_view_free(view);
        view = nullptr;
    }
}

void matter_commission_start_enter(void* context) {
    matter_status_build(matter_app(context), SceneIdCommissionStart, kConnecting, false);
}
// True for Back marks it as handled. Commissioning events still get through, because
// matter_settings_events takes them before any scene is asked.
bool matter_commission_start_event(SceneManagerEvent event, void* context) {
    (void)context;
    // Nothing leaves while the controller commissions.
    return event.type == SceneManagerEventTypeBack;
}
void matter_commission_start_exit(void* context) {
    matter_status_free(matter_app(context), SceneIdCommissionStart);
}

// Shared by the success and the failure scene, which differ only in what they show.
bool matter_commission_result_event(SceneManagerEvent event, void* context) {
    if(event.type == SceneManagerEventTypeBack)
        matter_settings_exit_if_last(matter_app(context));
    return false;
}

void matter_commission_done_enter(void* context) {
    matter_status_build(matter_app(context), SceneIdCommissionDone, kConnected, false);
}
void matter_commission_done_exit(void* context) {
    matter_status_free(matter_app(context), SceneIdCommissionDone);
}
void matter_commission_fail_enter(void* context) {
    matter_status_build(matter_app(context), SceneIdCommissionFail, kCannotConnect, false);
}
void matter_commission_fail_exit(void* context) {
    matter_status_free(matter_app(context), SceneIdCommissionFail);
}

void matter_reboot_enter(void* context) {
    MatterSettings* app = matter_app(context);
    // The GUI lock is released again when this returns, which lets the screen be drawn during the
    // delay that follows.
    matter_status_build(app, SceneIdReboot, kRestarting, true);
    // Blocks the application thread, so Back or any other event is not acted on from here until
    // the reset.
    mivo_delay_ms(kRebootDelayMs);
    auto* power = mivo::record_open(records::power);
    power_reboot(power, PowerRebootNormal);
    // The device resets; nothing runs on here.
    while(true)
        mivo_delay_ms(1000);
}
bool matter_reboot_event(SceneManagerEvent event, void* context) {
    (void)event;
    (void)context;
    return false;
}
void matter_reboot_exit(void* context) {
    matter_status_free(matter_app(context), SceneIdReboot);
}

/* ConnectWifi */

// Poller thread, under the poller's mutex.
void matter_connect_wifi_link(void* context, WifiPollerState state) {
    // Only a link coming up matters here. The scene change is left to the application thread,
    // since this runs on the poller's.
    if(state == WifiPollerStateLinkUp)
        settings_frame_offer_event(&matter_app(context)->frame, SceneEventWifiAppeared);
}

void matter_connect_wifi_enter(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterSceneConnectWifi>(app, SceneIdConnectWifi);
    // Set before the GUI lock is taken, and likewise cleared before it on leaving, so the two
    // calls into the poller never happen with the GUI held.
    wifi_poller_set_callback(app->wifi_poller, matter_connect_wifi_link, app);
    GuiLock lock(app->frame.gui);
    settings_frame_show_nav_bar(&app->frame, true);
    data->front_status_view = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_status_view,
                         "/ext/apps_assets/settings/images/wifi_front_7x7.bin");
    status_view_set_header(data->front_status_view, "Connect to Wi-Fi\nto pair the device");

    data->left_column = flex_layout_alloc(app->frame.back_scene_window, LV_FLEX_FLOW_COLUMN);
    flex_layout_set_spacing(data->left_column, 4);
    Widget* column = flex_layout_get_base(data->left_column);
    widget_set_size(column, LV_SIZE_CONTENT, LV_PCT(100));
    widget_set_align(column, AlignLeftMid);
    widget_set_padding(column, 5, 0, 0, 0);
    // Icon and message are children of the column and go when it is freed, which is why the exit
    // handler does not name them.
    data->wifi_icon = image_alloc(column);
    image_set_source(data->wifi_icon, "/ext/apps_assets/settings/images/wifi_back_12x12.bin");
    data->connect_message = label_alloc(column);
    label_set_text(data->connect_message, "Connect Orlume\nto Wi-Fi via PC\nor VORN App");
    label_set_line_spacing(data->connect_message, 2);
    data->help_url = qr_code_alloc(app->frame.back_scene_window);
    qr_code_set_size(data->help_url, 33);
    qr_code_set_data(data->help_url, kWifiHelpUrl);
    Widget* card = qr_code_get_base(data->help_url);
    widget_set_align(card, AlignTopRight);
    // With a top right alignment x is an offset from that corner, so -3 moves the code 3 px in
    // from the right edge.
    lv_obj_set_x(&card->obj, -3);
}

bool matter_connect_wifi_event(SceneManagerEvent event, void* context) {
    MatterSettings* app = matter_app(context);
    SceneManager* manager = app->frame.scene_manager;
    if(event.type == SceneManagerEventTypeBack) {
        matter_settings_exit_if_last(app);
        // Goes past Pairing straight to Main. A single step back would enter Pairing again, which
        // without Wi-Fi would open this scene once more.
        if(scene_manager_has_previous_scene(manager, SceneIdMain))
            scene_manager_search_and_switch_to_previous_scene(manager, SceneIdMain);
        return true;
    }
    if(event.type == SceneManagerEventTypeCustom && event.event == SceneEventWifiAppeared) {
        // Pairing lies directly below, as this scene is only ever pushed on its request. Entering
        // it again repeats the Wi-Fi check and then fetches the codes; a missing scene halts.
        mivo_check(scene_manager_previous_scene(manager));
        return true;
    }
    return false;
}

void matter_connect_wifi_exit(void* context) {
    MatterSettings* app = matter_app(context);
    auto* data = matter_scene<MatterSceneConnectWifi>(app, SceneIdConnectWifi);
    // Cleared before the widgets go, and in any case before the poller is freed, so no later link
    // change calls back into a scene that has been left.
    wifi_poller_set_callback(app->wifi_poller, nullptr, nullptr);
    GuiLock lock(app->frame.gui);
    status_view_free(data->front_status_view);
    qr_code_free(data->help_url);
    flex_layout_free(data->left_column);
    *data = {};
}

// The order is enter, exit, event, then the size of the scene's data, which must match the type
// its handlers pass to matter_scene.
const Scene matter_scene_main = {matter_main_enter, matter_main_exit, matter_main_event,
                                 sizeof(MatterScene)};
const Scene matter_scene_pairing = {matter_pairing_enter, matter_pairing_exit, matter_pairing_event,
                                    sizeof(MatterScenePairing)};
const Scene matter_scene_commission_start = {
    matter_commission_start_enter, matter_commission_start_exit, matter_commission_start_event,
    sizeof(MatterSceneStatuses)};
const Scene matter_scene_commission_done = {
    matter_commission_done_enter, matter_commission_done_exit, matter_commission_result_event,
    sizeof(MatterSceneStatuses)};
const Scene matter_scene_commission_fail = {
    matter_commission_fail_enter, matter_commission_fail_exit, matter_commission_result_event,
    sizeof(MatterSceneStatuses)};
const Scene matter_scene_connect_wifi = {matter_connect_wifi_enter, matter_connect_wifi_exit,
                                         matter_connect_wifi_event, sizeof(MatterSceneConnectWifi)};
const Scene matter_scene_reboot = {matter_reboot_enter, matter_reboot_exit, matter_reboot_event,
                                   sizeof(MatterSceneStatuses)};
// Listed in the order of the SceneId values; a swapped pair would open the wrong scene and read
// its data as another type.
const Scene* const matter_scenes[SceneIdsCount] = {
    &matter_scene_main,
    &matter_scene_pairing,
    &matter_scene_commission_start,
    &matter_scene_commission_done,
    &matter_scene_commission_fail,
    &matter_scene_connect_wifi,
    &matter_scene_reboot,
};

constexpr SettingsFrameConfig matter_frame_config =
    settings_frame_page_config(TAG, "matter_settings", matter_scenes, SceneIdsCount, "SMART HOME",
                               AppEventAboutToExit, matter_settings_events);

constexpr SettingsAppLook kMatterLook = {
    "Smart home", "SMART HOME", "/ext/apps_assets/matter_settings/images/house_front_7x7.bin",
    "/ext/apps_assets/matter_settings/images/house_back_12x12.bin"};

} // namespace

extern "C" {

void matter_settings_describe(SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_fill(descriptor, &kMatterLook);
}

int32_t matter_settings_entry(void* argument) {
    (void)argument;
    auto* app = static_cast<MatterSettings*>(memmgr_calloc(1, sizeof(MatterSettings)));
    mivo_check(app != nullptr);
    // Opened first because the subscription below and the scenes all use it.
    app->matter = mivo::record_open(records::matter);
    // The frame has to exist before the subscription, whose callback posts events to it.
    settings_frame_alloc(&app->frame, &matter_frame_config, app);
    app->matter_subscription =
        mivo_pubsub_subscribe(matter_get_pubsub(app->matter), matter_settings_hub, app);
    // Needed before the first scene is entered, because Pairing asks it for the link state.
    app->wifi_poller = wifi_poller_alloc();
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    // Stays here for as long as the application is open; what follows is the teardown.
    settings_frame_run(&app->frame);
    // Scenes first: ConnectWifi clears the poller's callback as it leaves.
    scene_manager_free(app->frame.scene_manager);
    // Leaves the frame no pointer to the freed manager before settings_frame_free looks at it.
    app->frame.scene_manager = nullptr;
    wifi_poller_free(app->wifi_poller);
    // Done while the frame is still there, since a commissioning event arriving after its release
    // would be posted to freed memory.
    mivo_pubsub_unsubscribe(matter_get_pubsub(app->matter), app->matter_subscription);
    settings_frame_free(&app->frame);
    mivo_record_close(RECORD_MATTER);
    memmgr_free(app);
    return 0;
}

} // extern "C"
