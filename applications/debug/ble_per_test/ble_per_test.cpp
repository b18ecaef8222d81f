// The BLE packet-error-rate test.
#include "ble_per_test/ble_per_test.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "per_test_frame/per_test_frame.h"
#include "power/power.h"

// Lets the user set up a BLE packet test on a list of eight rows and turns the choices into shell
// commands for the radio test driver. ble_per_test_app supplies the settings, the callbacks and
// the texts, while the shared frame handles the screen and the run. A changed row is written into
// settings by changed, ble_per_test_format_start renders the settings as text, and
// ble_per_test_update shows the counters that come back. On leaving, the driver ends first, then
// the frame and the app structure are freed, and the device reboots.
#define TAG "BlePerTest"
#define CLI_TAG "BlePerCli"

namespace {

const VarItemKeyValue kModeWork[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
const char* const kModes[] = {"Tx", "Rx"};
const VarItemKeyValue kHopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
// The second number is what gets sent, not the row's position: the last entry sits at position 10
// but stands for 127.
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
    PerTestFrame frame;
    BlePerCliSettings settings;
    VarItem* items[8];
    // Owns the characters that the keys in channels point to, so these strings must stay unchanged
    // while the list exists.
    std::string channel_texts[kChannelCount];
    VarItemKeyValue channels[kChannelCount];
};

// The driver outlives a test but never the application: it ends with it.
RadioTestCli* driver = nullptr;

// c is indexed by the RadioTestCliCounter constants. The GUI lock is taken here because the label
// belongs to the GUI.
void ble_per_test_update(const int64_t* c, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    gui_lock(app->frame.gui);
    label_set_text_fmt(app->frame.label_status,
                       "TxDones %" PRId64 "\nRssi %" PRId64 "\nCrcFallCnt %" PRId64
                       "\nCrcPassCnt %" PRId64,
                       c[RadioTestCliCounterTxDones], c[RadioTestCliCounterRssi],
                       c[RadioTestCliCounterCrcFailCnt], c[RadioTestCliCounterCrcPassCnt]);
    gui_unlock(app->frame.gui);
}

// Turns a row's selected position into the value paired with it. pairs must be the table the row
// was built with, or the position could point past its end.
int32_t key_value(VarItem* item, const VarItemKeyValue* pairs) {
    return pairs[var_item_get_value(item)].value;
}

// One callback serves all eight rows and tells them apart by comparing the item pointer with
// items, so the indexes here must match the order in ble_per_test_fill.
void changed(VarItem* item, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    BlePerCliSettings& s = app->settings;
    if(item == app->items[0]) {
        s.mode_work = static_cast<uint8_t>(key_value(item, kModeWork));
        MIVO_LOG_I(TAG, "Mode work set: %s", kModeWork[var_item_get_value(item)].key);
        MIVO_LOG_I(TAG, "Mode work value: %ld", static_cast<long>(s.mode_work));
    } else if(item == app->items[1]) {
        // This row has plain texts without paired values, so the position itself is stored: 0 for
        // Tx, 1 for Rx, the range that ble_per_test_format_start checks.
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
        // The spinbox is limited to 1 to 255, so the cast to uint8_t loses nothing.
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

void ble_per_test_fill(VarItemList* list, void* context) {
    auto* app = static_cast<BlePerTest*>(context);
    app->items[0] = var_item_list_add_selector_key_value(list, "Mode Work", nullptr, kModeWork,
                                                         count_of(kModeWork), changed, app);
    app->items[1] = var_item_list_add_selector(list, "Mode", nullptr, kModes, 2, changed, app);
    app->items[2] = var_item_list_add_selector_key_value(list, "Hopping", nullptr, kHopping,
                                                         count_of(kHopping), changed, app);
    // The channel table is built at run time, so ble_per_test_app must fill it before the frame is
    // given this callback.
    app->items[3] = var_item_list_add_selector_key_value(list, "Channel", nullptr, app->channels,
                                                         kChannelCount, changed, app);
    app->items[4] = var_item_list_add_selector_key_value(list, "Power", nullptr, kPower,
                                                         count_of(kPower), changed, app);
    app->items[5] =
        var_item_list_add_spinbox(list, "Payload Length", nullptr, 1, 255, 1, changed, app);
    app->items[6] = var_item_list_add_selector_key_value(
        list, "Payload Type", nullptr, kPayloadType, count_of(kPayloadType), changed, app);
    app->items[7] = var_item_list_add_selector_key_value(list, "Rate", nullptr, kRate,
                                                         count_of(kRate), changed, app);
    // These three rows start at the non-zero defaults that ble_per_test_app puts into settings;
    // the two places must be changed together, or the list would show something other than what is
    // sent. Power is chosen by its value 127, not by position.
    var_item_set_value_key_value(app->items[4], kPower, 127);
    var_item_set_value(app->items[5], 32);
    var_item_set_value_key_value(app->items[7], kRate, 1);
}

void ble_per_test_format(void* context, char* out, size_t size) {
    ble_per_test_format_start(&static_cast<BlePerTest*>(context)->settings, out, size);
}

// Constant and without state of its own; the callbacks find the running application through their
// context argument.
const PerTestFrameConfig kFrameConfig = {
    .tag = TAG,
    .title = "BlePerTest",
    .opened_text = "Init test",
    .failed_text = "Init test failed",
    .exit_text = "Exit test",
    .fill = ble_per_test_fill,
    .format_start = ble_per_test_format,
};

} // namespace

extern "C" {

void ble_per_test_format_start(const BlePerCliSettings* s, char* out, size_t size) {
    mivo_check(s != nullptr && out != nullptr && s->mode <= 1);
    // Writes seven name and value lines, then a last line with only tx or rx. The "mode" line
    // carries mode_work, while the field called mode picks that last word. The defaults give
    // "channel 0", "phy_rate 1", "payload_len 32" and so on, ending in "tx_power 127" and "tx".
    // Output longer than size is cut short.
    snprintf(out, size, "%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s\r\n",
             "channel", s->channel, "phy_rate", s->rate, "payload_len", s->payload_len,
             "payload_type", s->payload_type, "mode", s->mode_work, "hopping", s->hopping,
             "tx_power", s->tx_power, s->mode == 1 ? "rx" : "tx");
}

int32_t ble_per_test_app(void* context) {
    (void)context;
    // Created with new because the structure holds std::string members, which need their
    // constructors run; delete below matches it.
    auto* app = new BlePerTest();
    // In field order: burst, Tx, channel 0, rate value 1 (2Mbps), length 32, payload type 0, no
    // hopping and power 127.
    app->settings = BlePerCliSettings{0, 0, 0, 1, 32, 0, 0, 127};
    for(uint32_t i = 0; i < kChannelCount; i++) {
        // The text is the centre frequency in MHz, from 2402 for channel 0 to 2480 for channel 39,
        // while the stored value stays the channel number.
        app->channel_texts[i] = std::to_string(2402 + 2 * i);
        app->channels[i] = {app->channel_texts[i].c_str(), static_cast<int32_t>(i)};
    }
    // The driver stays between tests and ends with the application.
    const RadioTestCliFlow flow = {CLI_TAG,
                                   "BLE_CLI_event_loop",
                                   "ble_per_test\r\n",
                                   "stop\r\n",
                                   500,
                                   true,
                                   ble_per_test_update,
                                   app};
    // Passes the address of driver, not its value, and radio_test_cli_end below gets the same
    // address. The context app must outlive the frame.
    per_test_frame_alloc(&app->frame, &kFrameConfig, &driver, &flow, app);
    per_test_frame_run(&app->frame);

    // Every way out (Back or the exit signal) ends the driver before the
    // screen it draws into goes away.
    radio_test_cli_end(&driver, &app->frame.flow,
                       app->frame.test_state.load() == PerTestFrameStateRunning);
    per_test_frame_free(&app->frame);
    delete app;

    auto* power = mivo::record_open(records::power);
    // Asked for last, when the driver, the frame and the app structure are already gone.
    power_reboot(power, PowerRebootNormal);
    mivo_record_close(RECORD_POWER);
    return 0;
}

} // extern "C"
