// The pure parts of the debug applications: the input test's model, the
// power test's charger texts, the radio tests' line reader and the lines
// they send, the Lottie player's slot text and the about text.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "about/about.h"
#include "ble_per_test/ble_per_test.h"
#include "core/mivo_string.h"
#include "core/thread.h"
#include "debug_tools/debug_tools.h"
#include "input_test/input_test.h"
#include "lottie_player/lottie_player.h"
#include "mivo_core_test.h"
#include "power_test/power_test.h"
#include "radio_test_cli/radio_test_cli.h"
#include "wifi_per_test/wifi_per_test.h"

namespace {

// Runs the side-effect-free helpers of the debug applications on small tables and compares exact
// texts or struct fields. Formatters that fill a MivoString are read through text_of, which copies
// the text and frees the string, so a string is spent after one check and the next format needs a
// new one. Model and cursor helpers change a struct in place, and the tests look at its fields
// afterwards. Only the exit flag needs the core fixture, because it hooks into a thread object.
std::string text_of(MivoString* s) {
    std::string out = mivo_string_get_cstr(s);
    mivo_string_free(s);
    return out;
}

TEST(InputTestModel, KeysCountAndBackZeroes) {
    // The -1 means that no switch position has been seen yet; the formatter shows it as "--".
    InputTestAppModel m{0, 0, 0, -1};
    const InputKey keys[] = {InputKeyUp,    InputKeyUp,    InputKeyDown, InputKeyOk,
                             InputKeyStart, InputKeyStart, InputKeyLeft, InputKeyApps};
    for(InputKey k : keys)
        input_test_model_apply(&m, k);
    // Two Up keys and one Down give 2 - 1 = 1. Left changes none of the three counts.
    EXPECT_EQ(m.encoder, 1);
    EXPECT_EQ(m.ok, 1U);
    EXPECT_EQ(m.start, 2U);
    EXPECT_EQ(m.switch_pos, InputKeyApps);
    MivoString* s = mivo_string_alloc();
    input_test_model_format(&m, s);
    EXPECT_EQ(text_of(s), std::string("OK: 1   Start: 2\nEncoder: 1\nSwitch: ") +
                              input_get_key_name(InputKeyApps));
    // Back clears the counts and also returns the switch position to its unset state.
    input_test_model_apply(&m, InputKeyBack);
    s = mivo_string_alloc();
    input_test_model_format(&m, s);
    EXPECT_EQ(text_of(s), "OK: 0   Start: 0\nEncoder: 0\nSwitch: --");
}

// One charger reading and the two texts expected from it. The state number sits in the top three
// bits of status1, hence the shifts by 5; the temperature mark comes from the low four bits of
// status4.
struct ChargerCase {
    bool charging;
    bool full;
    uint8_t status1;
    uint8_t status4;
    const char* state;
    const char* mark;
};

// The flags outrank the state bits: 0x60 is 3 << 5, which reads "Fast chrg" while charging but
// "Idle" when is_charging is false. State 0 while charging falls back to the plain "Chrg". For the
// mark, 0x0C sets both 0x08 and 0x04 and yields "-", so 0x08 wins over 0x04.
TEST(PowerTestTexts, ChargerStatusBits) {
    const ChargerCase cases[] = {
        {false, false, 0x60, 0x00, "Idle", ""},
        {true, false, 1 << 5, 0x08, "Tr chrg", "-"},
        {true, false, 2 << 5, 0x04, "Prechrg", "C"},
        {true, false, 3 << 5, 0x02, "Fast chrg", "W"},
        {true, false, 4 << 5, 0x01, "Tap chrg", "H"},
        {true, false, 6 << 5, 0x0C, "TopOff chrg", "-"},
        {true, true, 7 << 5, 0x00, "Chrgd", ""},
        {true, false, 0, 0x00, "Chrg", ""},
    };
    for(const ChargerCase& c : cases) {
        // Zeroed for each row, so no status byte carries over from the row before.
        PowerInfo info{};
        info.is_charging = c.charging;
        info.is_full_charged = c.full;
        info.debug.charger_status[1] = c.status1;
        info.debug.charger_status[4] = c.status4;
        // The cast makes a failure print the byte as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_STREQ(power_test_state_text(&info), c.state) << int(c.status1);
        EXPECT_STREQ(power_test_temperature_mark(&info), c.mark) << int(c.status4);
    }
}

// Inputs are in thousandths of the printed units: 3912 becomes 3.91V and -250 becomes -0.25A, sign
// kept. The charging flag stays false from the zeroed struct, hence "Idle".
TEST(PowerTestTexts, BackLabelUnits) {
    PowerInfo info{};
    info.charge = 57;
    info.voltage_battery = 3912.0f;
    info.current_battery = -250;
    info.voltage_usb = 5000.0f;
    info.current_usb = 1500;
    info.temperature_battery = 50.0f;
    MivoString* s = mivo_string_alloc();
    power_test_format_back(&info, s);
    std::string text = text_of(s);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The text between this prefix and the USB part is not compared.
    EXPECT_EQ(text.rfind("Idle 57% \n\nBAT: 3.91V -0.25A ", 0), 0U) << text;
    EXPECT_NE(text.find("\n\nUSB: 5.00V 1.50A"), std::string::npos) << text;
}

// The counter and value fields matter only where counter_line is true; in refused rows they are
// filler.
struct LineCase {
    const char* line;
    bool counter_line;
    RadioTestCliCounter counter;
    int64_t value;
};

// A counter line is a leading word, a full counter name, a colon and a number. The refused rows
// each break one part: no number, a word instead of a number, a name one letter short, and a
// number too large for int64_t. A prompt and an empty line are refused as well.
TEST(RadioTestCliParse, CounterLines) {
    const LineCase cases[] = {
        {"ble_per start_app: 1", true, RadioTestCliCounterStartApp, 1},
        {"ble_per tx_dones: 10", true, RadioTestCliCounterTxDones, 10},
        {"wifi_rf crc_fail_cnt: 3", true, RadioTestCliCounterCrcFailCnt, 3},
        {"x crc_pass_cnt: 9", true, RadioTestCliCounterCrcPassCnt, 9},
        {"x rssi: -42", true, RadioTestCliCounterRssi, -42},
        // Without a leading word the name is dropped as that word.
        {"tx_dones: 10", false, RadioTestCliCounterMax, 0},
        {"x tx_dones:", false, RadioTestCliCounterMax, 0},
        {"x tx_dones: ten", false, RadioTestCliCounterMax, 0},
        {"x tx_done: 10", false, RadioTestCliCounterMax, 0},
        {"x tx_dones: 99999999999999999999999", false, RadioTestCliCounterMax, 0},
        {"917>: ", false, RadioTestCliCounterMax, 0},
        {"", false, RadioTestCliCounterMax, 0},
    };
    for(const LineCase& c : cases) {
        RadioTestCliCounter counter = RadioTestCliCounterMax;
        int64_t value = 0;
        EXPECT_EQ(radio_test_cli_parse_line(c.line, &counter, &value), c.counter_line) << c.line;
        if(c.counter_line) {
            EXPECT_EQ(counter, c.counter) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// Counts add up, 10 + 15 = 25, while the signal level keeps the latest reading, -42 rather than
// -82. Adding 5 to INT64_MAX - 1 would overflow a signed integer, so the sum has to stop at
// INT64_MAX.
TEST(RadioTestCliParse, CountsSumAndSaturateRssiIsReplaced) {
    int64_t counters[RadioTestCliCounterMax] = {};
    radio_test_cli_apply(counters, RadioTestCliCounterTxDones, 10);
    radio_test_cli_apply(counters, RadioTestCliCounterTxDones, 15);
    radio_test_cli_apply(counters, RadioTestCliCounterRssi, -40);
    radio_test_cli_apply(counters, RadioTestCliCounterRssi, -42);
    EXPECT_EQ(counters[RadioTestCliCounterTxDones], 25);
    EXPECT_EQ(counters[RadioTestCliCounterRssi], -42);
    counters[RadioTestCliCounterCrcPassCnt] = INT64_MAX - 1;
    radio_test_cli_apply(counters, RadioTestCliCounterCrcPassCnt, 5);
    EXPECT_EQ(counters[RadioTestCliCounterCrcPassCnt], INT64_MAX);
}

TEST(RadioTestLines, StartLinesInOrder) {
    char text[256];
    // The lines do not follow the order of the fields: the first value, 2, is printed fifth as the
    // mode. The second value picks the closing command, here 1 for rx, which must come after all
    // settings.
    BlePerCliSettings ble{2, 1, 39, 3, 255, 7, 1, 127};
    ble_per_test_format_start(&ble, text, sizeof(text));
    EXPECT_STREQ(text, "channel 39\r\nphy_rate 3\r\npayload_len 255\r\npayload_type 7\r\nmode 2\r\n"
                       "hopping 1\r\ntx_power 127\r\nrx\r\n");
    // The second value is 0 here, so the block ends with tx_start; the settings below use 1 and
    // end with "rx 1000". The rate is a string because it can be a name such as MCS7_SG.
    WifiPerCliSettings tx{"burst", 0, 1, "6", 127};
    wifi_per_test_format_start(&tx, text, sizeof(text));
    EXPECT_STREQ(text,
                 "set_power 127\r\nset_rate 6\r\nset_channel 1\r\nset_mode burst\r\ntx_start\r\n");
    WifiPerCliSettings rx{"cw", 1, 14, "MCS7_SG", 2};
    wifi_per_test_format_start(&rx, text, sizeof(text));
    EXPECT_STREQ(text,
                 "set_power 2\r\nset_rate MCS7_SG\r\nset_channel 14\r\nset_mode cw\r\nrx 1000\r\n");
}

TEST(RadioTestLines, ModeOutsideTxRxHalts) {
    char text[256];
    // The second value, 2, is neither 0 nor 1, so there is no closing command to choose and the
    // formatter must halt.
    BlePerCliSettings ble{0, 2, 0, 1, 32, 0, 0, 127};
    EXPECT_DEATH(ble_per_test_format_start(&ble, text, sizeof(text)), "");
}

struct CursorCase {
    DebugPatternCursor before;
    DebugPatternEvent event;
    uint32_t pattern;
    uint32_t color;
};

// A cursor reads as pattern, pattern count, color, color count. Stepping past 13 of 14 gives 0 and
// stepping back from 0 gives 13; with a count of 1 each step lands on 0 again. Tick, action and
// exit events move neither index.
TEST(DebugPatternCursor, StepsWrapAtBothEnds) {
    const CursorCase cases[] = {
        {{0, 14, 0, 7}, DebugPatternEventNextPattern, 1, 0},
        {{13, 14, 0, 7}, DebugPatternEventNextPattern, 0, 0},
        {{0, 14, 3, 7}, DebugPatternEventPrevPattern, 13, 3},
        {{5, 14, 6, 7}, DebugPatternEventNextColor, 5, 0},
        {{5, 14, 0, 7}, DebugPatternEventPrevColor, 5, 6},
        {{5, 14, 2, 16}, DebugPatternEventPrevColor, 5, 1},
        {{5, 14, 2, 16}, DebugPatternEventTick, 5, 2},
        {{5, 14, 2, 16}, DebugPatternEventAction, 5, 2},
        {{5, 14, 2, 16}, DebugPatternEventExit, 5, 2},
        {{0, 1, 0, 1}, DebugPatternEventNextPattern, 0, 0},
        {{0, 1, 0, 1}, DebugPatternEventPrevColor, 0, 0},
    };
    for(const CursorCase& c : cases) {
        // Works on a copy, so the original row is still there to compare the counts with.
        DebugPatternCursor cursor = c.before;
        debug_pattern_cursor_apply(&cursor, c.event);
        EXPECT_EQ(cursor.pattern, c.pattern) << c.before.pattern << " event " << c.event;
        EXPECT_EQ(cursor.color, c.color) << c.before.color << " event " << c.event;
        EXPECT_EQ(cursor.pattern_count, c.before.pattern_count);
        EXPECT_EQ(cursor.color_count, c.before.color_count);
    }
}

TEST(DebugPatternCursor, IndexOutsideItsCountHalts) {
    // With 3 patterns the highest index is 2. The check must come before the event is looked at,
    // since a tick alone would move nothing.
    DebugPatternCursor cursor{3, 3, 0, 7};
    EXPECT_DEATH(debug_pattern_cursor_apply(&cursor, DebugPatternEventTick), "");
}

class DebugExitFlagTest : public mivo_test::CoreTest {};

// The loader signals from its own thread; each signal as the flag takes it.
TEST_F(DebugExitFlagTest, OnlyTheExitSignalSetsIt) {
    struct SignalCase {
        uint32_t signal;
        bool accepted;
        bool set;
    };
    // Accepted and set are separate results: the about-to-exit signal is answered with true yet
    // leaves the flag clear, and custom signals are refused.
    const SignalCase cases[] = {
        {MivoSignalAboutToExit, true, false},
        {MivoSignalCustom, false, false},
        {MivoSignalCustom + 1, false, false},
        {MivoSignalExit, true, true},
    };
    // The thread is never started; the signal call runs the callback directly, so the flag can be
    // read on the next line. One thread serves all rows, so each flag has to unhook itself before
    // the next is attached.
    MivoThread* thread = mivo_thread_alloc();
    for(const SignalCase& c : cases) {
        DebugExitFlag* flag = debug_exit_flag_alloc(thread);
        EXPECT_FALSE(debug_exit_flag_is_set(flag));
        EXPECT_EQ(mivo_thread_signal(thread, c.signal, nullptr), c.accepted) << c.signal;
        EXPECT_EQ(debug_exit_flag_is_set(flag), c.set) << c.signal;
        debug_exit_flag_free(flag);
        // Freed, the flag is no longer reachable from the thread.
        EXPECT_EQ(mivo_thread_get_signal_callback(thread), nullptr);
        EXPECT_FALSE(mivo_thread_signal(thread, MivoSignalExit, nullptr));
    }
    mivo_thread_free(thread);
}

struct KeyCase {
    InputKey key;
    InputType type;
    bool has_action;
    bool taken;
    DebugPatternEvent event;
};

// A held Start counts only when the pattern has an action; without one it is not taken, and
// neither is a held Back. Press events and the Apps key are left alone too.
TEST(DebugPatternKeys, ShortKeysAndTheHeldStart) {
    const KeyCase cases[] = {
        {InputKeyUp, InputTypeShort, false, true, DebugPatternEventPrevColor},
        {InputKeyDown, InputTypeShort, false, true, DebugPatternEventNextColor},
        {InputKeyOk, InputTypeShort, false, true, DebugPatternEventNextPattern},
        {InputKeyStart, InputTypeShort, true, true, DebugPatternEventNextPattern},
        {InputKeyBack, InputTypeShort, false, true, DebugPatternEventExit},
        {InputKeyStart, InputTypeLong, true, true, DebugPatternEventAction},
        {InputKeyStart, InputTypeLong, false, false, DebugPatternEventTick},
        {InputKeyBack, InputTypeLong, true, false, DebugPatternEventTick},
        {InputKeyOk, InputTypePress, false, false, DebugPatternEventTick},
        {InputKeyApps, InputTypeShort, true, false, DebugPatternEventTick},
    };
    for(const KeyCase& c : cases) {
        InputEvent event{};
        event.key = c.key;
        event.type = c.type;
        // Preset to the tick event, which the refused rows expect, so they pass when the output is
        // left untouched.
        DebugPatternEvent out = DebugPatternEventTick;
        EXPECT_EQ(debug_pattern_event_from_input(&event, c.has_action, &out), c.taken)
            << input_get_key_name(c.key) << " type " << c.type;
        EXPECT_EQ(out, c.event) << input_get_key_name(c.key) << " type " << c.type;
    }
}

TEST(LottiePlayerSlot, OffsetText) {
    MivoString* s = mivo_string_alloc();
    // The offset is printed with six decimals as the second element of "k"; the first stays at
    // zero.
    lottie_player_format_slot(s, -0.2f);
    EXPECT_EQ(text_of(s), "{ \"wave_offset\": {  \"p\": {   \"a\": 0,   \"k\": [     0.000000,"
                          "     -0.200000   ]}}}");
}

TEST(AboutText, FromTheVersionRecord) {
    MivoString* s = mivo_string_alloc();
    const Version* v = version_get();
    about_format(v, s);
    // Built from the same version record the formatter gets, so the test holds for any build.
    std::string expected = std::string("Firmware version:\n ") + version_get_version(v) +
                           "\nGit branch:\n " + version_get_gitbranch(v) + "\nGit commit:\n " +
                           version_get_githash(v) + "\nBuild date:\n " + version_get_builddate(v);
    EXPECT_EQ(text_of(s), expected);
}

} // namespace
