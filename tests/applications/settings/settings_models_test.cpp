// The mappings behind the settings screens, the progress line of a
// download, the frame's hand-over of keys from the GUI thread and the
// settings menu's describe look-up.
#include "brightness_settings/brightness_model.h"
#include "fw_update/fw_update_progress.h"
#include "mivo_core_test.h"
#include "settings_frame/settings_frame.h"
#include "settings_menu/settings_menu.h"
#include "sound_settings/volume_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

// Checks conversions against tables of inputs and expected results: brightness levels to device
// values and back, stored volumes to levels, and download counts to a percentage and a line of
// text. These need no running core. The key hand-over does, so it has a fixture of its own, with a
// real queue and captured log. The menu look-up is tried on local rows, and the tables at the end
// satisfy the names the menu's code refers to.
struct BrightnessCase {
    uint8_t level;
    // Expected device values. Each device has its own lowest value, so level 0 gives 5, 25 and 1,
    // while level 100 gives 100 on all three.
    uint8_t back;
    uint8_t front;
    uint8_t lights;
};

class BrightnessMappingTest : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(BrightnessMappingTest, LevelMapsOntoEachDeviceRangeAndReadsBack) {
    const BrightnessCase& c = GetParam();
    EXPECT_EQ(brightness_to_model(c.level, BRIGHTNESS_BACK_MIN), c.back);
    EXPECT_EQ(brightness_to_model(c.level, BRIGHTNESS_FRONT_MIN), c.front);
    EXPECT_EQ(brightness_to_model(c.level, BRIGHTNESS_LIGHTS_MIN), c.lights);
    // Only the back display's scale is read back here.
    EXPECT_EQ(brightness_from_model(c.back, BRIGHTNESS_BACK_MIN), c.level);
}

// Fractions are dropped on the way out: level 50 on the back display is 5 + 50 * 95 / 100 = 52.5,
// stored as 52. Reading 52 gives about 49.5, which must come back as 50, so reading goes up to the
// next step of five.
INSTANTIATE_TEST_SUITE_P(TellingValues, BrightnessMappingTest,
                         ::testing::Values(BrightnessCase{0, 5, 25, 1}, BrightnessCase{5, 9, 28, 5},
                                           BrightnessCase{50, 52, 62, 50},
                                           BrightnessCase{95, 95, 96, 95},
                                           BrightnessCase{100, 100, 100, 100}));

// Holds for multiples of five only, as reading returns nothing in between. Level 5 is stored as 9,
// reads as about 4.2 and rises to 5.
TEST(BrightnessModelTest, EveryStepSurvivesTheBackDisplaysScale) {
    for(uint8_t level = 0; level <= 100; level += 5)
        EXPECT_EQ(brightness_from_model(brightness_to_model(level, BRIGHTNESS_BACK_MIN),
                                        BRIGHTNESS_BACK_MIN),
                  level)
            << int(level);
}

TEST(BrightnessModelTest, StoredValuesOutsideTheRangeReadAsItsEnds) {
    struct Case {
        uint8_t stored;
        uint8_t level;
    };
    // 4 lies below the minimum, where a plain unsigned subtraction of 5 would wrap round. 7 is two
    // above it, about 2.1 percent, and goes up to 5, not to the nearer 0.
    for(const Case& c : {Case{0, 0}, Case{4, 0}, Case{5, 0}, Case{7, 5}, Case{100, 100},
                         Case{150, 100}, Case{BRIGHTNESS_AUTO, 100}})
        EXPECT_EQ(brightness_from_model(c.stored, BRIGHTNESS_BACK_MIN), c.level) << int(c.stored);
}

// Unlike reading, which clamps, writing treats a level above 100 as a caller's error. The call
// runs in a child process, so the halt does not end the test program.
TEST(BrightnessModelDeathTest, LevelAboveOneHundredHalts) {
    EXPECT_DEATH(brightness_to_model(101, BRIGHTNESS_BACK_MIN), "");
}

TEST(VolumeModelTest, StoredFractionReadsAsALevelOfFive) {
    struct Case {
        float volume;
        uint8_t level;
    };
    // 0.51 goes up to 55 and 0.012 to 5, but 0.009 is under one percent and stays 0: part of a
    // percent does not start a new step.
    for(const Case& c : {Case{0.0f, 0}, Case{0.35f, 35}, Case{0.51f, 55}, Case{0.5f, 50},
                         Case{1.0f, 100}, Case{0.012f, 5}, Case{0.009f, 0}})
        EXPECT_EQ(volume_level_from_fraction(c.volume), c.level) << c.volume;
    // Products with 0.01f need not be exact. One that lands just above its step must not be pushed
    // up to the next.
    for(uint8_t level = 0; level <= 100; level += 5)
        EXPECT_EQ(volume_level_from_fraction(static_cast<float>(level) * 0.01f), level)
            << int(level);
}

// A volume set elsewhere may lie outside 0..1: shown and converted clamped.
TEST(VolumeModelTest, OutOfRangeVolumeIsClampedBeforeConversion) {
    struct Case {
        float volume;
        uint8_t level;
    };
    // NaN fails every ordered comparison, so a simple range check can let it through, and
    // converting it or a value beyond the type's range to an integer is undefined.
    for(const Case& c : {Case{1.5f, 100}, Case{40.0f, 100}, Case{-0.2f, 0}, Case{-1e9f, 0},
                         Case{std::nanf(""), 0}, Case{INFINITY, 100}})
        EXPECT_EQ(volume_level_from_fraction(c.volume), c.level) << c.volume;
}

TEST(FwUpdateProgressTest, PercentIsComputedInSixtyFourBits) {
    struct Case {
        uint64_t received;
        uint64_t total;
        uint8_t percent;
    };
    // A zero total must not be divided by. 50000000 * 100 already exceeds 32 bits though both
    // inputs fit, and 200 of 100 is capped at 100.
    for(const Case& c : {Case{0, 0, 0}, Case{10, 0, 0}, Case{0, 100, 0}, Case{1, 3, 33},
                         Case{50000000, 100000000, 50}, Case{3000000000ULL, 4000000000ULL, 75},
                         Case{200, 100, 100}})
        EXPECT_EQ(fw_update_progress_percent(c.received, c.total), c.percent)
            << c.received << "/" << c.total;
}

TEST(FwUpdateProgressTest, SizesUpTo2048BytesShowInBytesLargerInKilobytes) {
    struct Case {
        uint64_t received;
        uint64_t total;
        uint32_t speed;
        const char* text;
    };
    // The total picks the unit for both sizes: 2048 keeps bytes, 2049 turns both into whole
    // kilobytes, 2049 / 1024 = 2. The last row's total, 10 * 2^30 bytes, does not fit in 32 bits.
    for(const Case& c : {Case{1024, 2048, 2048, "    2.00 kB/s, 1024B/2048B"},
                         Case{2049, 2049, 512, "    0.50 kB/s, 2kB/2kB"},
                         Case{5 << 20, 10ULL << 30, 0, "    0.00 kB/s, 5120kB/10485760kB"}}) {
        MivoString* text = mivo_string_alloc();
        fw_update_progress_format(text, c.received, c.total, c.speed);
        EXPECT_EQ(std::string(mivo_string_get_cstr(text)), c.text);
        mivo_string_free(text);
    }
}

class SettingsFrameTest : public mivo_test::CoreTest {};

// The GUI thread holds the GUI lock while it hands a key over: a full
// queue must drop the key at once, never wait for room, and say so.
TEST_F(SettingsFrameTest, FullInputQueueDropsTheKeyWithoutWaiting) {
    // Made before the first key is offered, so that every warning is caught.
    mivo_test::LogCapture log;
    // Room for one key and nobody reading: the first offer fills the queue and the next three must
    // fail.
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(InputEvent));
    InputEvent back = {};
    back.key = InputKeyBack;
    back.type = InputTypeShort;
    EXPECT_TRUE(settings_frame_offer_input(queue, &back, "Test"));
    const auto start = std::chrono::steady_clock::now();
    for(int i = 0; i < 3; ++i)
        EXPECT_FALSE(settings_frame_offer_input(queue, &back, "Test"));
    // Generous: a waiting put would block for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The key accepted first is still the only one queued.
    EXPECT_EQ(mivo_message_queue_get_count(queue), 1u);
    // One warning under the frame's tag for each key dropped.
    const std::string text = log.text();
    const std::string line = "Input queue full, key " +
                             std::to_string(static_cast<unsigned>(InputKeyBack)) + " dropped\r\n";
    size_t lines = 0;
    // Moving on by one character after each match keeps the search from finding the same line for
    // ever. Three matches for four offers show that the accepted key logs nothing.
    for(size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 3u) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("[W][Test] "));
    mivo_message_queue_free(queue);
}

// Empty, as only the addresses of these two are compared.
void describe_a(SettingsAppDescriptor*) {}
void describe_b(SettingsAppDescriptor*) {}

TEST(SettingsMenuTest, DescribeIsFoundByApplicationId) {
    const SettingsAppDescribeRow rows[] = {{"ble_settings", describe_a},
                                           {"sound_settings", describe_b}};
    // The second row is asked for first, so a look-up that just returned the first row would fail.
    EXPECT_EQ(settings_menu_find_describe(rows, 2, "sound_settings"), &describe_b);
    EXPECT_EQ(settings_menu_find_describe(rows, 2, "ble_settings"), &describe_a);
    EXPECT_EQ(settings_menu_find_describe(rows, 2, "debug_app_list"), nullptr);
    EXPECT_EQ(settings_menu_find_describe(rows, 2, nullptr), nullptr);
    // The id is in the first row, but a count of 0 means no row may be read.
    EXPECT_EQ(settings_menu_find_describe(rows, 0, "ble_settings"), nullptr);
}

} // namespace

// The settings menu reads the generated tables; the test brings its own.
#include "applications.h"

// A const at namespace scope is local to its file in C++; extern gives it the outside linkage the
// menu's code needs.
extern "C" const NorvaneInternalApplication NORVANE_SETTINGS_APPS[] = {
    {nullptr, "Ble settings", "ble_settings", 4096, 0}};
// Kept by hand: it must equal the number of rows above, or a reader would run past the array or
// miss entries.
extern "C" const size_t NORVANE_SETTINGS_APPS_COUNT = 1;
extern "C" const SettingsAppDescribeRow NORVANE_SETTINGS_DESCRIBE[] = {{"ble_settings", nullptr}};
extern "C" const size_t NORVANE_SETTINGS_DESCRIBE_COUNT = 1;
