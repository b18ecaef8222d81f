// The gui test application.
#include "gui_test/gui_test.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/var_item_list.h"

// Builds a settings list from selectors, spinboxes, a time box and a switch, and logs the new
// value when an item changes. Each item has its own callback, which reads the value from the item
// and ignores its context. GuiTestApp keeps just the handles needed to run and take down the
// screen; the current values stay in the list. A short Back stops the loop, and gui_test_app then
// frees everything.
#define TAG "GuiTest"

namespace {

// The item's value is used as an index into these arrays, so the order here is the order of the
// choices.
const char* const kModes[] = {"Rx", "Tx", "Hopping"};
const char* const kChannels[] = {"2402", "2440", "2480"};

struct GuiTestApp {
    MivoEventLoop* event_loop;
    Gui* gui;
    VarItemList* list;
};

void mode_changed(VarItem* item, void*) {
    MIVO_LOG_I(TAG, "Mode set: %s", kModes[var_item_get_value(item)]);
}
void channel_changed(VarItem* item, void*) {
    MIVO_LOG_I(TAG, "Channel set: %s", kChannels[var_item_get_value(item)]);
}
void power_changed(VarItem* item, void*) {
    MIVO_LOG_I(TAG, "Power set: %ld", static_cast<long>(var_item_get_value(item)));
}
void rate_changed(VarItem* item, void*) {
    // The unit is fixed text here and is given again where the item is added; a change has to be
    // made in both places.
    MIVO_LOG_I(TAG, "Data rate set: %ld %s", static_cast<long>(var_item_get_value(item)), "Mbps");
}
void time_changed(VarItem* item, void*) {
    // The value is in minutes: 125 is logged as 2:05 and 0 as 0:00, with no special case for the
    // flag set on the item.
    long minutes = var_item_get_value(item);
    MIVO_LOG_I(TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}
void value_changed(VarItem* item, void*) {
    MIVO_LOG_I(TAG, "Value set: %ld", static_cast<long>(var_item_get_value(item)));
}
void switch_changed(VarItem* item, void*) {
    MIVO_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

// Returns true just for the short Back it acts on; other keys and event types get false.
bool gui_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<GuiTestApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    mivo_event_loop_stop(app->event_loop);
    return true;
}

} // namespace

extern "C" int32_t gui_test_app(void* context) {
    (void)context;
    auto* app = static_cast<GuiTestApp*>(memmgr_calloc(1, sizeof(GuiTestApp)));
    app->event_loop = mivo_event_loop_alloc();
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->list = var_item_list_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_size(var_item_list_get_base(app->list), LV_PCT(100), LV_PCT(100));
    // The count 3 must match the array length, since the callbacks index kModes and kChannels
    // without a check.
    var_item_list_add_selector(app->list, "Mode", nullptr, kModes, 3, mode_changed, app);
    var_item_list_add_selector(app->list, "Channel", nullptr, kChannels, 3, channel_changed, app);
    var_item_list_add_spinbox(app->list, "Power", nullptr, 0, 6, 2, power_changed, app);
    var_item_list_add_spinbox(app->list, "Data Rate", "Mbps", 1, 2, 1, rate_changed, app);
    VarItem* time = var_item_list_add_timebox(app->list, "Time", 0, 180, 5, time_changed, app);
    var_item_set_flags(time, VAR_ITEM_FLAG_INFINITE_AT_MIN);
    VarItem* value =
        var_item_list_add_spinbox(app->list, "Value", nullptr, 0, 11, 1, value_changed, app);
    var_item_set_flags(value, VAR_ITEM_FLAG_INFINITE_AT_MAX);
    var_item_list_add_switch(app->list, "Switch", switch_changed, app);
    gui_layer_add_input_callback(layer, gui_test_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // The callback uses app->event_loop and the list lives on a gui widget, so both go before the
    // record, the loop and app.
    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, gui_test_input_callback);
    var_item_list_free(app->list);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}
