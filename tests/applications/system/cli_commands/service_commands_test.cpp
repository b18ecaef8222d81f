// status_lights, display, audio and sl_cli against stand-in service records:
// each record is the service's own object with only its message queue, so
// the service's real client calls run and the test reads what reached it.
#include "audio_i.h"
#include "back_display_i.h"
#include "back_display_stand_in.h"
#include "board_start.h"
#include "cli_commands/cli_commands.h"
#include "cli_intercom/cli_intercom.h"
#include "command_runner.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/record.h"
#include "front_display_i.h"
#include "mivo_core_test.h"
#include "status_lights_i.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

namespace {

using cli_commands_test::CommandRunner;
using cli_commands_test::run_command;

StatusLights* g_status_lights = nullptr;
FrontDisplaySrv* g_front_display = nullptr;
Audio* g_audio = nullptr;
BackDisplaySrv* g_back_display = nullptr;

// The back display needs more than a queue: its property mutex and a starting brightness of 50 are
// filled in before it is started. Tests check it through its brightness getter instead of taking
// messages.
void start_back_display() {
    auto* display = new BackDisplaySrv();
    display->property_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    display->brightness_override = 50;
    g_back_display = cli_commands_test::back_display_stand_in_start(display);
}

// Publishes a zero-initialised service object whose queue holds up to 8 messages. The record is
// created last, so whoever opens it finds the queue in place. The record keeps pointing at the
// object, which is why it is not freed. message_size must be the size of the type later passed to
// take().
template <typename T> T* stand_in(const char* record, uint32_t message_size) {
    T* object = new T();
    object->message_queue = mivo_message_queue_alloc(8, message_size);
    mivo_record_create(record, object);
    return object;
}

// Fetches one message without waiting and returns false if the queue is empty. That makes it
// usable for "nothing was sent" checks, but only once the command has finished; a command still
// running could send its message later.
template <typename Message> bool take(MivoMessageQueue* queue, Message* message) {
    MivoStatus status = MivoStatusError;
    mivo_test::run_in_thread([&] {
        status = mivo_message_queue_get(queue, message, 0);
        return 0;
    });
    return status == MivoStatusOk;
}

class ServiceCommands : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({
            .storage = storage_test::start_on_fresh_board,
            .then =
                [] {
                    g_status_lights =
                        stand_in<StatusLights>(RECORD_STATUS_LIGHTS, sizeof(StatusLightsMessage));
                    g_front_display = stand_in<FrontDisplaySrv>(RECORD_FRONT_DISPLAY,
                                                                sizeof(FrontDisplayMessage));
                    g_audio = stand_in<Audio>(RECORD_AUDIO, sizeof(AudioMessage));
                    start_back_display();
                },
        });
        cli_commands_test::start_system();
        // Empties the queues so that a message left by start-up or by an earlier test is not taken
        // for one sent by the command under test. The back display is not in this list, so its
        // test sets its own starting value.
        for(MivoMessageQueue* queue : {g_status_lights->message_queue,
                                       g_front_display->message_queue, g_audio->message_queue}) {
            mivo_test::run_in_thread([&] {
                mivo_message_queue_reset(queue);
                return 0;
            });
        }
    }

    // A file on the eMMC volume, written behind the service's back.
    static void make_file(const std::string& path) {
        std::ofstream(storage_test::host_path(path), std::ios::binary) << std::string(64, '\0');
    }
};

// ---- status_lights --------------------------------------------------------

const char kStatusLightsUsage[] = "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n";

TEST_F(ServiceCommands, StatusLightsShowsStaticColor) {
    EXPECT_EQ(run_command(cli_command_status_lights, "255 0 0"), "");
    StatusLightsMessage message{};
    ASSERT_TRUE(take(g_status_lights->message_queue, &message));
    EXPECT_EQ(message.type, StatusLightsMessageTypeSetRunPreset);
    EXPECT_EQ(message.as_run_preset.preset, StatusLightsPresetStaticColor);
    EXPECT_EQ(message.as_run_preset.color.r, 255);
    EXPECT_EQ(message.as_run_preset.color.g, 0);
    EXPECT_EQ(message.as_run_preset.color.b, 0);
    // The command line has no alpha value; the command has to fill in full opacity.
    EXPECT_EQ(message.as_run_preset.color.a, 255);

    // Three different values show that no two channels are swapped, which "255 0 0" cannot show
    // for green and blue.
    EXPECT_EQ(run_command(cli_command_status_lights, "1 2 3"), "");
    ASSERT_TRUE(take(g_status_lights->message_queue, &message));
    EXPECT_EQ(message.as_run_preset.color.r, 1);
    EXPECT_EQ(message.as_run_preset.color.g, 2);
    EXPECT_EQ(message.as_run_preset.color.b, 3);
}

// A named argument string, shared by the status_lights and display usage cases.
struct ArgsCase {
    const char* name;
    const char* args;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusLightsRefused : public ServiceCommands,
                            public ::testing::WithParamInterface<ArgsCase> {};

// The empty queue matters as much as the usage text: a line with one bad value must not change the
// lights using the good ones.
TEST_P(StatusLightsRefused, PrintsUsageAndSendsNothing) {
    EXPECT_EQ(run_command(cli_command_status_lights, GetParam().args), kStatusLightsUsage);
    StatusLightsMessage message{};
    EXPECT_FALSE(take(g_status_lights->message_queue, &message));
}

// 256 is the first value out of range, tried in the first and the last position. "12x" would pass
// as 12 if parsing simply stopped at the first non-digit, and the Huge value does not fit in 64
// bits.
INSTANTIATE_TEST_SUITE_P(Cases, StatusLightsRefused,
                         ::testing::Values(ArgsCase{"Above255", "256 0 0"},
                                           ArgsCase{"BlueAbove255", "0 0 256"},
                                           ArgsCase{"Negative", "-1 0 0"},
                                           ArgsCase{"TwoValues", "10 20"}, ArgsCase{"None", ""},
                                           ArgsCase{"Word", "red 0 0"},
                                           ArgsCase{"TrailingLetters", "12x 0 0"},
                                           ArgsCase{"Huge", "99999999999999999999 0 0"}));

// ---- display --------------------------------------------------------------

const char kDisplayUsage[] = "Incorect arguments\r\nUsage: display <front|back> <action> "
                             "<action_args>\r\nActions:\r\n"
                             "\tshow <path_file> - show image from path_file\r\n"
                             "\tbrightness <0-100|auto> - set display brightness value or "
                             "'auto'\r\n";

class DisplayUsage : public ServiceCommands, public ::testing::WithParamInterface<ArgsCase> {};

// Besides printing the usage, a refused line must leave the front display's queue empty.
TEST_P(DisplayUsage, PrintsUsage) {
    EXPECT_EQ(run_command(cli_command_display, GetParam().args), kDisplayUsage);
    FrontDisplayMessage message{};
    EXPECT_FALSE(take(g_front_display->message_queue, &message));
}

// The first two cases have a wrong word in the display and in the action position; the last two
// leave those words out.
INSTANTIATE_TEST_SUITE_P(Cases, DisplayUsage,
                         ::testing::Values(ArgsCase{"UnknownDisplay", "side brightness 10"},
                                           ArgsCase{"UnknownAction", "front blink"},
                                           ArgsCase{"NoAction", "front"}, ArgsCase{"Nothing", ""}));

// One brightness argument with its expected message and output. sent is an int so that -1 can
// stand beside the real values 0 to 100 and the 255 used for auto.
struct BrightnessCase {
    const char* name;
    const char* args;
    int sent; // -1: nothing reaches the display
    const char* output;
};

void PrintTo(const BrightnessCase& c, std::ostream* os) {
    *os << c.name;
}

class FrontBrightness : public ServiceCommands,
                        public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(FrontBrightness, ReachesTheService) {
    const BrightnessCase& c = GetParam();
    EXPECT_EQ(run_command(cli_command_display, c.args), c.output);
    FrontDisplayMessage message{};
    // Refused values end here, after checking that the queue stayed empty.
    if(c.sent < 0) {
        EXPECT_FALSE(take(g_front_display->message_queue, &message));
        return;
    }
    ASSERT_TRUE(take(g_front_display->message_queue, &message));
    EXPECT_EQ(message.type, FrontDisplayMessageTypeBrightness);
    EXPECT_EQ(message.brightness, c.sent);
}

// Numbers above 100 are cut to 100, so typing 250 sends 100 and no number can produce the 255 that
// stands for auto. Text and negative numbers are refused, not clamped, and a missing value is
// quoted as an empty string. The error text ends in a space with no line break.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontBrightness,
    ::testing::Values(BrightnessCase{"Above100TakenAs100", "front brightness 250", 100, ""},
                      BrightnessCase{"FarAbove100TakenAs100", "front brightness 70000", 100, ""},
                      BrightnessCase{"Zero", "front brightness 0", 0, ""},
                      BrightnessCase{"Middle", "front brightness 42", 42, ""},
                      BrightnessCase{"Auto", "front brightness auto", 255, ""},
                      BrightnessCase{"Word", "front brightness bright", -1,
                                     "Error! Unable to parse 'bright' as brightness value "},
                      BrightnessCase{"Negative", "front brightness -5", -1,
                                     "Error! Unable to parse '-5' as brightness value "},
                      BrightnessCase{"Missing", "front brightness", -1,
                                     "Error! Unable to parse '' as brightness value "}));

TEST_F(ServiceCommands, BackBrightnessReachesTheBackDisplayOnly) {
    // Starts from a known 50, whatever ran before, so the 100 read below must come from the
    // command.
    mivo_test::run_in_thread([] {
        back_display_set_brightness(g_back_display, 50);
        return 0;
    });
    EXPECT_EQ(run_command(cli_command_display, "back brightness 250"), "");
    EXPECT_EQ(back_display_get_brightness(g_back_display), 100);
    EXPECT_EQ(run_command(cli_command_display, "back brightness auto"), "");
    EXPECT_EQ(back_display_get_brightness(g_back_display), 255);
    EXPECT_EQ(run_command(cli_command_display, "back brightness 7"), "");
    EXPECT_EQ(back_display_get_brightness(g_back_display), 7);
    EXPECT_EQ(run_command(cli_command_display, "back brightness dim"),
              "Error! Unable to parse 'dim' as brightness value ");
    // The value that could not be parsed leaves the previous 7 in place.
    EXPECT_EQ(back_display_get_brightness(g_back_display), 7);
    // None of the four commands may have leaked to the front display.
    FrontDisplayMessage message{};
    EXPECT_FALSE(take(g_front_display->message_queue, &message));
}

// A well-formed command with a missing file gets its own message, without the usage text and
// without a line break at the end.
TEST_F(ServiceCommands, DisplayShowOfMissingFile) {
    EXPECT_EQ(run_command(cli_command_display, "back show /ext/none.bin"),
              "Error! File not found '/ext/none.bin'");
}

// ---- audio ----------------------------------------------------------------

TEST_F(ServiceCommands, AudioStartOfMissingFileReachesNoService) {
    EXPECT_EQ(run_command(cli_command_audio, "start /ext/none.snd"),
              "File /ext/none.snd does not exist\r\n");
    // With no path given, the name is empty, which leaves two spaces in the message.
    EXPECT_EQ(run_command(cli_command_audio, "start"), "File  does not exist\r\n");
    AudioMessage message{};
    EXPECT_FALSE(take(g_audio->message_queue, &message));
}

// The stand-in answers one play request with `accept`.
std::string audio_start(const std::string& path, bool accept, std::string* asked) {
    // A play request waits for the service's answer, so the command has to run alongside the code
    // that plays the service. finish() comes after the answer; called earlier, it would wait for a
    // command that is itself still waiting.
    CommandRunner runner(cli_command_audio, "start " + path);
    mivo_test::run_in_thread([&] {
        AudioMessage message{};
        // Waits with a timeout, unlike take(), because the command runs concurrently and may not
        // have sent its request yet.
        EXPECT_EQ(mivo_message_queue_get(g_audio->message_queue, &message, 5000), MivoStatusOk);
        EXPECT_EQ(message.type, AudioMessageTypePlayFile);
        // Only a play request that carries a lock can be answered; for anything else the result
        // and lock must not be touched.
        if(message.type != AudioMessageTypePlayFile || message.lock == nullptr)
            return 0;
        *asked = message.file_name;
        *message.result = accept;
        // Unlocking comes last. It lets the caller go on, and the file name and result it passed
        // by pointer may no longer be valid after that.
        api_lock_unlock(message.lock);
        return 0;
    });
    return runner.finish();
}

TEST_F(ServiceCommands, AudioStartPlaysAnExistingFile) {
    make_file("/ext/tone.snd");
    std::string asked;
    EXPECT_EQ(audio_start("/ext/tone.snd", true, &asked), "");
    // The service receives the path exactly as typed, not the host path the file was written to.
    EXPECT_EQ(asked, "/ext/tone.snd");
}

// The file exists, so the command gets past its own check and the failure text comes from the
// service's false result.
TEST_F(ServiceCommands, AudioStartRefusedByService) {
    make_file("/ext/empty.snd");
    std::string asked;
    EXPECT_EQ(audio_start("/ext/empty.snd", false, &asked),
              "Failed to play file /ext/empty.snd\r\n");
}

TEST_F(ServiceCommands, AudioStopAndOtherWords) {
    // Nobody answers the queue while this runs, so its return also shows that stop does not wait
    // for the service.
    EXPECT_EQ(run_command(cli_command_audio, "stop"), "");
    AudioMessage message{};
    ASSERT_TRUE(take(g_audio->message_queue, &message));
    EXPECT_EQ(message.type, AudioMessageTypeStop);

    // An unknown word prints the usage, while no word at all prints nothing; neither sends a
    // message.
    EXPECT_EQ(run_command(cli_command_audio, "pause"),
              "Invalid command pause\r\nUsage:\r\naudio start <path>\r\naudio stop\r\n");
    EXPECT_EQ(run_command(cli_command_audio, ""), "");
    EXPECT_FALSE(take(g_audio->message_queue, &message));
}

} // namespace
