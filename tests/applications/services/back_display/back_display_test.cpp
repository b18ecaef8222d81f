/*
 * Drives the back display service against a model of its SSD1320 panel and checks what the chip
 * ends up holding. A typical case starts the service, makes a request through the public calls,
 * raises the frame signal by hand when a picture is due, lets things settle and then compares the
 * chip's state or picture with values worked out here. Test frames carry eight bits of grey and
 * the panel keeps four, so expected pictures go through expected_picture(). The tables near the
 * top test the two contrast conversions on their own, and the service cases further down rely on
 * the same numbers.
 */
#include "back_display_fixture.h"

#include <cstdio>
#include <ostream>
#include <unistd.h>

#include "mcu_board.h"
#include "task.h"

namespace back_display_test {
namespace {

// Every grey value, in places that give left and right pixels of a byte
// different upper nibbles and different lower nibbles.
std::vector<uint8_t> l8_pattern(unsigned seed) {
    std::vector<uint8_t> frame(BACK_DISPLAY_L8_FRAME_SIZE);
    // With seed 0, pixel 1 is 37 (0x25) and the first pixel of row 1 is 5920 + 11 = 5931, kept as
    // 0x2B. Another seed shifts each pixel by the same amount modulo 256, so two seeds at least 16
    // apart both ways round differ in the upper nibble of every pixel, the part the panel keeps.
    for(unsigned i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>((i * 37U + i / width * 11U + seed) & 0xFFU);
    return frame;
}

// What the panel must show of an L8 frame: the upper four bits of each pixel.
std::vector<uint8_t> expected_picture(const std::vector<uint8_t>& l8) {
    // One entry per pixel, not per packed byte. The division truncates: 0x1F gives 1, so a service
    // that rounded to 2 would fail the comparison.
    std::vector<uint8_t> out(width * height);
    for(unsigned y = 0; y < height; y++)
        for(unsigned x = 0; x < width; x++)
            out[y * width + x] = static_cast<uint8_t>(l8[y * width + x] / 16U);
    return out;
}

// The index of the first pixel that differs, or -1.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for(size_t i = 0; i < a.size() && i < b.size(); i++)
        if(a[i] != b[i])
            return static_cast<long>(i);
    // When one vector is a prefix of the other, the answer is the shorter length, the first index
    // that only one of them has. Tests compare with -1, so a failure prints the pixel: 170 is
    // column 10 of row 1.
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// ---- Contrast rules -------------------------------------------------------

struct ContrastCase {
    // Wider than the byte the service stores, so the table can also hold a negative input.
    int value;
    uint8_t contrast;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failure would show raw bytes. The cast makes the contrast print as a number and not
// as a character.
void PrintTo(const ContrastCase& c, std::ostream* os) {
    *os << c.value << "_gives_" << static_cast<unsigned>(c.contrast);
}

class BrightnessContrast : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(BrightnessContrast, FixedBrightness) {
    EXPECT_EQ(back_display_brightness_to_contrast(GetParam().value), GetParam().contrast);
}

// The scale is value * 117 / 100 + 1 in whole numbers: 50 gives 58 + 1 = 59 and 99 gives 115 + 1 =
// 116. Inputs past either end take the contrast of that end, so 101 and 255 stay at 118 and -5 at
// 1.
INSTANTIATE_TEST_SUITE_P(Table, BrightnessContrast,
                         ::testing::Values(ContrastCase{0, 1}, ContrastCase{1, 2},
                                           ContrastCase{50, 59}, ContrastCase{99, 116},
                                           ContrastCase{100, 118}, ContrastCase{101, 118},
                                           ContrastCase{255, 118}, ContrastCase{-5, 1}));

class LevelContrast : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(LevelContrast, Automatic) {
    EXPECT_EQ(back_display_sensor_level_to_contrast(static_cast<uint8_t>(GetParam().value)),
              GetParam().contrast);
}

// Levels 0 to 10 each have a contrast of their own; anything above takes that of level 10, as 11
// and 255 show.
INSTANTIATE_TEST_SUITE_P(Table, LevelContrast,
                         ::testing::Values(ContrastCase{0, 7}, ContrastCase{1, 9},
                                           ContrastCase{2, 12}, ContrastCase{3, 16},
                                           ContrastCase{4, 21}, ContrastCase{5, 29},
                                           ContrastCase{6, 38}, ContrastCase{7, 51},
                                           ContrastCase{8, 67}, ContrastCase{9, 89},
                                           ContrastCase{10, 118}, ContrastCase{11, 118},
                                           ContrastCase{255, 118}));

// ---- Start-up ---------------------------------------------------------------

TEST_F(BackDisplayTest, StartsWithTheRecordAnAwakeBlankPanelAndAutomaticContrast) {
    start_service();
    const ChipsSsd1320State s = chip_state();
    EXPECT_TRUE(s.display_on);
    EXPECT_TRUE(s.vcc_on);
    EXPECT_EQ(s.contrast, 7); // light level 0 until the sensor says otherwise
    // 255 stands for automatic contrast and is not a point on the 0 to 100 scale.
    EXPECT_EQ(back_display_get_brightness(display_), 255);
    EXPECT_EQ(back_display_get_width(display_), 160U);
    EXPECT_EQ(back_display_get_height(display_), 80U);
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);
}

TEST_F(BackDisplayTest, ServiceThreadRunsAtHighPriority) {
    start_service();
    // Asks FreeRTOS itself for the priority, using the thread id as the task handle, so the check
    // covers what the scheduler really applies.
    EXPECT_EQ(uxTaskPriorityGet(static_cast<TaskHandle_t>(mivo_thread_get_id(service_.thread()))),
              static_cast<UBaseType_t>(MivoThreadPriorityHigh));
}

// ---- Frames -----------------------------------------------------------------

TEST_F(BackDisplayTest, DrawnFrameReachesThePanelPixelForPixelAtTheFrameSignal) {
    start_service();
    // The byte counter is compared with a reading taken after start-up, so the test does not
    // depend on how much the start itself sent.
    const uint32_t before = chip_state().data_bytes;
    const std::vector<uint8_t> frame = l8_pattern(0);
    back_display_draw(display_, frame.data());
    settle();
    // Nothing goes to the panel before its frame signal.
    EXPECT_EQ(chip_state().data_bytes, before);
    const std::vector<uint8_t> blank(width * height, 0);
    EXPECT_EQ(first_difference(picture(), blank), -1);

    frame_signal();
    settle();
    EXPECT_EQ(first_difference(picture(), expected_picture(frame)), -1);
}

TEST_F(BackDisplayTest, BoardSnapshotOfThePanelShowsTheDrawnFrame) {
    start_service();
    const std::vector<uint8_t> frame = l8_pattern(42);
    back_display_draw(display_, frame.data());
    frame_signal();
    settle();
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's snapshot.
    const std::string path =
        ::testing::TempDir() + "back_display_snapshot_" + std::to_string(::getpid()) + ".pgm";
    char reply[512] = {};
    mcu_board_run_command(("oled pgm " + path).c_str(), reply, sizeof(reply));
    EXPECT_THAT(reply, ::testing::StartsWith("ok"));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string pgm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before the checks, so a failed assertion leaves no file behind.
    std::remove(path.c_str());
    const std::string header = "P5\n160 80\n255\n";
    // Has to be an ASSERT: the slicing below relies on the full header being there. The header
    // takes 14 bytes and the picture 160 * 80 = 12800, so the file is 12814 bytes long.
    ASSERT_EQ(pgm.size(), header.size() + width * height);
    EXPECT_EQ(pgm.substr(0, header.size()), header);
    std::vector<uint8_t> shown(pgm.begin() + static_cast<long>(header.size()), pgm.end());
    std::vector<uint8_t> expected = expected_picture(frame);
    // The snapshot spreads the sixteen levels over the full 8-bit range: 10 becomes 170 and 15
    // becomes 255.
    for(uint8_t& level : expected)
        level = static_cast<uint8_t>(level * 17U);
    EXPECT_EQ(first_difference(shown, expected), -1);
}

TEST_F(BackDisplayTest, FirstTwoPixelsPackIntoOneByteLeftInTheLowNibble) {
    start_service();
    std::vector<uint8_t> frame(BACK_DISPLAY_L8_FRAME_SIZE, 0);
    frame[0] = 0x12;
    frame[1] = 0xAB;
    back_display_draw(display_, frame.data());
    frame_signal();
    settle();
    // 0x12 is cut to 1 and 0xAB to 0xA. The left pixel takes the low nibble and the right one the
    // high nibble, which makes 0xA1; swapped nibbles would read 0x1A.
    EXPECT_EQ(chips_ssd1320_ram(0, 0), 0xA1);
    EXPECT_EQ(chips_ssd1320_ram(1, 0), 0x00);
}

TEST_F(BackDisplayTest, FrameSignalsSendEachNewFrameOnceAndTheLastOfTwoDraws) {
    start_service();
    const uint32_t before = chip_state().data_bytes;

    // A signal with nothing drawn sends nothing.
    frame_signal();
    settle();
    EXPECT_EQ(chip_state().data_bytes, before);

    // Two draws between two signals: only the second reaches the panel.
    const std::vector<uint8_t> first = l8_pattern(1);
    const std::vector<uint8_t> second = l8_pattern(200);
    back_display_draw(display_, first.data());
    // Settling here lets the service deal with the first draw by itself, so the second has to
    // replace a frame already waiting, not merely one still being announced.
    settle();
    back_display_draw(display_, second.data());
    settle();
    frame_signal();
    settle();
    // Exactly one packed frame more than before: the first draw must not cost any transfer of its
    // own.
    EXPECT_EQ(chip_state().data_bytes, before + BACK_DISPLAY_FRAME_SIZE);
    EXPECT_EQ(first_difference(picture(), expected_picture(second)), -1);

    // The frame is not sent again without a new draw.
    frame_signal();
    frame_signal();
    settle();
    EXPECT_EQ(chip_state().data_bytes, before + BACK_DISPLAY_FRAME_SIZE);

    // The buffer the service sent is the one the next draw fills.
    const std::vector<uint8_t> third = l8_pattern(77);
    back_display_draw(display_, third.data());
    frame_signal();
    settle();
    EXPECT_EQ(chip_state().data_bytes, before + 2 * BACK_DISPLAY_FRAME_SIZE);
    EXPECT_EQ(first_difference(picture(), expected_picture(third)), -1);
}

TEST_F(BackDisplayTest, DrawBitForAFrameAlreadySwappedInPutsNoOlderFrameBack) {
    start_service();
    // Two conversions can share one Draw bit, the second's bit then arriving
    // after the swap that took both: the same as a Draw with nothing new.
    const std::vector<uint8_t> older = l8_pattern(3);
    const std::vector<uint8_t> newer = l8_pattern(150);
    back_display_draw(display_, older.data());
    frame_signal();
    settle();
    back_display_draw(display_, newer.data());
    frame_signal();
    settle();
    const uint32_t sent = chip_state().data_bytes;

    // Raising the bit by hand skips the conversion that back_display_draw() does first. A service
    // that swapped buffers on the bit alone would send again here, and the byte count and the
    // picture would both show it.
    mivo_event_loop_set_custom_event(display_->event_loop, BackDisplayEventDraw);
    frame_signal();
    settle();
    EXPECT_EQ(chip_state().data_bytes, sent);
    EXPECT_EQ(first_difference(picture(), expected_picture(newer)), -1);
}

TEST_F(BackDisplayTest, FramesKeepComingWhileTheGuiDrawsAndThePanelRunsFreely) {
    start_service();
    // From here the panel model raises frame signals by itself, so they fall at arbitrary points
    // among the draws below, which deliberately do not settle in between.
    chips_ssd1320_set_frame_rate(200);
    std::vector<uint8_t> frame;
    for(unsigned i = 0; i < 40; i++) {
        // Steps of 13 change the upper nibble of each pixel whose lower nibble is 3 or more, so a
        // panel left one frame behind would still be noticed.
        frame = l8_pattern(i * 13U);
        back_display_draw(display_, frame.data());
    }
    // Order matters: stop the free-running signals, let pending interrupts finish, then give one
    // signal by hand. That last signal picks up the final frame if no earlier one did.
    chips_ssd1320_set_frame_rate(0);
    mcu_nvic_wait_idle();
    frame_signal();
    settle();
    // Whatever the interleaving, the last frame drawn is what the panel shows.
    EXPECT_EQ(first_difference(picture(), expected_picture(frame)), -1);
}

TEST_F(BackDisplayTest, NullArgumentsToDrawHalt) {
    start_service();
    const std::vector<uint8_t> frame = l8_pattern(0);
    // Each death statement runs in a child process, so the halt does not take down the service
    // that this test goes on using.
    EXPECT_DEATH(back_display_draw(display_, nullptr), "");
    EXPECT_DEATH(back_display_draw(nullptr, frame.data()), "");
}

// ---- Brightness -------------------------------------------------------------

struct BrightnessCase {
    uint8_t brightness;
    uint8_t light_level;
    uint8_t contrast;
};

void PrintTo(const BrightnessCase& c, std::ostream* os) {
    *os << "brightness_" << static_cast<unsigned>(c.brightness) << "_level_"
        << static_cast<unsigned>(c.light_level) << "_contrast_"
        << static_cast<unsigned>(c.contrast);
}

// BackDisplayTest already is a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BackDisplayBrightness : public BackDisplayTest,
                              public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(BackDisplayBrightness, ContrastFollowsTheSettingAndInAutomaticTheLight) {
    const BrightnessCase c = GetParam();
    start_service();
    back_display_set_brightness(display_, c.brightness);
    publish_level(c.light_level);
    settle();
    EXPECT_EQ(chip_state().contrast, c.contrast);
    EXPECT_EQ(back_display_get_brightness(display_), c.brightness);
}

// With 255 the contrast comes from the light level (5 gives 29). With a fixed value the level must
// not matter: 100 gives 118 at levels 5 and 0, and 0 stays at 1 even in level 10 light.
INSTANTIATE_TEST_SUITE_P(Table, BackDisplayBrightness,
                         ::testing::Values(BrightnessCase{255, 5, 29}, BrightnessCase{255, 0, 7},
                                           BrightnessCase{255, 10, 118},
                                           BrightnessCase{255, 11, 118},
                                           BrightnessCase{100, 5, 118}, BrightnessCase{100, 0, 118},
                                           BrightnessCase{0, 10, 1}, BrightnessCase{50, 3, 59}));

TEST_F(BackDisplayTest, AutomaticContrastTracksEachLightChangeAndReturnsFromFixed) {
    start_service();
    // The levels go up and then down (contrasts 16, 67 and 9), so a contrast that could only rise
    // would fail.
    for(uint8_t level : {3, 8, 1}) {
        publish_level(level);
        settle();
        EXPECT_EQ(chip_state().contrast, back_display_sensor_level_to_contrast(level)) << +level;
    }
    // Fixed brightness ignores the light, but the light is remembered.
    back_display_set_brightness(display_, 20);
    publish_level(9);
    settle();
    EXPECT_EQ(chip_state().contrast, 24); // 20 * 117 / 100 + 1
    back_display_set_brightness(display_, 255);
    settle();
    // No level is published after the switch back, so 89 can only come from level 9, which arrived
    // while the brightness was fixed.
    EXPECT_EQ(chip_state().contrast, 89);
}

TEST_F(BackDisplayTest, OtherLightEventsChangeNothing) {
    start_service();
    // Level 10 would raise the contrast to 118 if the event type were not looked at.
    publish_level(10, static_cast<LightSensorEventType>(1));
    settle();
    EXPECT_EQ(chip_state().contrast, 7);
}

TEST_F(BackDisplayTest, BrightnessOutsideTheScaleIsRefusedAndNotSaved) {
    start_service();
    back_display_set_brightness(display_, 30);
    settle();
    // 101 is the first value above the scale and 254 the last one before the automatic setting.
    // The contrast must stay at 30 * 117 / 100 + 1 = 36.
    for(uint8_t bad : {101, 200, 254}) {
        back_display_set_brightness(display_, bad);
        settle();
        EXPECT_EQ(back_display_get_brightness(display_), 30) << +bad;
        EXPECT_EQ(chip_state().contrast, 36) << +bad;
    }
    stop_service();
    // The closing [^0-9] keeps a longer number such as 300 from passing as 30.
    EXPECT_THAT(storage_test::read_file(settings_path),
                ::testing::ContainsRegex("\"brightness\":[ \t\n]*30[^0-9]"));
}

// ---- Settings file ------------------------------------------------------------

TEST_F(BackDisplayTest, BrightnessIsSavedAndRestoredOnTheNextStart) {
    start_service();
    back_display_set_brightness(display_, 40);
    settle();
    EXPECT_EQ(chip_state().contrast, 47);
    stop_service();
    EXPECT_THAT(storage_test::read_file(settings_path),
                ::testing::ContainsRegex("\"brightness\":[ \t\n]*40[^0-9]"));

    // Clears the panel model between the runs, so the 47 seen below must have been set by the new
    // start and is not left over from the first one.
    chips_ssd1320_reset_state();
    start_service();
    EXPECT_EQ(back_display_get_brightness(display_), 40);
    EXPECT_EQ(chip_state().contrast, 47);

    back_display_set_brightness(display_, 255);
    settle();
    stop_service();
    EXPECT_THAT(storage_test::read_file(settings_path),
                ::testing::ContainsRegex("\"brightness\":[ \t\n]*255[^0-9]"));
    start_service();
    EXPECT_EQ(back_display_get_brightness(display_), 255);
}

TEST_F(BackDisplayTest, SettingsFileThatCannotBeWrittenIsLoggedAndTheServiceGoesOn) {
    // A folder where the file belongs: opening it for the settings fails.
    std::filesystem::create_directories(storage_test::host_path(settings_path));
    start_service();
    EXPECT_EQ(back_display_get_brightness(display_), 255);
    mivo_test::LogCapture log;
    back_display_set_brightness(display_, 40);
    settle();
    // The setting takes effect although it could not be saved: 40 * 117 / 100 + 1 = 47.
    EXPECT_EQ(chip_state().contrast, 47);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Failed to save brightness"));
    const std::vector<uint8_t> frame = l8_pattern(9);
    back_display_draw(display_, frame.data());
    frame_signal();
    settle();
    EXPECT_EQ(first_difference(picture(), expected_picture(frame)), -1);
    stop_service();
    // The folder has to go again, or a later test sharing this storage could not write its
    // settings file.
    std::filesystem::remove_all(storage_test::host_path(settings_path));
}

struct StoredCase {
    const char* name;
    const char* content; // nullptr: no file
    uint8_t brightness;
    uint8_t contrast;
};

// Prints the name alone, as the default output would be raw bytes with pointer values in them.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class BackDisplayStored : public BackDisplayTest,
                          public ::testing::WithParamInterface<StoredCase> {};

TEST_P(BackDisplayStored, StartReadsTheFileOrFallsBackToAutomatic) {
    const StoredCase c = GetParam();
    // The file has to exist before start_service(), since the setting is read during the start.
    if(c.content != nullptr)
        storage_test::write_file(settings_path, c.content);
    start_service();
    EXPECT_EQ(back_display_get_brightness(display_), c.brightness);
    EXPECT_EQ(chip_state().contrast, c.contrast);
}

// Values that are out of range, of the wrong type or not JSON all end like a missing file:
// automatic, with contrast 7 for light level 0. The zero case shows that a stored 0 is a valid
// setting and is not mistaken for a missing one.
INSTANTIATE_TEST_SUITE_P(
    Table, BackDisplayStored,
    ::testing::Values(StoredCase{"no_file", nullptr, 255, 7},
                      StoredCase{"fixed", "{\"brightness\": 30}", 30, 36},
                      StoredCase{"zero", "{\"brightness\": 0}", 0, 1},
                      StoredCase{"automatic", "{\"brightness\": 255}", 255, 7},
                      StoredCase{"above_scale", "{\"brightness\": 180}", 255, 7},
                      StoredCase{"negative", "{\"brightness\": -4}", 255, 7},
                      StoredCase{"text", "{\"brightness\": \"50\"}", 255, 7},
                      StoredCase{"garbage", "not json at all", 255, 7}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// ---- Sleep ------------------------------------------------------------------

TEST_F(BackDisplayTest, PanelSleepsWhileAnyHolderRemains) {
    start_service();
    const std::vector<uint8_t> frame = l8_pattern(5);
    back_display_draw(display_, frame.data());
    frame_signal();
    settle();

    // Sleep requests are counted, so two holders need two releases.
    back_display_sleep_mode(display_, true);
    back_display_sleep_mode(display_, true);
    ASSERT_TRUE(wait_until([] { return !chip_state().display_on; }));
    back_display_sleep_mode(display_, false);
    // Still one holder: a brightness change (seen at the panel) comes after.
    back_display_set_brightness(display_, 10);
    // 10 * 117 / 100 + 1 = 12. The new contrast also shows that the service still takes settings
    // while the panel is off.
    ASSERT_TRUE(wait_until([] { return chip_state().contrast == 12; }));
    EXPECT_FALSE(chip_state().display_on);
    for(uint8_t level : picture())
        ASSERT_EQ(level, 0);

    back_display_sleep_mode(display_, false);
    ASSERT_TRUE(wait_until([] { return chip_state().display_on; }));
    // The test neither draws nor raises a frame signal after the last release, so waking alone
    // must bring the earlier picture back.
    EXPECT_EQ(first_difference(picture(), expected_picture(frame)), -1);
}

TEST_F(BackDisplayTest, ReleaseWithoutHolderIsIgnoredSoTheCountCannotWrap) {
    start_service();
    mivo_test::LogCapture log;
    back_display_sleep_mode(display_, false);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Sleep released without a holder"));
    settle();
    EXPECT_TRUE(chip_state().display_on);
    // One holder still puts it to sleep and its release wakes it.
    back_display_sleep_mode(display_, true);
    // Had the stray release taken an unsigned count below zero, this request would bring it back
    // to 0 and the panel would stay on.
    ASSERT_TRUE(wait_until([] { return !chip_state().display_on; }));
    back_display_sleep_mode(display_, false);
    ASSERT_TRUE(wait_until([] { return chip_state().display_on; }));
}

} // namespace
} // namespace back_display_test
