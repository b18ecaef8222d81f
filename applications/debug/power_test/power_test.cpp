// The power test application.
#include "power_test/power_test.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui_modules/canvas.h"
#include "gui_modules/label.h"
#include "gui_modules/submenu.h"
#include "toolbox/color.h"

#define TAG "PowerTest"

namespace {

// Period of the info redraw, twice a second.
constexpr uint32_t kTickMs = 500;
constexpr uint32_t kQueueSize = 8;
constexpr uint8_t kBrightnessFull = 100;
constexpr uint8_t kBrightnessAuto = 255;

// The canvas scene lies on top of the info scene, whose labels and timer stay alive beneath it.
enum PowerTestScene : uint8_t {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
};

// The values from PowerTestInfo on double as menu row indices: the row's index is posted unchanged
// as the event.
enum : uint32_t {
    PowerTestBack = 0,
    PowerTestOK = 1,
    PowerTestInfo = 2,
    PowerTestOff = 3,
    PowerTestReboot = 4,
};

// Charge status field of the second status byte (bits 7 to 5).
enum : uint8_t {
    ChargeStatusTrickle = 1,
    ChargeStatusPre = 2,
    ChargeStatusFast = 3,
    ChargeStatusTaper = 4,
    ChargeStatusTopOff = 6,
};

// The widget pointers belong to scenes: submenus to the menu, labels to info and canvas, the
// canvas to the canvas scene. They are set on entering and null again after leaving.
struct PowerTest {
    MivoEventLoop* event_loop;
    MivoMessageQueue* queue;
    MivoEventLoopTimer* tick;
    Gui* gui;
    Power* power;
    FrontDisplaySrv* front_display;
    Submenu* submenu_front;
    Submenu* submenu_back;
    Canvas* canvas_front;
    Label* label_front;
    Label* label_back;
    // Read and changed on the application thread; the input callback just posts and never looks at
    // it.
    PowerTestScene scene;
};

void power_test_post(PowerTest* app, uint32_t event) {
    debug_tools_offer(app->queue, &event, TAG);
}

void power_test_menu_callback(uint32_t index, void* context) {
    power_test_post(static_cast<PowerTest*>(context), index);
}

// Back is reported as handled. Ok is posted but returns false, so the menu can also receive it and
// run the selected row's callback.
bool power_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<PowerTest*>(context);
    if(event->type != InputTypeShort)
        return false;
    if(event->key == InputKeyBack) {
        power_test_post(app, PowerTestBack);
        return true;
    }
    if(event->key == InputKeyOk)
        power_test_post(app, PowerTestOK);
    return false;
}

// Takes the GUI lock itself, so it is called without it.
void power_test_menu_enter(PowerTest* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    app->submenu_front = submenu_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    app->submenu_back = submenu_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    const struct {
        const char* name;
        uint32_t index;
    } items[] = {{"Off", PowerTestOff}, {"Reboot", PowerTestReboot}, {"Info", PowerTestInfo}};
    for(const auto& item : items) {
        submenu_add_item(app->submenu_front, item.name, item.index, power_test_menu_callback, app);
        // The back display's copy of the menu has no callback, so one Ok cannot post the same row
        // twice.
        submenu_add_item(app->submenu_back, item.name, item.index, nullptr, nullptr);
    }
    gui_unlock(app->gui);
    app->scene = PowerTestSceneMenu;
}

void power_test_menu_exit(PowerTest* app) {
    gui_lock(app->gui);
    submenu_free(app->submenu_front);
    submenu_free(app->submenu_back);
    app->submenu_front = app->submenu_back = nullptr;
    gui_unlock(app->gui);
}

// Needs both labels, so it may run in the info and canvas scenes but not in the menu. Reads the
// power data once, so both displays show the same sample.
void power_test_draw_info(PowerTest* app) {
    PowerInfo info;
    power_get_info(app->power, &info);
    const uint8_t* status = info.debug.charger_status;
    if(status[2] & (1U << 2))
        MIVO_LOG_I(TAG, "r");
    if(status[3] & (1U << 1))
        MIVO_LOG_I(TAG, "p");
    if(status[3] & (1U << 2))
        MIVO_LOG_I(TAG, "t");
    if(status[3] & (1U << 3))
        MIVO_LOG_I(TAG, "c");
    // The texts are formatted outside the GUI lock, which then covers just the two label updates.
    MivoString* front = mivo_string_alloc();
    MivoString* back = mivo_string_alloc();
    power_test_format_front(&info, front);
    power_test_format_back(&info, back);
    gui_lock(app->gui);
    label_set_text(app->label_front, mivo_string_get_cstr(front));
    label_set_text(app->label_back, mivo_string_get_cstr(back));
    gui_unlock(app->gui);
    mivo_string_free(front);
    mivo_string_free(back);
}

// The tick redraws on the application thread itself: posting it into the
// one-slot queue could block the queue's only reader on itself.
void power_test_tick_callback(void* context) {
    auto* app = static_cast<PowerTest*>(context);
    // The menu scene has no labels to draw into. In the canvas scene the covered labels are kept
    // up to date, so they are current when the canvas goes away.
    if(app->scene != PowerTestSceneMenu)
        power_test_draw_info(app);
}

void power_test_info_enter(PowerTest* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    app->label_front = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->label_front), AlignLeftMid);
    app->label_back = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    gui_unlock(app->gui);
    app->scene = PowerTestSceneInfo;
    // Draws at once, because the first tick comes 500 ms later. The lock has been released by now,
    // as drawing takes it again.
    power_test_draw_info(app);
    mivo_event_loop_timer_start(app->tick, kTickMs);
}

void power_test_info_exit(PowerTest* app) {
    // The timer stops before the labels are freed, or a later tick could draw into them.
    mivo_event_loop_timer_stop(app->tick);
    gui_lock(app->gui);
    label_free(app->label_front);
    label_free(app->label_back);
    app->label_front = app->label_back = nullptr;
    gui_unlock(app->gui);
}

// Covers the front display with a 72 by 16 white area at full brightness. The info labels are not
// freed.
void power_test_canvas_enter(PowerTest* app) {
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    app->canvas_front = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), 72, 16);
    canvas_draw_begin(app->canvas_front);
    canvas_set_fill_color(app->canvas_front, color_hexa_to_rgb(0xFFFFFFFFU));
    canvas_fill(app->canvas_front);
    canvas_draw_end(app->canvas_front);
    gui_unlock(app->gui);
    front_display_set_brightness(app->front_display, kBrightnessFull);
    app->scene = PowerTestSceneCanvas;
}

// Does not set the scene: each caller puts it back to info itself.
void power_test_canvas_exit(PowerTest* app) {
    gui_lock(app->gui);
    canvas_free(app->canvas_front);
    app->canvas_front = nullptr;
    gui_unlock(app->gui);
    front_display_set_brightness(app->front_display, kBrightnessAuto);
}

void power_test_handle(PowerTest* app, uint32_t event) {
    switch(event) {
        case PowerTestInfo:
            // The scene check keeps a second Info event from building the labels twice and losing
            // the first pair.
            if(app->scene == PowerTestSceneMenu) {
                power_test_menu_exit(app);
                power_test_info_enter(app);
            }
            break;
        case PowerTestOff:
            // A refused power-off is just logged; the application carries on in the same scene.
            if(!power_off(app->power))
                MIVO_LOG_W(TAG, "Power off refused");
            break;
        case PowerTestReboot:
            power_reboot(app->power, PowerRebootNormal);
            break;
        case PowerTestOK:
            // An Ok that picks a menu row arrives here first, while the scene is still the menu,
            // and is ignored. The row's own event follows. In the reverse order, picking Info
            // would jump straight to the canvas.
            if(app->scene == PowerTestSceneInfo)
                power_test_canvas_enter(app);
            break;
        case PowerTestBack:
            // Back goes up one level at a time: canvas to info, info to menu, menu to the end of
            // the application. Returning to info needs no enter call, since its labels and timer
            // were kept.
            if(app->scene == PowerTestSceneCanvas) {
                power_test_canvas_exit(app);
                app->scene = PowerTestSceneInfo;
            } else if(app->scene == PowerTestSceneInfo) {
                power_test_info_exit(app);
                power_test_menu_enter(app);
            } else {
                mivo_event_loop_stop(app->event_loop);
            }
            break;
        default:
            mivo_crash("Unknown power test event");
    }
}

void power_test_queue_callback(void* object, void* context) {
    auto* app = static_cast<PowerTest*>(context);
    uint32_t event;
    // Empties the queue in one call. Events behind a Back that stopped the loop are still handled,
    // so the scene can change once more before the run call returns.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) == MivoStatusOk)
        power_test_handle(app, event);
}

} // namespace

extern "C" {

// Not charging gives "Idle" whatever the status byte says. Otherwise the top three bits choose the
// text: 0x60 >> 5 is 3, "Fast chrg". The unlisted values 0, 5 and 7 fall back to the full-charge
// flag. The result is a literal, not to be freed.
const char* power_test_state_text(const PowerInfo* info) {
    mivo_check(info != nullptr);
    if(!info->is_charging)
        return "Idle";
    switch(info->debug.charger_status[1] >> 5) {
        case ChargeStatusTrickle:
            return "Tr chrg";
        case ChargeStatusPre:
            return "Prechrg";
        case ChargeStatusFast:
            return "Fast chrg";
        case ChargeStatusTaper:
            return "Tap chrg";
        case ChargeStatusTopOff:
            return "TopOff chrg";
        default:
            return info->is_full_charged ? "Chrgd" : "Chrg";
    }
}

// When several bits are set the highest of the four wins: 0x06 has bits 2 and 1 set and gives "C".
// With none set the mark is empty.
const char* power_test_temperature_mark(const PowerInfo* info) {
    mivo_check(info != nullptr);
    const uint8_t s = info->debug.charger_status[4];
    if(s & (1U << 3))
        return "-";
    if(s & (1U << 2))
        return "C";
    if(s & (1U << 1))
        return "W";
    if(s & (1U << 0))
        return "H";
    return "";
}

// Dividing by 1000 turns the stored voltages into volts: 3850 prints as "B3.85V". The last %s on
// the first line always gets an empty text, so without a temperature mark that line ends in a
// space. A null info is caught by the state text helper's check.
void power_test_format_front(const PowerInfo* info, MivoString* text) {
    mivo_string_printf(
        text, "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", power_test_state_text(info),
        static_cast<unsigned>(info->charge), power_test_temperature_mark(info), "",
        static_cast<double>(info->voltage_battery) / 1000.0,
        static_cast<double>(info->voltage_usb) / 1000.0,
        static_cast<double>(power_get_temperature_battery_celsius(info->temperature_battery)));
}

// Same first line as the front text, with the currents added and scaled the same way: 1500 prints
// as "1.50A".
void power_test_format_back(const PowerInfo* info, MivoString* text) {
    mivo_string_printf(
        text, "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA",
        power_test_state_text(info), static_cast<unsigned>(info->charge),
        power_test_temperature_mark(info), "", static_cast<double>(info->voltage_battery) / 1000.0,
        static_cast<double>(info->current_battery) / 1000.0,
        static_cast<double>(power_get_temperature_battery_celsius(info->temperature_battery)),
        static_cast<double>(info->voltage_usb) / 1000.0,
        static_cast<double>(info->current_usb) / 1000.0);
}

int32_t power_test_app(void* context) {
    (void)context;
    auto* app = static_cast<PowerTest*>(memmgr_calloc(1, sizeof(PowerTest)));
    app->event_loop = mivo_event_loop_alloc();
    // One Ok posts twice (the key, then the menu row it picks): a single
    // slot would drop the row whenever this thread is slow to empty it.
    app->queue = mivo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    // Allocated here but not started; entering the info scene starts it.
    app->tick = mivo_event_loop_timer_alloc(app->event_loop, power_test_tick_callback,
                                            MivoEventLoopTimerTypePeriodic, app);
    app->gui = mivo::record_open(records::gui);
    app->power = mivo::record_open(records::power);
    app->front_display = mivo::record_open(records::front_display);
    // Subscribed before the input callback is added, so the first key already has a reader once
    // the loop runs.
    mivo_event_loop_subscribe_message_queue(app->event_loop, app->queue, MivoEventLoopEventIn,
                                            power_test_queue_callback, app);
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_test_input_callback,
                                 app);
    gui_unlock(app->gui);
    power_test_menu_enter(app);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // The loop may end with any scene open, so the open one is taken down here, canvas first and
    // then the info beneath it. This comes before the records are closed, because leaving the
    // canvas still sets the front display's brightness.
    if(app->scene == PowerTestSceneCanvas) {
        power_test_canvas_exit(app);
        app->scene = PowerTestSceneInfo;
    }
    if(app->scene == PowerTestSceneInfo)
        power_test_info_exit(app);
    else
        power_test_menu_exit(app);
    gui_lock(app->gui);
    // Keys pressed up to this point still post into the queue, so it is freed afterwards.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    power_test_input_callback);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    mivo_record_close(RECORD_POWER);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_unsubscribe(app->event_loop, app->queue);
    mivo_message_queue_free(app->queue);
    mivo_event_loop_timer_free(app->tick);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}

} // extern "C"
