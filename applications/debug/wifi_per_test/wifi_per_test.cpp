// The Wi-Fi packet-error-rate test.
#include "wifi_per_test/wifi_per_test.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/var_item_list.h"
#include "radio_test_cli/radio_test_cli.h"

#define TAG "WifiPerTest"
#define CLI_TAG "WifiPerCli"

namespace {

constexpr const char* kFrontImage =
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

enum WifiPerTestState : uint8_t {
    WifiPerTestStateStop = 0,
    WifiPerTestStateLoading = 1,
    WifiPerTestStateRunning = 2,
    WifiPerTestStateStoping = 3,
};

enum : uint32_t {
    WifiPerTestCustomEventExit = 1,
    WifiPerTestCustomEventStartTest = 2,
    WifiPerTestCustomEventStopTest = 4,
};

const char* const kModeWork[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
const char* const kModes[] = {"Tx", "Rx"};
const VarItemKeyValue kChannels[] = {
    {"2412", 1}, {"2417", 2}, {"2422", 3},  {"2427", 4},  {"2432", 5},  {"2437", 6},  {"2442", 7},
    {"2447", 8}, {"2452", 9}, {"2457", 10}, {"2462", 11}, {"2467", 12}, {"2472", 13}, {"2484", 14}};
const VarItemKeyValue kPower[] = {
    {"2dBm", 2},   {"3dBm", 3},   {"4dBm", 4},   {"5dBm", 5},   {"6dBm", 6},   {"7dBm", 7},
    {"8dBm", 8},   {"9dBm", 9},   {"10dBm", 10}, {"11dBm", 11}, {"12dBm", 12}, {"13dBm", 13},
    {"14dBm", 14}, {"15dBm", 15}, {"16dBm", 16}, {"17dBm", 17}, {"18dBm", 18}, {"Max Power", 127}};
const char* const kRates[] = {
    "1",    "2",    "5.5",     "11",        "6",           "9",       "12",     "18",   "24",
    "36",   "48",   "54",      "MCS0",      "MCS1",        "MCS2",    "MCS3",   "MCS4", "MCS5",
    "MCS6", "MCS7", "MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"};

template <typename T, size_t N> constexpr uint32_t count_of(const T (&)[N]) {
    return N;
}

struct WifiPerTest {
    MivoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    std::atomic<bool> exit_on_back;
    Label* label;
    WifiPerCliSettings settings;
    std::atomic<uint8_t> test_state;
    Image* image_front;
    VarItem* items[5];
    RadioTestCli* driver;
    RadioTestCliFlow flow;
};

void wifi_per_test_update(const int64_t* c, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    gui_lock(app->gui);
    label_set_text_fmt(app->label_status,
                       "Rssi %" PRId64 "\nCrcFallCnt %" PRId64 "\nCrcPassCnt %" PRId64,
                       c[RadioTestCliCounterRssi], c[RadioTestCliCounterCrcFailCnt],
                       c[RadioTestCliCounterCrcPassCnt]);
    gui_unlock(app->gui);
}

void changed(VarItem* item, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    WifiPerCliSettings& s = app->settings;
    int32_t index = var_item_get_value(item);
    if(item == app->items[0]) {
        s.mode_work = kModeWork[index];
        MIVO_LOG_I(TAG, "Mode work set: %s", s.mode_work);
    } else if(item == app->items[1]) {
        s.mode = static_cast<uint8_t>(index);
        MIVO_LOG_I(TAG, "Mode set: %s", kModes[index]);
    } else if(item == app->items[2]) {
        s.channel = static_cast<uint8_t>(kChannels[index].value);
        MIVO_LOG_I(TAG, "Channel set: %s", kChannels[index].key);
        MIVO_LOG_I(TAG, "Channel value: %ld", static_cast<long>(s.channel));
    } else if(item == app->items[3]) {
        s.tx_power = static_cast<uint8_t>(kPower[index].value);
        MIVO_LOG_I(TAG, "Power set: %s", kPower[index].key);
        MIVO_LOG_I(TAG, "Power value: %ld", static_cast<long>(s.tx_power));
    } else if(item == app->items[4]) {
        s.rate = kRates[index];
        MIVO_LOG_I(TAG, "Rate set: %s", s.rate);
    }
}

bool wifi_per_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    uint8_t state = app->test_state.load();
    if(event->type == InputTypeLong && event->key == InputKeyStart) {
        if(state == WifiPerTestStateRunning) {
            mivo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStopTest);
        } else if(state == WifiPerTestStateStop) {
            app->test_state.store(WifiPerTestStateLoading);
            mivo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStartTest);
        }
        return true;
    }
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        if(state == WifiPerTestStateRunning) {
            mivo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventStopTest);
        } else {
            app->exit_on_back.store(true);
            mivo_event_loop_set_custom_event(app->event_loop, WifiPerTestCustomEventExit);
        }
        return true;
    }
    return state != WifiPerTestStateStop;
}

void wifi_per_test_show_list(WifiPerTest* app, bool list) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->var_list), list);
    widget_set_visible(label_get_base(app->label_status), !list);
    gui_unlock(app->gui);
}

void wifi_per_test_start(WifiPerTest* app) {
    char text[256];
    wifi_per_test_format_start(&app->settings, text, sizeof(text));
    if(radio_test_cli_start_test(&app->driver, &app->flow, text) == RadioTestCliStartFailed) {
        app->test_state.store(WifiPerTestStateStop);
        // Logged once Start is taken again.
        MIVO_LOG_E(TAG, "Start test failed");
        return;
    }
    MIVO_LOG_I(TAG, "Start test");
    wifi_per_test_show_list(app, false);
    app->test_state.store(WifiPerTestStateRunning);
}

void wifi_per_test_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    if((events & WifiPerTestCustomEventExit) && app->exit_on_back.load()) {
        mivo_event_loop_stop(app->event_loop);
        return;
    }
    if((events & WifiPerTestCustomEventStartTest) &&
       app->test_state.load() == WifiPerTestStateLoading)
        wifi_per_test_start(app);
    if((events & WifiPerTestCustomEventStopTest) &&
       app->test_state.load() == WifiPerTestStateRunning) {
        app->test_state.store(WifiPerTestStateStoping);
        MIVO_LOG_I(TAG, "Stop test");
        radio_test_cli_stop_test(&app->driver, &app->flow);
        wifi_per_test_show_list(app, true);
        app->test_state.store(WifiPerTestStateStop);
    }
}

} // namespace

extern "C" {

void wifi_per_test_format_start(const WifiPerCliSettings* s, char* out, size_t size) {
    mivo_check(s != nullptr && out != nullptr && s->mode <= 1);
    int n = snprintf(out, size, "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n", "set_power", s->tx_power,
                     "set_rate", s->rate, "set_channel", s->channel, "set_mode", s->mode_work);
    if(n < 0 || static_cast<size_t>(n) >= size)
        return;
    if(s->mode == 1)
        snprintf(out + n, size - static_cast<size_t>(n), "%s 1000\r\n", "rx");
    else
        snprintf(out + n, size - static_cast<size_t>(n), "%s\r\n", "tx_start");
}

int32_t wifi_per_test_app(void* context) {
    (void)context;
    auto* app = new WifiPerTest();
    app->settings = WifiPerCliSettings{"burst", 0, 1, "6", 127};
    // Each stop ends the driver; the next test starts a new one.
    app->flow = RadioTestCliFlow{CLI_TAG,
                                 "WiFi_CLI_event_loop",
                                 "wifi_rf_test\r\n",
                                 "tx_stop\r\n",
                                 1000,
                                 false,
                                 wifi_per_test_update,
                                 app};
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop, wifi_per_test_custom_event_callback,
                                              app);
    app->gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    widget_set_pos(var_item_list_get_base(app->var_list), 0, 15);
    widget_set_size(var_item_list_get_base(app->var_list), LV_PCT(100), 65);
    app->items[0] = var_item_list_add_selector(app->var_list, "Mode Work", nullptr, kModeWork,
                                               count_of(kModeWork), changed, app);
    app->items[1] =
        var_item_list_add_selector(app->var_list, "Mode", nullptr, kModes, 2, changed, app);
    app->items[2] = var_item_list_add_selector_key_value(
        app->var_list, "Channel", nullptr, kChannels, count_of(kChannels), changed, app);
    app->items[3] = var_item_list_add_selector_key_value(app->var_list, "Power", nullptr, kPower,
                                                         count_of(kPower), changed, app);
    app->items[4] = var_item_list_add_selector(app->var_list, "Rate", nullptr, kRates,
                                               count_of(kRates), changed, app);
    var_item_set_value_key_value(app->items[3], kPower, 127);
    var_item_set_value(app->items[4], 4);
    app->label_status = label_alloc(back);
    widget_set_pos(label_get_base(app->label_status), 0, 20);
    widget_set_height(label_get_base(app->label_status), 50);
    widget_set_visible(label_get_base(app->label_status), false);
    GuiLayer* top = gui_get_layer(app->gui, GuiLayerIdTop);
    app->label = label_alloc(gui_layer_get_root_widget(top, GuiDisplayIdBack));
    widget_set_pos(label_get_base(app->label), 10, 0);
    label_set_text(app->label, "WifiPerTest");
    app->image_front = image_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, kFrontImage);
    gui_layer_add_input_callback(main, wifi_per_test_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // Every way out (Back or the exit signal) ends the driver before the
    // screen it draws into goes away.
    // Each stop ends the driver, so one left runs a test.
    if(app->driver != nullptr) {
        MIVO_LOG_I(TAG, "Stop test");
        radio_test_cli_end(&app->driver, &app->flow, true);
    }
    gui_lock(app->gui);
    gui_layer_remove_input_callback(main, wifi_per_test_input_callback);
    var_item_list_free(app->var_list);
    label_free(app->label_status);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    delete app;
    return 0;
}

} // extern "C"
