// The BLE packet-error-rate test.
#include "ble_per_test/ble_per_test.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/var_item_list.h"
#include "power/power.h"
#include "radio_test_cli/radio_test_cli.h"

#define TAG "BlePerTest"
#define CLI_TAG "BlePerCli"

namespace {

constexpr const char* kFrontImage =
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

enum BLEPerTestState : uint8_t {
    BLEPerTestStateStop = 0,
    BLEPerTestStateLoading = 1,
    BLEPerTestStateRunning = 2,
    BLEPerTestStateStoping = 3,
};

enum : uint32_t {
    BlePerTestCustomEventExit = 1,
    BlePerTestCustomEventStartTest = 2,
    BlePerTestCustomEventStopTest = 4,
};

const VarItemKeyValue kModeWork[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
const char* const kModes[] = {"Tx", "Rx"};
const VarItemKeyValue kHopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
const VarItemKeyValue kPower[] = {{"1dBm", 1}, {"2dBm", 2},   {"3dBm", 3},       {"4dBm", 4},
                                  {"5dBm", 5}, {"6dBm", 6},   {"7dBm", 7},       {"8dBm", 8},
                                  {"9dBm", 9}, {"10dBm", 10}, {"Max Power", 127}};
const VarItemKeyValue kPayloadType[] = {{"PRBS9", 0},    {"11110000", 1}, {"10101010", 2},
                                        {"PRBS15", 3},   {"11111111", 4}, {"00000000", 5},
                                        {"00001111", 6}, {"01010101", 7}};
const VarItemKeyValue kRate[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};
constexpr uint32_t kChannelCount = 40;

template <size_t N> constexpr uint32_t count_of(const VarItemKeyValue (&)[N]) {
    return N;
}

struct BlePerTest {
    MivoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status;
    std::atomic<bool> exit_on_back;
    Label* label;
    BlePerCliSettings settings;
    std::atomic<uint8_t> test_state;
    Image* image_front;
    VarItem* items[8];
    std::string channel_texts[kChannelCount];
    VarItemKeyValue channels[kChannelCount];
    RadioTestCliFlow flow;
};

// The driver outlives a test but never the application: it ends with it.
RadioTestCli* driver = nullptr;

void ble_per_test_update(const int64_t* c, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    gui_lock(app->gui);
    label_set_text_fmt(app->label_status,
                       "TxDones %" PRId64 "\nRssi %" PRId64 "\nCrcFallCnt %" PRId64
                       "\nCrcPassCnt %" PRId64,
                       c[RadioTestCliCounterTxDones], c[RadioTestCliCounterRssi],
                       c[RadioTestCliCounterCrcFailCnt], c[RadioTestCliCounterCrcPassCnt]);
    gui_unlock(app->gui);
}

int32_t key_value(VarItem* item, const VarItemKeyValue* pairs) {
    return pairs[var_item_get_value(item)].value;
}

void changed(VarItem* item, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    BlePerCliSettings& s = app->settings;
    if(item == app->items[0]) {
        s.mode_work = static_cast<uint8_t>(key_value(item, kModeWork));
        MIVO_LOG_I(TAG, "Mode work set: %s", kModeWork[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Mode work value: %ld", static_cast<long>(s.mode_work));
    } else if(item == app->items[1]) {
        s.mode = static_cast<uint8_t>(var_item_get_value(item));
        MIVO_LOG_I(TAG, "Mode set: %s", kModes[s.mode]);
    } else if(item == app->items[2]) {
        s.hopping = static_cast<uint8_t>(key_value(item, kHopping));
        MIVO_LOG_I(TAG, "Hopping set: %s", kHopping[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Hopping value: %ld", static_cast<long>(s.hopping));
    } else if(item == app->items[3]) {
        s.channel = static_cast<uint8_t>(key_value(item, app->channels));
        MIVO_LOG_I(TAG, "Channel set: %s", app->channels[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Channel value: %ld", static_cast<long>(s.channel));
    } else if(item == app->items[4]) {
        s.tx_power = static_cast<uint8_t>(key_value(item, kPower));
        MIVO_LOG_I(TAG, "Power set: %s", kPower[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Power value: %ld", static_cast<long>(s.tx_power));
    } else if(item == app->items[5]) {
        s.payload_len = static_cast<uint8_t>(var_item_get_value(item));
        MIVO_LOG_I(TAG, "Payload length set: %ld", static_cast<long>(s.payload_len));
    } else if(item == app->items[6]) {
        s.payload_type = static_cast<uint8_t>(key_value(item, kPayloadType));
        MIVO_LOG_I(TAG, "Payload type set: %s", kPayloadType[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Payload type value: %ld", static_cast<long>(s.payload_type));
    } else if(item == app->items[7]) {
        s.rate = static_cast<uint8_t>(key_value(item, kRate));
        MIVO_LOG_I(TAG, "Rate set: %s", kRate[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Rate value: %ld", static_cast<long>(s.rate));
    }
}

bool ble_per_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    uint8_t state = app->test_state.load();
    if(event->type == InputTypeLong && event->key == InputKeyStart) {
        if(state == BLEPerTestStateRunning) {
            mivo_event_loop_set_custom_event(app->event_loop, BlePerTestCustomEventStopTest);
        } else if(state == BLEPerTestStateStop) {
            app->test_state.store(BLEPerTestStateLoading);
            mivo_event_loop_set_custom_event(app->event_loop, BlePerTestCustomEventStartTest);
        }
        return true;
    }
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        if(state == BLEPerTestStateRunning) {
            mivo_event_loop_set_custom_event(app->event_loop, BlePerTestCustomEventStopTest);
        } else {
            app->exit_on_back.store(true);
            mivo_event_loop_set_custom_event(app->event_loop, BlePerTestCustomEventExit);
        }
        return true;
    }
    return state != BLEPerTestStateStop;
}

void ble_per_test_show_list(BlePerTest* app, bool list) {
    gui_lock(app->gui);
    widget_set_visible(var_item_list_get_base(app->var_list), list);
    widget_set_visible(label_get_base(app->label_status), !list);
    gui_unlock(app->gui);
}

void ble_per_test_start(BlePerTest* app) {
    char text[256];
    ble_per_test_format_start(&app->settings, text, sizeof(text));
    switch(radio_test_cli_start_test(&driver, &app->flow, text)) {
        case RadioTestCliStartFailed:
            MIVO_LOG_E(TAG, "Init test failed");
            app->test_state.store(BLEPerTestStateStop);
            return;
        case RadioTestCliStartOpened:
            MIVO_LOG_I(TAG, "Init test");
            break;
        case RadioTestCliStartReused:
            MIVO_LOG_I(TAG, "Start test");
            break;
    }
    ble_per_test_show_list(app, false);
    app->test_state.store(BLEPerTestStateRunning);
}

void ble_per_test_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    if((events & BlePerTestCustomEventExit) && app->exit_on_back.load()) {
        MIVO_LOG_I(TAG, "Exit test");
        mivo_event_loop_stop(app->event_loop);
        // Nothing else of this batch runs once leaving has begun.
        return;
    }
    if(events & BlePerTestCustomEventStartTest) {
        if(app->test_state.load() == BLEPerTestStateLoading)
            ble_per_test_start(app);
    }
    if(events & BlePerTestCustomEventStopTest) {
        if(app->test_state.load() == BLEPerTestStateRunning) {
            app->test_state.store(BLEPerTestStateStoping);
            MIVO_LOG_I(TAG, "Stop test");
            radio_test_cli_stop_test(&driver, &app->flow);
            ble_per_test_show_list(app, true);
            app->test_state.store(BLEPerTestStateStop);
        }
    }
}

} // namespace

extern "C" {

void ble_per_test_format_start(const BlePerCliSettings* s, char* out, size_t size) {
    mivo_check(s != nullptr && out != nullptr && s->mode <= 1);
    snprintf(out, size, "%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s\r\n",
             "channel", s->channel, "phy_rate", s->rate, "payload_len", s->payload_len,
             "payload_type", s->payload_type, "mode", s->mode_work, "hopping", s->hopping,
             "tx_power", s->tx_power, s->mode == 1 ? "rx" : "tx");
}

int32_t ble_per_test_app(void* context) {
    (void)context;
    auto* app = new BlePerTest();
    app->settings = BlePerCliSettings{0, 0, 0, 1, 32, 0, 0, 127};
    // The driver stays between tests and ends with the application.
    app->flow = RadioTestCliFlow{CLI_TAG,
                                 "BLE_CLI_event_loop",
                                 "ble_per_test\r\n",
                                 "stop\r\n",
                                 500,
                                 true,
                                 ble_per_test_update,
                                 app};
    for(uint32_t i = 0; i < kChannelCount; i++) {
        app->channel_texts[i] = std::to_string(2402 + 2 * i);
        app->channels[i] = {app->channel_texts[i].c_str(), static_cast<int32_t>(i)};
    }
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop, ble_per_test_custom_event_callback,
                                              app);
    app->gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    widget_set_pos(var_item_list_get_base(app->var_list), 0, 15);
    widget_set_size(var_item_list_get_base(app->var_list), LV_PCT(100), 65);
    app->items[0] = var_item_list_add_selector_key_value(
        app->var_list, "Mode Work", nullptr, kModeWork, count_of(kModeWork), changed, app);
    app->items[1] =
        var_item_list_add_selector(app->var_list, "Mode", nullptr, kModes, 2, changed, app);
    app->items[2] = var_item_list_add_selector_key_value(
        app->var_list, "Hopping", nullptr, kHopping, count_of(kHopping), changed, app);
    app->items[3] = var_item_list_add_selector_key_value(
        app->var_list, "Channel", nullptr, app->channels, kChannelCount, changed, app);
    app->items[4] = var_item_list_add_selector_key_value(app->var_list, "Power", nullptr, kPower,
                                                         count_of(kPower), changed, app);
    app->items[5] = var_item_list_add_spinbox(app->var_list, "Payload Length", nullptr, 1, 255, 1,
                                              changed, app);
    app->items[6] = var_item_list_add_selector_key_value(
        app->var_list, "Payload Type", nullptr, kPayloadType, count_of(kPayloadType), changed, app);
    app->items[7] = var_item_list_add_selector_key_value(app->var_list, "Rate", nullptr, kRate,
                                                         count_of(kRate), changed, app);
    var_item_set_value_key_value(app->items[4], kPower, 127);
    var_item_set_value(app->items[5], 32);
    var_item_set_value_key_value(app->items[7], kRate, 1);
    app->label_status = label_alloc(back);
    widget_set_pos(label_get_base(app->label_status), 0, 20);
    widget_set_height(label_get_base(app->label_status), 50);
    widget_set_visible(label_get_base(app->label_status), false);
    GuiLayer* top = gui_get_layer(app->gui, GuiLayerIdTop);
    app->label = label_alloc(gui_layer_get_root_widget(top, GuiDisplayIdBack));
    widget_set_pos(label_get_base(app->label), 10, 0);
    label_set_text(app->label, "BlePerTest");
    app->image_front = image_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, kFrontImage);
    gui_layer_add_input_callback(main, ble_per_test_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // Every way out (Back or the exit signal) ends the driver before the
    // screen it draws into goes away.
    radio_test_cli_end(&driver, &app->flow, app->test_state.load() == BLEPerTestStateRunning);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(main, ble_per_test_input_callback);
    var_item_list_free(app->var_list);
    label_free(app->label_status);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    delete app;

    auto* power = static_cast<Power*>(mivo_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    mivo_record_close(RECORD_POWER);
    return 0;
}

} // extern "C"
