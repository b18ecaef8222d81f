// The status lights service over a real storage service and the real link
// to the co-processor program, which decodes what arrives on channel 3.
// Every case runs in a process of its own (CTest): the link, like the
// device's, is created once and never freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_start.h"
#include "coprocessor_peer.h"
#include "core/core.h"
#include "light_sensor/light_sensor.h"
#include "mcu_uart.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_os.h"
#include "mivo_hal_rtc.h"
#include "mivo_hal_serial.h"
#include "service_thread.h"
#include "status_lights_i.h"
#include "storage_test_env.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using intercom_test::CoprocessorPeer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kSettings = "/ext/apps_data/status_lights/config.json";

// SetBrightness commands as the co-processor receives them: the percentage
// times 0.01 in single precision (Python's struct gave these), little-endian.
std::string brightness_command(const char* float_hex) {
    return std::string(float_hex) + "0000000001000000";
}

// Level 0..10 -> its automatic percentage as a float fraction.
const char* const kAutomatic[11] = {"cccc4c3d", "b81e053e", "ae47613e", "9999993e",
                                    "14aec73e", "d7a3f03e", "295c0f3f", "0ad7233f",
                                    "47e13a3f", "295c4f3f", "6666663f"};

class StatusLightsTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The HAL steps the link needs, on a MivoThread as the serial ports'
        // control allocates a queue; the card stays the storage test's own.
        mivo_test::board_start_once({
            .storage = storage_test::start_on_fresh_board,
            .hal =
                mivo_test::HalStart{
                    .cortex = true,
                    .clock = true,
                    .dma = true,
                    .os = true,
                    .rtc = true,
                    .nvm = true,
                    .serial_control = true,
                    .on_thread = true,
                },
        });
        ASSERT_TRUE(peer_.wire());
        ASSERT_NE(intercom_test::start_link(), nullptr);
        hub_ = mivo_pubsub_alloc();
        mivo_record_create(RECORD_LIGHT_SENSOR_EVENTS, hub_);
        std::filesystem::remove(storage_test::host_path(kSettings));
    }

    void store(const std::string& content) {
        storage_test::write_file(kSettings, content);
    }

    std::string stored() {
        return storage_test::read_file(kSettings);
    }

    void start_service() {
        // Like the device's, the service is never stopped.
        status_lights_ =
            service_.start({"StatusLightsSrv", 16384, "status_lights"}, status_lights_alloc);
    }

    /** Until the service has handled everything asked so far. */
    uint8_t brightness() {
        uint8_t value = 0;
        mivo_test::run_in_thread([&] {
            value = status_lights_get_brightness(status_lights_);
            return 0;
        });
        return value;
    }

    void light_level(uint8_t level,
                     LightSensorEventType type = LightSensorEventTypeLightLevelChanged) {
        mivo_test::run_in_thread([&] {
            LightSensorEvent event = {type, level};
            mivo_pubsub_publish(hub_, &event);
            return 0;
        });
    }

    void set_brightness(uint8_t value) {
        mivo_test::run_in_thread([&] {
            status_lights_set_brightness(status_lights_, value);
            return 0;
        });
    }

    void run_preset(StatusLightsPreset preset, Color color) {
        mivo_test::run_in_thread([&] {
            status_lights_run_preset(status_lights_, preset, color);
            return 0;
        });
    }

    /** All channel-3 commands the co-processor took, once there are `count`. */
    std::vector<std::string> commands(size_t count) {
        brightness();
        const auto total = [&] {
            return peer_.stat("lights_presets") + peer_.stat("lights_brightness");
        };
        EXPECT_TRUE(peer_.wait_stat("lights_presets", 0));
        // Only a broken build waits this long.
        const auto deadline = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(total() < static_cast<long>(count) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        std::string reply = peer_.command("lights-log 64");
        EXPECT_THAT(reply, StartsWith("ok"));
        std::istringstream words(reply.substr(2));
        std::vector<std::string> out;
        for(std::string word; words >> word;)
            out.push_back(word);
        return out;
    }

    /** Until the service's queue is full (its thread is stuck in a send). */
    bool wait_queue_full() {
        const auto deadline = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(mivo_message_queue_get_space(status_lights_->message_queue) > 0) {
            if(std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    CoprocessorPeer peer_;
    MivoPubSub* hub_ = nullptr;
    mivo_test::ServiceThread<StatusLights> service_;
    StatusLights* status_lights_ = nullptr;
};

struct StoredCase {
    const char* name;
    const char* file; // nullptr: no file
    uint8_t setting;
    const char* first_fraction;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredTest : public StatusLightsTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredTest, StoredBrightnessIsAppliedSentAndWrittenBack) {
    const StoredCase& c = GetParam();
    if(c.file != nullptr)
        store(c.file);
    start_service();
    EXPECT_EQ(brightness(), c.setting);
    EXPECT_THAT(commands(1), ElementsAre(brightness_command(c.first_fraction)));
    const std::regex written("\"brightness\"\\s*:\\s*" + std::to_string(c.setting) + "\\b");
    EXPECT_TRUE(std::regex_search(stored(), written)) << stored();
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoredTest,
    ::testing::Values(StoredCase{"NoFile", nullptr, 255, kAutomatic[0]},
                      StoredCase{"Automatic", "{\"brightness\": 255}", 255, kAutomatic[0]},
                      StoredCase{"Forty", "{\"brightness\": 40}", 40, "cccccc3e"},
                      StoredCase{"Dark", "{\"brightness\": 0}", 0, "00000000"},
                      StoredCase{"Full", "{\"brightness\": 100}", 100, "0000803f"},
                      // Edited by hand: none of these may halt the start.
                      StoredCase{"AboveHundred", "{\"brightness\": 150}", 255, kAutomatic[0]},
                      StoredCase{"LowBitsWouldBeForty", "{\"brightness\": 296}", 255,
                                 kAutomatic[0]},
                      StoredCase{"Negative", "{\"brightness\": -3}", 255, kAutomatic[0]},
                      StoredCase{"NotANumber", "{\"brightness\": \"high\"}", 255, kAutomatic[0]},
                      StoredCase{"BrokenJson", "{\"brightness\": ", 255, kAutomatic[0]}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusLightsTest, AutomaticBrightnessFollowsEveryLevel) {
    start_service();
    std::vector<std::string> expected = {brightness_command(kAutomatic[0])};
    for(uint8_t level : {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
        light_level(level);
        expected.push_back(brightness_command(kAutomatic[level]));
        // One change at a time: changes that come faster than the link
        // takes them are folded into the latest.
        ASSERT_EQ(commands(expected.size()).size(), expected.size());
    }
    EXPECT_THAT(commands(expected.size()), ElementsAreArray(expected));
    EXPECT_THAT(peer_.command("lights"), ::testing::EndsWith("brightness=0.9"));
}

TEST_F(StatusLightsTest, FixedBrightnessIgnoresLevelsUntilAutomaticTakesTheLastOne) {
    start_service();
    set_brightness(40);
    light_level(7);
    light_level(2, static_cast<LightSensorEventType>(1)); // not a level change
    run_preset(StatusLightsPresetFade, Color{3, 2, 1, 4});
    set_brightness(STATUS_LIGHTS_BRIGHTNESS_AUTO);
    EXPECT_THAT(commands(4),
                ElementsAre(brightness_command(kAutomatic[0]), brightness_command("cccccc3e"),
                            "020302010400000000000000", brightness_command(kAutomatic[7])));
    EXPECT_EQ(brightness(), 255);
    EXPECT_TRUE(std::regex_search(stored(), std::regex("\"brightness\"\\s*:\\s*255\\b")))
        << stored();
}

TEST_F(StatusLightsTest, PresetsKeepTheirColourOrderAndLeaveTheBrightness) {
    start_service();
    set_brightness(0);
    run_preset(StatusLightsPresetStaticColor, Color{.b = 0, .g = 0, .r = 255, .a = 255});
    run_preset(StatusLightsPresetBlink, Color{.b = 0x11, .g = 0x22, .r = 0x33, .a = 0x44});
    run_preset(StatusLightsPresetOff, Color{});
    run_preset(StatusLightsPresetRainbowGradient, Color{.b = 1, .g = 2, .r = 3, .a = 4});
    EXPECT_THAT(commands(6),
                ElementsAre(brightness_command(kAutomatic[0]), brightness_command("00000000"),
                            "010000ffff00000000000000", "041122334400000000000000",
                            "000000000000000000000000", "030102030400000000000000"));
    EXPECT_EQ(peer_.command("lights"),
              "ok preset=3 name=rainbow_gradient color=03020104 brightness=0");
}

TEST_F(StatusLightsTest, LevelChangesWhileTheQueueIsFullDoNotWaitAndTheLatestArrives) {
    start_service();
    brightness();
    // The co-processor holds the link until told otherwise: the service
    // blocks in its send and its queue fills behind it. The firmware's clock
    // stands still meanwhile, so the link's transmit time-out cannot end the
    // wait however long the machine takes.
    std::vector<MivoThread*> callers;
    {
        mivo_test::ClockPause pause;
        ASSERT_EQ(peer_.command("stall 600000"), "ok");
        // The hold travels over the wire; the frames must meet it.
        const auto held_by = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(!mcu_uart_is_cts_blocked(0)) {
            ASSERT_LT(std::chrono::steady_clock::now(), held_by) << "the chip never saw CTS held";
            std::this_thread::sleep_for(1ms);
        }
        // Two frames in the link's transmit buffers, one in the service's
        // hand, the rest fill the queue.
        for(int i = 0; i < 11; i++) {
            callers.push_back(mivo_thread_alloc_ex(
                "Preset", 4096,
                [](void* context) -> int32_t {
                    status_lights_run_preset(static_cast<StatusLights*>(context),
                                             StatusLightsPresetBlink, Color{});
                    return 0;
                },
                status_lights_));
            mivo_thread_start(callers.back());
        }
        EXPECT_TRUE(wait_queue_full());
        // A put that waited would stay there until the stall ends.
        std::promise<void> published;
        auto done = published.get_future();
        std::thread levels([&] {
            for(uint8_t level : {3, 9, 4, 9}) {
                LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, level};
                mivo_pubsub_publish(hub_, &event);
            }
            published.set_value();
        });
        EXPECT_EQ(done.wait_for(60s), std::future_status::ready)
            << "a level change waited for the link";
        EXPECT_EQ(peer_.stat("lights_presets"), 0) << "the link moved during the stall";
        ASSERT_EQ(peer_.command("stall 0"), "ok");
        levels.join();
    }
    for(MivoThread* caller : callers) {
        mivo_test::join(caller);
        mivo_thread_free(caller);
    }

    // Every preset, and the latest level once (it need not wait behind the
    // presets); an older level never follows it.
    auto all = commands(13);
    ASSERT_EQ(all.size(), 13U);
    EXPECT_EQ(all[0], brightness_command(kAutomatic[0]));
    all.erase(all.begin());
    const auto level = std::find(all.begin(), all.end(), brightness_command(kAutomatic[9]));
    ASSERT_NE(level, all.end());
    all.erase(level);
    EXPECT_THAT(all, ::testing::Each(std::string("040000000000000000000000")));
    EXPECT_EQ(peer_.stat("lights_brightness"), 2);
    EXPECT_THAT(peer_.command("lights"), ::testing::EndsWith("brightness=0.81"));
}

TEST_F(StatusLightsTest, ALinkThatGaveUpLeavesTheServiceRunning) {
    start_service();
    brightness();
    mivo_test::LogCapture log;
    // Longer than the link's transmit time-out: the link stops for good.
    // Which command's frame it gives up on depends on whether the
    // co-processor still had room for the first one when it stalled; any
    // waiting behind that frame fails.
    ASSERT_EQ(peer_.command("stall 3000"), "ok");
    run_preset(StatusLightsPresetFade, Color{1, 2, 3, 4});
    run_preset(StatusLightsPresetBlink, Color{1, 2, 3, 4});
    set_brightness(30);
    EXPECT_EQ(brightness(), 30);
    ASSERT_TRUE(intercom_test::wait_log(log, "Other side has died"));
    // Once it has given up, every command is refused at once and said so.
    // Commands do not wait for the service; a query answered after them
    // shows they were handled.
    EXPECT_EQ(brightness(), 30);
    for(int i = 1; i <= 2; i++) {
        const size_t failed = intercom_test::occurrences(log.text(), "Failed to send data");
        run_preset(StatusLightsPresetBlink, Color{1, 2, 3, 4});
        EXPECT_EQ(brightness(), 30);
        EXPECT_EQ(intercom_test::occurrences(log.text(), "Failed to send data"), failed + 1);
    }
    EXPECT_TRUE(std::regex_search(stored(), std::regex("\"brightness\"\\s*:\\s*30\\b")))
        << stored();
}

TEST(StatusLightsDeathTest, ProgrammingErrorsHalt) {
    mivo_test::core_start();
    alignas(8) static char stand_in[sizeof(StatusLights)];
    auto* status_lights = reinterpret_cast<StatusLights*>(stand_in);
    EXPECT_DEATH(status_lights_run_preset(status_lights, StatusLightsPresetsCount, Color{}),
                 "mivo_check failed");
    EXPECT_DEATH(status_lights_set_brightness(status_lights, 101), "mivo_check failed");
    EXPECT_DEATH(status_lights_set_brightness(status_lights, 254), "mivo_check failed");
    LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, 1};
    EXPECT_DEATH(status_lights_light_sensor_event(nullptr, status_lights), "mivo_check failed");
    EXPECT_DEATH(status_lights_light_sensor_event(&event, nullptr), "mivo_check failed");
}

} // namespace
