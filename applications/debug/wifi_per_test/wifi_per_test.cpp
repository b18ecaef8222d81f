// The Wi-Fi packet-error-rate test.
#include "wifi_per_test/wifi_per_test.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/check.h"
#include "core/log.h"
#include "per_test_frame/per_test_frame.h"

// Lets the user pick radio parameters and turns them into shell commands for a packet-error-rate
// test. The settings object is the centre: each selector writes its choice there through one
// shared change callback, and the command text is formatted from it. The generic test frame gets
// the functions that fill the list and format the commands, while the flow describes the shell
// session and the callback that prints counters. The tables tie both sides together, since a
// selector's position is used as an index into the same table it was filled from.
#define TAG "WifiPerTest"
#define CLI_TAG "WifiPerCli"

namespace {

// These strings are sent unchanged as the argument of set_mode, so editing one changes the command
// and not just the label.
const char* const kModeWork[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
// The position is stored as the mode itself, so the order is fixed: 0 has to stay Tx and 1 Rx.
const char* const kModes[] = {"Tx", "Rx"};
// Shows the centre frequency in MHz and stores the channel number. Channels 1 to 13 follow 2407 +
// 5 * n, so channel 6 is 2437. Channel 14 lies outside that grid at 2484.
const VarItemKeyValue kChannels[] = {
    {"2412", 1}, {"2417", 2}, {"2422", 3},  {"2427", 4},  {"2432", 5},  {"2437", 6},  {"2442", 7},
    {"2447", 8}, {"2452", 9}, {"2457", 10}, {"2462", 11}, {"2467", 12}, {"2472", 13}, {"2484", 14}};
// The number is what set_power sends. For the dBm entries it equals the label, while "Max Power"
// sends 127.
const VarItemKeyValue kPower[] = {
    {"2dBm", 2},   {"3dBm", 3},   {"4dBm", 4},   {"5dBm", 5},   {"6dBm", 6},   {"7dBm", 7},
    {"8dBm", 8},   {"9dBm", 9},   {"10dBm", 10}, {"11dBm", 11}, {"12dBm", 12}, {"13dBm", 13},
    {"14dBm", 14}, {"15dBm", 15}, {"16dBm", 16}, {"17dBm", 17}, {"18dBm", 18}, {"Max Power", 127}};
const char* const kRates[] = {
    "1",    "2",    "5.5",     "11",        "6",           "9",       "12",     "18",   "24",
    "36",   "48",   "54",      "MCS0",      "MCS1",        "MCS2",    "MCS3",   "MCS4", "MCS5",
    "MCS6", "MCS7", "MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"};

// Takes the array by reference, so the length is known at compile time and passing a plain pointer
// does not compile.
template <typename T, size_t N> constexpr uint32_t count_of(const T (&)[N]) {
    return N;
}

struct WifiPerTest {
    PerTestFrame frame;
    WifiPerCliSettings settings;
    VarItem* items[5];
    // Null while no test is running. The way out of the application relies on this to decide
    // whether there is something to stop.
    RadioTestCli* driver;
};

void wifi_per_test_update(const int64_t* c, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    gui_lock(app->frame.gui);
    label_set_text_fmt(app->frame.label_status,
                       "Rssi %" PRId64 "\nCrcFallCnt %" PRId64 "\nCrcPassCnt %" PRId64,
                       c[RadioTestCliCounterRssi], c[RadioTestCliCounterCrcFailCnt],
                       c[RadioTestCliCounterCrcPassCnt]);
    gui_unlock(app->frame.gui);
}

// Shared by all five selectors, which are told apart by comparing the item pointer with the stored
// ones. The order of the items must therefore match the order in which the list is filled.
void changed(VarItem* item, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    WifiPerCliSettings& s = app->settings;
    // This is a position in the table, also for the key-value selectors. Position 5 of the
    // channels is "2437", and the value stored is 6.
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

void wifi_per_test_fill(VarItemList* list, void* context) {
    auto* app = static_cast<WifiPerTest*>(context);
    app->items[0] = var_item_list_add_selector(list, "Mode Work", nullptr, kModeWork,
                                               count_of(kModeWork), changed, app);
    app->items[1] = var_item_list_add_selector(list, "Mode", nullptr, kModes, 2, changed, app);
    app->items[2] = var_item_list_add_selector_key_value(list, "Channel", nullptr, kChannels,
                                                         count_of(kChannels), changed, app);
    app->items[3] = var_item_list_add_selector_key_value(list, "Power", nullptr, kPower,
                                                         count_of(kPower), changed, app);
    app->items[4] =
        var_item_list_add_selector(list, "Rate", nullptr, kRates, count_of(kRates), changed, app);
    // Power is selected by its value and the rate by its position: 127 is "Max Power" and position
    // 4 is "6". Both must agree with the initial settings in the entry function, or the screen
    // would show something other than what is sent.
    var_item_set_value_key_value(app->items[3], kPower, 127);
    var_item_set_value(app->items[4], 4);
}

void wifi_per_test_format(void* context, char* out, size_t size) {
    wifi_per_test_format_start(&static_cast<WifiPerTest*>(context)->settings, out, size);
}

const PerTestFrameConfig kFrameConfig = {
    .tag = TAG,
    .title = "WifiPerTest",
    .opened_text = "Start test",
    .failed_text = "Start test failed",
    .exit_text = nullptr,
    .fill = wifi_per_test_fill,
    .format_start = wifi_per_test_format,
};

} // namespace

extern "C" {

// With the initial settings the text is "set_power 127", "set_rate 6", "set_channel 1", "set_mode
// burst" and "tx_start", each ended by CR LF. That is 58 characters of set-up plus 10 for the
// start, so the buffer needs 69 bytes with the terminator.
void wifi_per_test_format_start(const WifiPerCliSettings* s, char* out, size_t size) {
    mivo_check(s != nullptr && out != nullptr && s->mode <= 1);
    int n = snprintf(out, size, "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n", "set_power", s->tx_power,
                     "set_rate", s->rate, "set_channel", s->channel, "set_mode", s->mode_work);
    // snprintf returns the length it wanted to write, so n >= size means the set-up lines were
    // cut. Returning here also keeps size - n below from wrapping around.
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
    // In field order: work mode, mode 0 (Tx), channel 1, rate and power. The first three are the
    // first entries of their tables.
    app->settings = WifiPerCliSettings{"burst", 0, 1, "6", 127};
    // Each stop ends the driver; the next test starts a new one.
    const RadioTestCliFlow flow = {CLI_TAG,
                                   "WiFi_CLI_event_loop",
                                   "wifi_rf_test\r\n",
                                   "tx_stop\r\n",
                                   1000,
                                   false,
                                   wifi_per_test_update,
                                   app};
    // The frame gets the address of the driver pointer, not its value, so the check after the run
    // sees whether a driver is still there.
    per_test_frame_alloc(&app->frame, &kFrameConfig, &app->driver, &flow, app);
    per_test_frame_run(&app->frame);

    // Every way out (Back or the exit signal) ends the driver before the
    // screen it draws into goes away. Each stop ends the driver, so one
    // left runs a test.
    if(app->driver != nullptr) {
        MIVO_LOG_I(TAG, "Stop test");
        radio_test_cli_end(&app->driver, &app->frame.flow, true);
    }
    per_test_frame_free(&app->frame);
    delete app;
    return 0;
}

} // extern "C"
