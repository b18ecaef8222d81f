/*
 * Runs the display service in its own thread against the chip, timer and GPIO models and judges it
 * by what the LED chips end up holding. A test typically starts the service, draws a frame or sets
 * a brightness, and waits with shows() until the chips hold that frame passed through the gamma
 * rule. Checks that something did not change come after settle(), which returns only when earlier
 * messages are handled. Where the exact scan line matters, the line clock is stopped and lines are
 * run by hand. Two tests do without the service thread and work the driver or the message handler
 * directly.
 */
#include "front_display_fixture.h"

#include <ostream>
#include <regex>

#include <unistd.h>

#include <gmock/gmock.h>

#include "host_kernel.h"
#include "mcu_board.h"
#include "task.h"

// The stand-in power service.
extern "C" bool power_is_battery_ready(Power*) {
    // The flag is atomic because a test sets it from its own thread while the service may be
    // asking from another.
    return front_display_test::battery_ready().load();
}

namespace front_display_test {
namespace {

// ---- Start-up -------------------------------------------------------------

TEST_F(FrontDisplayTest, StartConfiguresTheChipsThenLightsTheScanAfterElevenBlankFrames) {
    // The start-up is over when start_service() returns, so the counts below can be read without
    // waiting. The scan is different: its row bytes come from the running line clock, and a full
    // table takes time to arrive.
    start_service();
    const ChipsLedChainState s = chain_state();
    EXPECT_EQ(s.config_writes, 4U);
    EXPECT_EQ(s.config_rejected, 0U);
    EXPECT_EQ(s.unknown_commands, 0U);
    EXPECT_TRUE(s.outputs_enabled);
    const uint16_t cfg2[3] = {0x5FFF, 0x73FF, 0x7FFF}; // blue, green, red
    for(unsigned chip = 0; chip < CHIPS_LED_CHAIN_CHIPS; chip++)
        for(unsigned colour = 0; colour < 3; colour++) {
            EXPECT_EQ(s.config[0][chip][colour], 0x1730);
            EXPECT_EQ(s.config[1][chip][colour], cfg2[colour]);
            EXPECT_EQ(s.config[2][chip][colour], 0x41F7);
            EXPECT_EQ(s.config[3][chip][colour], 0x4001);
        }
    EXPECT_EQ(s.frames, 11U);
    // One fewer than the frames. A later test compares with the same 10 to see that ordinary
    // frames add no vsync.
    EXPECT_EQ(s.vsyncs, 10U);
    EXPECT_TRUE(wait_until([] { return chain_state().scan_on; }));
    // SetUp removed the settings file, so this is the default: 255, automatic.
    EXPECT_EQ(front_display_get_brightness_setting(display_), 255);
    for(uint16_t word : shown())
        ASSERT_EQ(word, 0);
}

TEST_F(FrontDisplayTest, RowSelectWalksLinesOneToTwentyThreeThenZero) {
    start_service();
    const uint32_t before = chain_state().row_bytes;
    // Another 48 bytes are two whole tables, so at least one complete pass has gone by wherever
    // the scan stood before.
    ASSERT_TRUE(wait_until([&] { return chain_state().row_bytes >= before + 48; }));
    const FrontDisplayScan* scan = front_display_scan_get();
    const uint8_t order[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                               0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                               0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
    for(unsigned i = 0; i < 24; i++) {
        const uint8_t b = order[i];
        ASSERT_EQ(scan->scan_order_table[i], b);
        // Bank from bits 0, 1, 6; line from bits 4, 3, 2 (bit 4 least significant).
        const unsigned bank = (b & 0x01) ? 0 : (b & 0x02) ? 1 : 2;
        const unsigned line = ((b >> 4) & 1U) | (((b >> 3) & 1U) << 1) | (((b >> 2) & 1U) << 2);
        EXPECT_EQ(bank * 8 + line, (i + 1) % 24) << "byte " << i;
    }
    EXPECT_TRUE(chain_state().scan_on);
}

TEST_F(FrontDisplayTest, WithoutABatteryTheDisplayWaitsForThePowerLine) {
    // This has to come before the start, since SetUp leaves the battery ready.
    battery_ready() = false;
    start_service();
    EXPECT_EQ(chain_state().config_writes, 0U);
    const std::vector<uint8_t> frame = pattern(1);
    draw(frame);
    front_display_set_brightness(display_, 100);
    // settle() returns even with the display off, because the service goes on taking messages. It
    // must keep the frame and the brightness for the start that follows.
    settle();
    EXPECT_EQ(chain_state().frames, 0U);

    // Power-enable pulled low and released from outside: On starts it all.
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveLow);
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveNone);
    EXPECT_TRUE(shows(frame, 100));
    EXPECT_EQ(chain_state().config_writes, 4U);
}

TEST_F(FrontDisplayTest, WithoutAScanTheStartGivesUpAndTheNextOnRetries) {
    // With the line clock stopped no scan ends, so no start-up frame goes out. The start has to
    // give up by itself and switch the timer and the OCTOSPI off, or start_service() would not
    // return.
    mcu_tim_set_clock(0, FRONT_DISPLAY_SCAN_LINES);
    start_service(); // returns: the start-up frames never come back
    EXPECT_EQ(chain_state().frames, 0U);
    EXPECT_FALSE(mcu_tim_is_enabled(MCU_TIM5));
    EXPECT_FALSE(mcu_octospi_is_enabled());

    mcu_tim_set_clock(scans_per_second, FRONT_DISPLAY_SCAN_LINES);
    // The brightness and the frame are handed over while the display is still off; the retry has
    // to pick both up.
    front_display_set_brightness(display_, 100);
    const std::vector<uint8_t> frame = pattern(18);
    draw(frame);
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveLow);
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveNone);
    EXPECT_TRUE(shows(frame, 100));
}

// The thread that runs the scan's lines stands still, as a busy host may
// hold it, while the line timer goes on counting.
class LinesHeld {
  public:
    LinesHeld() {
        mcu_tim_clock_hold_lines(true);
    }
    // A failed ASSERT leaves the test body early, and the destructor then still sets the lines
    // free for the tests that follow. Calling release() twice only sets the hold to false again.
    ~LinesHeld() {
        release();
    }
    void release() {
        mcu_tim_clock_hold_lines(false);
    }
};

// However long the host leaves a start-up frame's scan events untaken, the
// line timer counts all along: the start waits for the frame and the display
// comes up.
TEST_F(FrontDisplayTest, StartUpFrameLateOnTheHostStillStartsTheDisplay) {
    // Without a battery the service comes up idle, which leaves time to hold the lines and pause
    // the clock before the power line sets off the start-up.
    battery_ready() = false;
    start_service();
    {
        LinesHeld held;
        // Locals go in reverse order, so at the end of the block the pause is lifted first and the
        // lines after it. Both are over before shows() waits below.
        mivo_test::ClockPause pause;
        mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveLow);
        mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveNone);
        // The clock is paused, so the test moves it on itself, one step for each poll.
        const auto tick = [] { host_kernel_clock_advance(1); };
        ASSERT_TRUE(wait_until([&] {
            tick();
            return front_display_driver_is_busy();
        })) << "no start-up frame armed";
        // Three times the start-up's limit on the device's clock.
        host_kernel_clock_skip(3000);
        // A start that gives up turns this timer off, as the test without a scan shows, so a
        // running timer means that the service is still waiting for its frame.
        ASSERT_TRUE(mcu_tim_is_enabled(MCU_TIM5)) << "the start gave the display up";
        held.release();
        EXPECT_TRUE(wait_until([&] {
            tick();
            return chain_state().scan_on;
        }));
    }
    front_display_set_brightness(display_, 100);
    const std::vector<uint8_t> frame = pattern(20);
    draw(frame);
    EXPECT_TRUE(shows(frame, 100));
}

// The driver and scan on their own: the start-up frames report nothing, the
// first frame after them reports once.
TEST_F(FrontDisplayTest, DriverReportsOnlyFramesAfterTheStartUp) {
    // Being static, the counter can be reached from the callback, a lambda without captures. It
    // also keeps its value between runs of the test, so it is set back to 0 first.
    static std::atomic<int> reports{0};
    reports = 0;
    // The lambda returns a value, and GoogleTest's ASSERT macros work only in functions that
    // return void, so the checks inside are all EXPECT.
    const int32_t result = storage_test::run_as("front_display", [] {
        // The matrix's power line as the service sets it up: the chips are
        // dark while it is low.
        mivo_hal_display_power_pin_init();
        front_display_scan_init();
        front_display_driver_init(100);
        front_display_driver_set_update_callback([](void*) { reports++; }, nullptr);
        // The scan has to run before the driver starts, since the start-up frames go out on its
        // scan ends and the start waits for them. The callback is already in place, so a report
        // from one of those frames would be counted.
        front_display_scan_start();
        EXPECT_TRUE(front_display_driver_start());
        mcu_nvic_wait_idle();
        EXPECT_EQ(reports.load(), 0);
        EXPECT_EQ(chain_state().frames, 11U);
        EXPECT_EQ(front_display_driver_get()->refresh_count, 11U);
        EXPECT_EQ(front_display_scan_get()->scan_order_table[0], 0x11);

        const std::vector<uint8_t> frame = pattern(19);
        front_display_driver_send_frame(frame.data());
        EXPECT_TRUE(wait_until([] { return reports.load() == 1; }));
        EXPECT_EQ(shown(), expected(frame, 100));

        front_display_scan_deinit();
        front_display_driver_deinit();
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Still one: shutting down the scan and the driver must not report a frame either.
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(mcu_tim_is_enabled(MCU_TIM5));
    EXPECT_FALSE(mcu_octospi_is_enabled());
}

// ---- Frames -----------------------------------------------------------------

TEST_F(FrontDisplayTest, DrawnFrameAppearsPixelForPixel) {
    start_service();
    front_display_set_brightness(display_, 100);
    const std::vector<uint8_t> frame = pattern(0);
    draw(frame);
    EXPECT_TRUE(shows(frame, 100));
    // The next frame too: the transfer-done report came back.
    const std::vector<uint8_t> next = pattern(5);
    draw(next);
    EXPECT_TRUE(shows(next, 100));
}

TEST_F(FrontDisplayTest, OneRedPixelLandsInItsPlace) {
    start_service();
    front_display_set_brightness(display_, 100);
    // Places are y * 72 + x. The first four are the corners; the last two, (23, 7) and (24, 8),
    // are diagonal neighbours across the edge of the first 24-column block and the middle of the
    // height.
    for(unsigned place : {0U, 71U, 72U * 15U, 72U * 16U - 1U, 72U * 7U + 23U, 72U * 8U + 24U}) {
        std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
        frame[place * 3 + 2] = 255;
        draw(frame);
        ASSERT_TRUE(shows(frame, 100)) << "pixel " << place;
    }
}

TEST_F(FrontDisplayTest, CallerMayReuseItsBufferAtOnce) {
    start_service();
    front_display_set_brightness(display_, 100);
    std::vector<uint8_t> buffer = pattern(2);
    const std::vector<uint8_t> drawn = buffer;
    // Called directly, because draw() would hand over the fixture's own copy. The buffer is
    // overwritten as soon as this returns, so the service must have copied the frame by then.
    front_display_draw(display_, buffer.data());
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    EXPECT_TRUE(shows(drawn, 100));
}

TEST_F(FrontDisplayTest, TwoDrawsDuringOneTransferOnlyTheSecondFollows) {
    start_service();
    front_display_set_brightness(display_, 100);
    // The driver must be idle and the line clock stopped, so that no transfer moves on while b and
    // c are being drawn.
    quiesce();
    const uint32_t frames = chain_state().frames;

    const std::vector<uint8_t> a = pattern(10), b = pattern(11), c = pattern(12);
    draw(a); // armed at once: the driver was idle
    ASSERT_TRUE(front_display_driver_is_busy());
    // The driver is busy with a, so b is only held, and c takes its place before the transfer
    // ends.
    draw(b);
    draw(c);
    // Any 24 lines in a row contain exactly one scan end; the extra line goes past it, wherever
    // the scan stood.
    mcu_tim_run_lines(FRONT_DISPLAY_SCAN_LINES + 1);
    EXPECT_TRUE(shows(a, 100));
    // The transfer's end brings the newest frame, by itself.
    mcu_nvic_wait_idle();
    sync();
    ASSERT_TRUE(front_display_driver_is_busy());
    mcu_tim_run_lines(FRONT_DISPLAY_SCAN_LINES + 1);
    EXPECT_TRUE(shows(c, 100));
    mcu_nvic_wait_idle();
    // The transfer-end interrupt has to be finished before this wake-up, or the service would find
    // nothing new to act on.
    sync();
    EXPECT_FALSE(front_display_driver_is_busy());
    mcu_tim_run_lines(3 * FRONT_DISPLAY_SCAN_LINES);
    // Two frames in all, a and c, so b was never sent. The three scans before this give a stray
    // frame room to appear.
    EXPECT_EQ(chain_state().frames, frames + 2);
}

TEST_F(FrontDisplayTest, FrameStartsRightAfterAWholeScan) {
    start_service();
    quiesce();
    // Somewhere inside a scan.
    mcu_tim_run_lines(5);
    const uint32_t frames = chain_state().frames;
    draw(pattern(3));
    uint64_t lines = 0;
    // Going one line at a time makes `lines` the count at the very line on which the frame
    // arrived. The limit of 72 lines, three scans, makes a frame that does not come fail the test
    // instead of hanging it.
    for(int i = 0; i < 3 * 24 && chain_state().frames == frames; i++) {
        mcu_tim_run_lines(1);
        lines = mcu_tim_lines();
    }
    ASSERT_EQ(chain_state().frames, frames + 1);
    // The row-select DMA ends its block every 24 lines since the scan began.
    EXPECT_EQ(lines % FRONT_DISPLAY_SCAN_LINES, 0U);
    // Vsync only while the chips were being brought in step.
    EXPECT_EQ(chain_state().vsyncs, 10U);
}

// ---- Brightness -------------------------------------------------------------

struct LightCase {
    uint8_t level;
    unsigned brightness;
};

void PrintTo(const LightCase& c, std::ostream* os) {
    *os << "level" << static_cast<unsigned>(c.level) << "_at_" << c.brightness;
}

class FrontDisplayLight : public FrontDisplayTest,
                          public ::testing::WithParamInterface<LightCase> {};

TEST_P(FrontDisplayLight, AutomaticBrightnessFollowsTheLightLevel) {
    start_service();
    const std::vector<uint8_t> frame = pattern(4);
    draw(frame);
    EXPECT_TRUE(shows(frame, 25)); // level 0 until the sensor says otherwise
    // No draw follows, so the level alone must make the service send the frame it holds again at
    // the new brightness.
    publish_level(GetParam().level);
    EXPECT_TRUE(shows(frame, GetParam().brightness));
}

// Levels 4, 7 and 12 move the brightness away from the starting 25. Level 1 maps to 25 as well, so
// there the picture must simply hold.
INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayLight,
                         ::testing::Values(LightCase{4, 37}, LightCase{12, 100}, LightCase{7, 61},
                                           LightCase{1, 25}));

TEST_F(FrontDisplayTest, OtherLightEventsChangeNothing) {
    start_service();
    const std::vector<uint8_t> frame = pattern(6);
    draw(frame);
    EXPECT_TRUE(shows(frame, 25));
    const uint32_t frames = chain_state().frames;
    // The type one above the light-level event stands for an unrelated one. Level 10 would mean
    // brightness 100, so taking it by mistake would be plain to see.
    publish_level(10, static_cast<LightSensorEventType>(LightSensorEventTypeLightLevelChanged + 1));
    settle();
    EXPECT_TRUE(shows(frame, 25));
    EXPECT_LE(chain_state().frames, frames + 1); // only the settle's own frame
}

TEST_F(FrontDisplayTest, FixedBrightnessIgnoresTheLightAndIsSaved) {
    start_service();
    const std::vector<uint8_t> frame = pattern(7);
    draw(frame);
    front_display_set_brightness(display_, 50);
    EXPECT_TRUE(shows(frame, 50)); // resent without a new draw
    EXPECT_EQ(front_display_get_brightness_setting(display_), 50);
    // The word boundary after 50 keeps 500 from matching, and the optional spaces leave the file's
    // layout free.
    EXPECT_TRUE(std::regex_search(storage_test::read_file(settings_path),
                                  std::regex("\"brightness\"\\s*:\\s*50\\b")))
        << storage_test::read_file(settings_path);
    publish_level(10);
    settle();
    EXPECT_TRUE(shows(frame, 50));
    // Back to automatic: the level received meanwhile counts.
    front_display_set_brightness(display_, 255);
    EXPECT_TRUE(shows(frame, 100));
}

TEST_F(FrontDisplayTest, ZeroBrightnessIsDark) {
    start_service();
    const std::vector<uint8_t> frame = pattern(8);
    draw(frame);
    // The picture has to be lit first; otherwise a display that never showed anything would pass
    // as dark.
    ASSERT_TRUE(shows(frame, 25));
    front_display_set_brightness(display_, 0);
    EXPECT_TRUE(shows(frame, 0));
    for(uint16_t word : shown())
        ASSERT_EQ(word, 0);
}

TEST_F(FrontDisplayTest, BrightnessOutsideTheRangeIsRefused) {
    start_service();
    front_display_set_brightness(display_, 40);
    settle();
    // 255 is left out because it selects automatic brightness, which makes 254 the highest value
    // to refuse. The settle() after each call ensures the service has dealt with the value before
    // the setting is read.
    for(uint8_t bad : {101, 150, 254}) {
        front_display_set_brightness(display_, bad);
        settle();
        EXPECT_EQ(front_display_get_brightness_setting(display_), 40) << static_cast<int>(bad);
    }
    EXPECT_TRUE(std::regex_search(storage_test::read_file(settings_path),
                                  std::regex("\"brightness\"\\s*:\\s*40\\b")));
}

TEST_F(FrontDisplayTest, SettingSurvivesARestart) {
    start_service();
    front_display_set_brightness(display_, 50);
    settle();
    // The settle() before this lets the service handle the change before it goes. The next start
    // creates a new service, so the 50 it reports can only come from the file.
    stop_service();
    start_service();
    EXPECT_EQ(front_display_get_brightness_setting(display_), 50);
    const std::vector<uint8_t> frame = pattern(9);
    draw(frame);
    EXPECT_TRUE(shows(frame, 50));
}

struct StoredCase {
    const char* name;
    const char* text;
    uint8_t setting;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name << "_gives_" << static_cast<unsigned>(c.setting);
}

class FrontDisplayStored : public FrontDisplayTest,
                           public ::testing::WithParamInterface<StoredCase> {};

TEST_P(FrontDisplayStored, SettingsFileIsRead) {
    // The file has to exist before the start, as that is when the service reads it.
    storage_test::write_file(settings_path, GetParam().text);
    start_service();
    EXPECT_EQ(front_display_get_brightness_setting(display_), GetParam().setting);
}

// Anything outside 0 to 100 and 255, or text that does not parse, falls back to automatic. The
// range has to be checked before the number is narrowed to a byte: 300 would otherwise become 44,
// a valid brightness.
INSTANTIATE_TEST_SUITE_P(Table, FrontDisplayStored,
                         ::testing::Values(StoredCase{"seventy", "{\"brightness\": 70}", 70},
                                           StoredCase{"zero", "{\"brightness\": 0}", 0},
                                           StoredCase{"auto", "{\"brightness\": 255}", 255},
                                           StoredCase{"too_big", "{\"brightness\": 300}", 255},
                                           StoredCase{"negative", "{\"brightness\": -4}", 255},
                                           StoredCase{"just_over", "{\"brightness\": 101}", 255},
                                           StoredCase{"not_json", "not json", 255},
                                           StoredCase{"empty", "", 255}));

// ---- The power-enable line --------------------------------------------------

TEST_F(FrontDisplayTest, PowerLineLowStopsAndReleaseRestartsWithTheLastFrame) {
    start_service();
    front_display_set_brightness(display_, 100);
    const std::vector<uint8_t> frame = pattern(13);
    draw(frame);
    ASSERT_TRUE(shows(frame, 100));

    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveLow);
    // The chips go dark with the line itself, but the timer and the OCTOSPI are switched off by
    // the service in its own thread, hence the wait.
    EXPECT_TRUE(
        wait_until([] { return !mcu_tim_is_enabled(MCU_TIM5) && !mcu_octospi_is_enabled(); }));
    // The matrix lost its power: dark, and the chips forgot everything.
    {
        const ChipsLedChainState off = chain_state();
        EXPECT_FALSE(off.outputs_enabled);
        EXPECT_FALSE(off.scan_on);
        EXPECT_EQ(off.config_writes, 0U);
        char reply[256] = {};
        mcu_board_run_command("front state", reply, sizeof(reply));
        EXPECT_THAT(std::string(reply), ::testing::HasSubstr("outputs=0 scan=0"));
        EXPECT_THAT(std::string(reply), ::testing::HasSubstr("power=0"));
        mcu_board_run_command("front rows 0 4", reply, sizeof(reply));
        EXPECT_THAT(std::string(reply), ::testing::StartsWith("ok lit=0 "));
    }

    // The watch counts only lows that the chip drives itself, so the pull from outside does not
    // count. It has to be in place before the release to catch the pulse of the restart.
    PowerLineWatch watch;
    mcu_gpio_drive_external(power_port, power_pin, McuGpioDriveNone);
    EXPECT_TRUE(shows(frame, 100));
    const ChipsLedChainState s = chain_state();
    EXPECT_EQ(s.config_writes, 4U);
    EXPECT_TRUE(s.outputs_enabled);
    EXPECT_TRUE(wait_until([] { return chain_state().scan_on; }));
    // The restart began with one reset pulse of the matrix power.
    EXPECT_EQ(watch.pulls(), 1);
}

TEST_F(FrontDisplayTest, OnWhileRunningChangesNothing) {
    start_service();
    settle();
    const uint32_t configs = chain_state().config_writes;
    PowerLineWatch watch;
    // What the line interrupt posts on a rising edge.
    __atomic_fetch_or(&display_->irq_events, static_cast<uint32_t>(FrontDisplayIrqOn),
                      __ATOMIC_RELEASE);
    // The event bit is set first and with release order, so the service sees it when this message
    // wakes it.
    FrontDisplayMessage on = {};
    on.type = FrontDisplayMessageTypeOn;
    ASSERT_EQ(mivo_message_queue_put(display_->message_queue, &on, MivoWaitForever), MivoStatusOk);
    settle();
    // A second start would write the four registers again and pulse the power line, so neither
    // count may move.
    EXPECT_EQ(chain_state().config_writes, configs);
    EXPECT_EQ(watch.pulls(), 0);
    const std::vector<uint8_t> frame = pattern(14);
    draw(frame);
    EXPECT_TRUE(shows(frame, 25));
}

// The test is the service thread here and takes the messages itself, so
// the queue can be full when the transfer-done report comes.
TEST_F(FrontDisplayTest, TransferEndIsNotLostWhenTheQueueIsFull) {
    const int32_t result = storage_test::run_as("front_display", [] {
        FrontDisplaySrv* display = front_display_alloc();
        // The clock may stop only now, because front_display_alloc() runs the start-up and its
        // frames need the scan.
        mcu_tim_set_clock(0, FRONT_DISPLAY_SCAN_LINES);
        // Takes the place of the service's loop: one callback for each queued message until the
        // queue is empty.
        auto handle_all = [display] {
            while(mivo_message_queue_get_count(display->message_queue) > 0)
                front_display_message_queue_callback(display->message_queue, display);
        };
        // The message carries only a pointer, so the frame has to live until handle_all() has run.
        // With a timeout of 0 a full queue fails at once; waiting would be no use, as this same
        // thread empties it.
        auto post_draw = [display](const std::vector<uint8_t>& frame) {
            FrontDisplayMessage m = {};
            m.type = FrontDisplayMessageTypeDraw;
            m.frame_buffer = frame.data();
            EXPECT_EQ(mivo_message_queue_put(display->message_queue, &m, 0), MivoStatusOk);
        };
        auto run_scan = [] {
            mcu_tim_run_lines(FRONT_DISPLAY_SCAN_LINES + 1);
            mcu_nvic_wait_idle();
        };
        FrontDisplayMessage bright = {};
        bright.type = FrontDisplayMessageTypeBrightness;
        bright.brightness = 100;
        EXPECT_EQ(mivo_message_queue_put(display->message_queue, &bright, 0), MivoStatusOk);
        handle_all(); // sends the (blank) frame at the new brightness
        run_scan();
        handle_all();

        const std::vector<uint8_t> a = pattern(15);
        post_draw(a);
        handle_all();
        EXPECT_TRUE(front_display_driver_is_busy());
        // The light messages only fill the queue: the brightness is fixed at 100, so level 3
        // changes nothing in the picture.
        for(unsigned i = 0; i < FRONT_DISPLAY_MESSAGE_QUEUE_SIZE; i++) {
            FrontDisplayMessage m = {};
            m.type = FrontDisplayMessageTypeLightSensor;
            m.light_level = 3;
            EXPECT_EQ(mivo_message_queue_put(display->message_queue, &m, 0), MivoStatusOk);
        }
        run_scan(); // the transfer ends; its report finds the queue full
        EXPECT_EQ(mivo_message_queue_get_space(display->message_queue), 0U);
        EXPECT_EQ(shown(), expected(a, 100));
        handle_all();

        const std::vector<uint8_t> b = pattern(16);
        post_draw(b);
        handle_all();
        // Had the end of the first transfer been lost, the driver would still count as busy and b
        // would not go out, however many scans followed.
        for(int i = 0; i < 4; i++) {
            run_scan();
            handle_all();
        }
        EXPECT_EQ(shown(), expected(b, 100));
        front_display_free(display);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// ---- The board's control command ------------------------------------------

TEST_F(FrontDisplayTest, FrontCommandSnapshotIsWhatThePersonSees) {
    start_service();
    front_display_set_brightness(display_, 100);
    const std::vector<uint8_t> frame = pattern(17);
    draw(frame);
    ASSERT_TRUE(shows(frame, 100));
    ASSERT_TRUE(wait_until([] { return chain_state().scan_on; }));

    char reply[256] = {};
    mcu_board_run_command("front state", reply, sizeof(reply));
    EXPECT_THAT(std::string(reply), ::testing::HasSubstr("outputs=1 scan=1"));

    // The process id keeps test processes that run side by side from using the same file.
    const std::string path = ::testing::TempDir() + "front_" + std::to_string(getpid()) + ".ppm";
    mcu_board_run_command(("front ppm " + path).c_str(), reply, sizeof(reply));
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removed before the checks, so that a failed ASSERT leaves no file behind.
    std::filesystem::remove(path);
    const std::string header = "P6\n72 16\n255\n";
    ASSERT_EQ(file.size(), header.size() + FRONT_DISPLAY_FRAME_SIZE);
    ASSERT_EQ(file.substr(0, header.size()), header);
    // The snapshot has 8 bits per colour where the chips hold 16, and dividing by 257 maps 65535
    // to exactly 255. The index 2 - c reverses the colours: c = 0, red, reads the third byte of
    // the pixel.
    for(size_t p = 0; p < FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT; p++)
        for(size_t c = 0; c < 3; c++) {
            // The file is red, green, blue; the frame blue, green, red.
            const uint8_t want = static_cast<uint8_t>(pwm(100, frame[p * 3 + 2 - c]) / 257);
            ASSERT_EQ(static_cast<uint8_t>(file[header.size() + p * 3 + c]), want)
                << "pixel " << p << " colour " << c;
        }

    mcu_board_run_command("front bogus", reply, sizeof(reply));
    EXPECT_THAT(std::string(reply), ::testing::HasSubstr("usage"));
}

// Each change of the lit columns once, in order, however late it is read: a
// test follows an animation with it without racing the frames.
TEST_F(FrontDisplayTest, FrontTraceListsEachChangeOfTheLitColumnsOnce) {
    start_service();
    front_display_set_brightness(display_, 100);
    // Lights only the green byte of the given columns on row 5. With the rest at 0, the lit span
    // is exactly first to last.
    auto columns = [](unsigned first, unsigned last) {
        std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
        for(unsigned x = first; x <= last; x++)
            frame[(5 * FRONT_DISPLAY_WIDTH + x) * 3 + 1] = 200;
        return frame;
    };
    const std::vector<uint8_t> before = columns(3, 10);
    draw(before);
    ASSERT_TRUE(shows(before, 100));
    ASSERT_TRUE(wait_until([] { return chain_state().scan_on; }));
    char reply[4096] = {};
    mcu_board_run_command("front trace clear", reply, sizeof(reply));
    EXPECT_STREQ(reply, "ok cleared");
    // The span 5-60 comes twice but must be listed once, and the blank frame at the end must
    // appear as none.
    for(const std::vector<uint8_t>& frame : {columns(5, 60), columns(5, 60), columns(0, 71),
                                             std::vector<uint8_t>(FRONT_DISPLAY_FRAME_SIZE, 0)}) {
        draw(frame);
        // Each frame has to reach the chips before the next is drawn, since a later draw replaces
        // one that is still waiting.
        ASSERT_TRUE(shows(frame, 100));
    }
    mcu_board_run_command("front trace", reply, sizeof(reply));
    // A refresh of the frame before may have come after the clear.
    std::string trace(reply);
    const std::string tail = " 5-60 0-71 none";
    ASSERT_GE(trace.size(), tail.size()) << trace;
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail) << trace;
    // Two replies are right: three changes, or four when the 3-10 picture was sent once more after
    // the clear. The count has to agree with the list in both.
    EXPECT_TRUE(trace == "ok frames=3" + tail || trace == "ok frames=4 3-10" + tail) << trace;

    mcu_board_run_command("front trace bogus", reply, sizeof(reply));
    EXPECT_THAT(std::string(reply), ::testing::HasSubstr("usage"));
}

// ---- Halts -------------------------------------------------------------------

using FrontDisplayDeathTest = FrontDisplayTest;

// EXPECT_DEATH runs the call in a child process, so the halt does not end the test program.
TEST_F(FrontDisplayDeathTest, NullDisplayOrFrameHalts) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    EXPECT_DEATH(front_display_draw(nullptr, frame.data()), "");
    // The integer only supplies an address that is not null, which leaves the null frame as the
    // reason for the halt.
    int not_a_display = 0;
    EXPECT_DEATH(front_display_draw(reinterpret_cast<FrontDisplaySrv*>(&not_a_display), nullptr),
                 "");
}

} // namespace
} // namespace front_display_test
