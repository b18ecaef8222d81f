/**
 * @file debug_app_list.cpp
 * The debug application list: both displays list the debug table; the
 * back menu reports the choice and the desktop starts that application.
 */
#include "debug_app_list/debug_app_list.h"

#include <atomic>
#include <cctype>
#include <string>

#include "applications.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"
#include "desktop/desktop.h"
#include "back_display/back_display.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/nav_bar.h"
#include "gui_modules/scene_manager.h"
#include "gui_modules/submenu.h"

// Also the tag of the "Ready" line that system tests wait for.
#define TAG "DebugAppList"

namespace {

// Length of both queues. Every put uses a timeout of 0, so an entry that finds eight waiting is
// logged and dropped.
constexpr uint32_t kQueueSize = 8;
constexpr const char* kNavBarImage = "/ext/apps_assets/settings/images/settings_back_7x7.bin";
constexpr SettingsAppLook kDebugAppListLook = {
    "Debug apps", "DEBUG APPS", "/ext/apps_assets/debug_app_list/images/bug_front_7x7.bin",
    "/ext/apps_assets/debug_app_list/images/bug_back_12x12.bin"};
constexpr int32_t kNavBarHeight = 16;

// The last value is the number of scenes: it sizes the scene table and is passed to the scene
// manager as its length.
enum DebugAppListSceneId : uint32_t {
    DebugAppListSceneIdMain = 0,
    DebugAppListSceneIdMax,
};

// The scene acts only on the click. The about-to-exit event reaches it as well, and is answered
// with false.
enum : uint32_t {
    DebugAppListCustomEventAboutToExit = 0,
    DebugAppListCustomEventMenuItemClicked = 1,
};

// Everything that lives as long as the application. The two queues carry work from the GUI thread
// and the signalling thread to the event loop, so that the scene manager is driven from the loop's
// callbacks.
struct DebugAppList {
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoMessageQueue* event_queue;
    SceneManager* scene_manager;
    Desktop* desktop;
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
};

// The scene holds its own handle to the desktop record besides the one in DebugAppList;
// debug_app_list_scene_exit closes this one and debug_app_list_free the other.
struct SettingsSceneDebugApps {
    Submenu* submenus[GuiDisplayIdMax];
    Desktop* desktop;
    std::atomic<uint32_t> menu_idx;
};

// Called on the GUI thread holding its lock: never wait for room.
void debug_app_list_post(DebugAppList* app, uint32_t event) {
    if(mivo_message_queue_put(app->event_queue, &event, 0) != MivoStatusOk)
        MIVO_LOG_W(TAG, "Event queue full, event %lu dropped", static_cast<unsigned long>(event));
}

void debug_app_list_item_callback(uint32_t index, void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    auto* data = static_cast<SettingsSceneDebugApps*>(
        scene_manager_get_scene_data(app->scene_manager, DebugAppListSceneIdMain));
    // The event has no room for the row, so the index travels in the scene data and must be stored
    // before the event is posted. If two clicks are queued before the first is handled, both see
    // the later index.
    data->menu_idx.store(index, std::memory_order_release);
    debug_app_list_post(app, DebugAppListCustomEventMenuItemClicked);
}

// Fills one submenu per display from the debug table. The row number is used as the item index on
// both, and it is what the callback later reports.
void debug_app_list_scene_enter(void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    auto* data = static_cast<SettingsSceneDebugApps*>(
        scene_manager_get_scene_data(app->scene_manager, DebugAppListSceneIdMain));
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), true);
    // Indexed by display id, so the front window has to come first.
    Widget* windows[GuiDisplayIdMax] = {app->front_scene_window, app->back_scene_window};
    for(size_t d = 0; d < GuiDisplayIdMax; d++) {
        data->submenus[d] = submenu_alloc(windows[d]);
        for(size_t i = 0; i < NORVANE_DEBUG_APPS_COUNT; i++) {
            const char* name = NORVANE_DEBUG_APPS[i].name;
            if(d == GuiDisplayIdFront) {
                // The front list only mirrors the names. With no callback, a choice is reported
                // once, by the back list.
                submenu_add_item(data->submenus[d], name, static_cast<uint32_t>(i), nullptr,
                                 nullptr);
            } else {
                // Only the label is in capitals. The application is started by the table's own
                // spelling, looked up through the index.
                std::string upper(name);
                for(char& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                submenu_add_item(data->submenus[d], upper.c_str(), static_cast<uint32_t>(i),
                                 debug_app_list_item_callback, app);
            }
        }
    }
    gui_unlock(app->gui);
    // Opened after the GUI lock is released, so that the GUI is not held up while the record is
    // fetched.
    data->desktop = mivo::record_open(records::desktop);
}

// Back hands over to the settings menu, with this application's id as the argument, and is
// reported as not consumed. A click starts the chosen row without an argument. In both cases the
// desktop does the replacing; this code does not stop its own loop.
bool debug_app_list_scene_event(SceneManagerEvent event, void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    auto* data = static_cast<SettingsSceneDebugApps*>(
        scene_manager_get_scene_data(app->scene_manager, DebugAppListSceneIdMain));
    if(event.type == SceneManagerEventTypeBack) {
        desktop_replace_current_app(data->desktop, "settings_menu", DEBUG_APP_LIST_APPID);
        return false;
    }
    if(event.type == SceneManagerEventTypeCustom &&
       event.event == DebugAppListCustomEventMenuItemClicked) {
        uint32_t index = data->menu_idx.load(std::memory_order_acquire);
        // Keeps the table lookup in range; an index past the end starts nothing, though the event
        // still counts as handled.
        if(index < NORVANE_DEBUG_APPS_COUNT)
            desktop_replace_current_app(data->desktop, NORVANE_DEBUG_APPS[index].name, nullptr);
        return true;
    }
    return false;
}

// Undoes scene enter: the record first, then the submenus under the GUI lock. The loop takes each
// pointer by reference so that it can clear the slot in the scene data.
void debug_app_list_scene_exit(void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    auto* data = static_cast<SettingsSceneDebugApps*>(
        scene_manager_get_scene_data(app->scene_manager, DebugAppListSceneIdMain));
    mivo_record_close(RECORD_DESKTOP);
    data->desktop = nullptr;
    gui_lock(app->gui);
    for(Submenu*& submenu : data->submenus) {
        submenu_free(submenu);
        submenu = nullptr;
    }
    gui_unlock(app->gui);
}

// The scene data holds an atomic; the scene manager zero-fills the block,
// which is a valid state for it.
const Scene debug_app_list_scene_main = {debug_app_list_scene_enter, debug_app_list_scene_exit,
                                         debug_app_list_scene_event,
                                         sizeof(SettingsSceneDebugApps)};
// Indexed by DebugAppListSceneId.
const Scene* const debug_app_list_scenes[DebugAppListSceneIdMax] = {&debug_app_list_scene_main};

// Takes only a short press of Back and refuses everything else with false. The key is not acted on
// here, since the scene would then run on the GUI thread; it is queued for the event loop.
bool debug_app_list_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    if(mivo_message_queue_put(app->input_queue, event, 0) != MivoStatusOk)
        MIVO_LOG_W(TAG, "Input queue full, key %s dropped", input_get_key_name(event->key));
    // The key counts as taken even when the queue was full, so a dropped Back is not offered to
    // anyone else.
    return true;
}

void debug_app_list_input_queue_callback(void* object, void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    InputEvent event;
    // Empties the queue on each wake-up; the timeout of 0 ends the loop as soon as nothing is
    // left.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) ==
          MivoStatusOk) {
        if(event.type == InputTypeShort && event.key == InputKeyBack)
            scene_manager_handle_back_event(app->scene_manager);
    }
}

void debug_app_list_event_queue_callback(void* object, void* context) {
    auto* app = static_cast<DebugAppList*>(context);
    uint32_t event;
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) == MivoStatusOk)
        scene_manager_handle_custom_event(app->scene_manager, event);
}

// Runs on the signalling thread: both answers only touch thread-safe parts.
bool debug_app_list_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    auto* app = static_cast<DebugAppList*>(context);
    if(signal == MivoSignalExit) {
        // Makes mivo_event_loop_run return, after which debug_app_list_entry frees the application
        // on its own thread.
        mivo_event_loop_stop(app->event_loop);
        return true;
    }
    if(signal == MivoSignalAboutToExit) {
        uint32_t event = DebugAppListCustomEventAboutToExit;
        if(mivo_message_queue_put(app->event_queue, &event, 0) != MivoStatusOk)
            MIVO_LOG_W(TAG, "Event queue full, about-to-exit dropped");
        return true;
    }
    return false;
}

// Builds the application from the inside out: loop, queues and scene manager first, then the
// records, then the widgets. Callbacks are hooked up only once what they use exists, and the first
// scene comes last because it draws into the windows made here.
DebugAppList* debug_app_list_alloc(void) {
    auto* app = static_cast<DebugAppList*>(memmgr_calloc(1, sizeof(DebugAppList)));
    mivo_check(app != nullptr);
    app->event_loop = mivo_event_loop_alloc();
    app->input_queue = mivo_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    app->event_queue = mivo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    app->scene_manager = scene_manager_alloc(debug_app_list_scenes, DebugAppListSceneIdMax, app);
    app->desktop = mivo::record_open(records::desktop);
    app->gui = mivo::record_open(records::gui);
    app->front_display = mivo::record_open(records::front_display);
    app->back_display = mivo::record_open(records::back_display);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // From here on keys can arrive, so the input queue has to exist already. Keys that come before
    // the loop runs wait in it.
    gui_layer_add_input_callback(layer, debug_app_list_input_callback, app);
    app->front_scene_window =
        widget_alloc(&gui_layer_get_root_widget(layer, GuiDisplayIdFront)->obj);
    widget_set_size(app->front_scene_window, LV_PCT(100), LV_PCT(100));
    app->back_container =
        flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN);
    Widget* column = flex_layout_get_base(app->back_container);
    widget_set_size(column, LV_PCT(100), LV_PCT(100));
    app->back_nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(app->back_nav_bar);
    widget_set_size(bar, LV_PCT(100), kNavBarHeight);
    widget_set_padding(bar, 2, 2, 0, 0);
    nav_bar_set_header_image(app->back_nav_bar, kNavBarImage);
    nav_bar_set_header_text(app->back_nav_bar, "SETTINGS");
    nav_bar_push_location(app->back_nav_bar, "DEBUG APPS");
    // Grow 0 keeps the bar at its 16 units of height, and grow 1 below gives the scene window
    // whatever is left of the column.
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    app->back_scene_window = widget_alloc(&column->obj);
    widget_set_width(app->back_scene_window, LV_PCT(100));
    flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, MivoEventLoopEventIn,
                                            debug_app_list_input_queue_callback, app);
    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            debug_app_list_event_queue_callback, app);
    // Registered for the calling thread, so alloc must run on the application's own thread.
    mivo_thread_set_signal_callback(mivo_thread_get_current(), debug_app_list_signal_callback, app);
    scene_manager_next_scene(app->scene_manager, DebugAppListSceneIdMain);
    return app;
}

void debug_app_list_free(DebugAppList* app) {
    // Goes first, while the windows and the GUI record used by the scene are still there, and
    // outside the lock, because debug_app_list_scene_exit takes the GUI lock itself.
    scene_manager_free(app->scene_manager);
    gui_lock(app->gui);
    // Removed under the lock and before the input queue is freed, as the callback writes to that
    // queue.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    debug_app_list_input_callback);
    widget_free(app->front_scene_window);
    // The container takes the nav bar and the scene window with it.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_BACK_DISPLAY);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_DESKTOP);
    // The loop must stop watching a queue before that queue is freed, and the loop itself is freed
    // after both.
    mivo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->input_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_thread_set_signal_callback(mivo_thread_get_current(), nullptr, nullptr);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
}

} // namespace

extern "C" {

int32_t debug_app_list_entry(void* context) {
    (void)context;
    DebugAppList* app = debug_app_list_alloc();
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    // Blocks here until the exit signal stops the loop.
    mivo_event_loop_run(app->event_loop);
    debug_app_list_free(app);
    return 0;
}

void debug_app_list_describe(SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_fill(descriptor, &kDebugAppListLook);
}

} // extern "C"
