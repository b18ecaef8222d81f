/*
 * Checks the audio service from sound file to output samples, and from volume setting to stored
 * settings file. A playback case writes a file, starts the service, asks for playback and then
 * steps the modelled output one buffer half at a time until it stops, comparing the capture with
 * samples worked out separately. Cases about stopping, restarting and late interrupts upset that
 * order on purpose and check where the sound ends. Settings must be on the host folder before the
 * service starts, since it reads them then, and sound files before they are asked for.
 */
#include "audio_fixture.h"

#include <ostream>

namespace audio_test {
namespace {

using ::testing::HasSubstr;

struct PlayCase {
    const char* name;
    // Length of the file, not a count of samples: two bytes make one sample, and an odd last byte
    // is dropped.
    size_t bytes;
    float volume;
    size_t halves; // buffer halves played until the output stops
};

// GoogleTest finds this by the argument's namespace and uses it to show the parameter; without it
// a failure would print the struct's raw bytes.
void PrintTo(const PlayCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayTest : public AudioTest, public ::testing::WithParamInterface<PlayCase> {};

// The amplifier is checked straight after the request, with no settling, so a successful
// audio_play_file must mean that the output already runs.
TEST_P(PlayTest, FileReachesTheOutputAtTheVolumeThenSilenceAndStop) {
    const PlayCase& c = GetParam();
    const auto bytes = sound_bytes(c.bytes);
    const std::string path = write_sound(bytes);
    start_service();
    // Full volume needs no call: SetUp removed the settings file, and the service then starts at
    // 1.0.
    if(c.volume < 1.0f)
        audio_set_volume(audio_, c.volume);

    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    EXPECT_TRUE(amplifier_on());
    EXPECT_EQ(play_out(), c.halves);
    EXPECT_FALSE(amplifier_on());

    const auto expected = expected_output(bytes, c.volume);
    // Ties the table to the model before the samples are compared: 12290 bytes are 6145 samples,
    // one more than three halves of 2048 hold, so four halves are due.
    ASSERT_EQ(expected.size(), c.halves * AUDIO_HALF_SAMPLES);
    EXPECT_EQ(captured(), expected);
    // Comes last because the check works by deleting the file.
    expect_closed(path);
}

// The lengths sit around the buffer's edges: 8192 bytes fill both halves exactly and add no third,
// while 12290 bytes need a whole half more for one sample. The names become part of the test
// names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, PlayTest,
    ::testing::Values(
        // 500 samples and silence; stopped at the second event.
        PlayCase{"ThousandBytes", 1000, 1.0f, 2},
        PlayCase{"OddLengthLosesItsLastByte", 1001, 1.0f, 2}, PlayCase{"OneSample", 2, 1.0f, 2},
        PlayCase{"WholeBuffer", 8192, 1.0f, 2}, PlayCase{"ThreeHalves", 12288, 1.0f, 3},
        PlayCase{"ThreeHalvesAndOneSample", 12290, 1.0f, 4},
        PlayCase{"LongOddAtHalfVolume", 40001, 0.5f, 10},
        PlayCase{"QuarterVolume", 20000, 0.25f, 5}, PlayCase{"UnevenVolume", 20000, 0.7f, 5},
        PlayCase{"Muted", 9000, 0.0f, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected values are written out rather than taken from expected_output, so a rounding
// mistake in the helper cannot hide one in the service. Cutting off the fraction would give 1, -1,
// 0, 0, and rounding ties to even 2, -2, 0, 0.
TEST_F(AudioTest, HalfVolumeRoundsTiesAwayFromZero) {
    const std::string path = write_sound(sound_bytes(8));
    start_service();
    audio_set_volume(audio_, 0.5f);
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    play_out();
    const auto out = captured();
    // A missing or short capture reads as an empty vector, which must not be indexed.
    ASSERT_GE(out.size(), 4U);
    EXPECT_EQ(out[0], 2) << "3 * 0.5";
    EXPECT_EQ(out[1], -2) << "-3 * 0.5";
    EXPECT_EQ(out[2], 1) << "1 * 0.5";
    EXPECT_EQ(out[3], -1) << "-1 * 0.5";
}

struct RefusedCase {
    const char* name;
    int bytes; // -1: no file
    // Start of the logged message, up to where the path follows directly, so the trailing space
    // counts.
    const char* log;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTest : public AudioTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, FileWithoutSoundIsRefusedAndTheOutputStaysOff) {
    const RefusedCase& c = GetParam();
    std::string path = "/ext/apps_assets/audio_test/sounds/absent.snd";
    if(c.bytes >= 0)
        path = write_sound(sound_bytes(static_cast<size_t>(c.bytes)));
    start_service();
    mivo_test::LogCapture log;
    EXPECT_FALSE(audio_play_file(audio_, path.c_str()));
    EXPECT_THAT(log.text(), HasSubstr(std::string(c.log) + path));
    EXPECT_FALSE(amplifier_on());
    // A step returns false only when the output is stopped, so this also shows that no transfer
    // was left running after the refusal.
    EXPECT_FALSE(mcu_sai_step()) << "the output was not started";
    if(c.bytes >= 0)
        expect_closed(path);

    // The service goes on.
    const std::string good = write_sound(sound_bytes(100), "_good");
    EXPECT_TRUE(audio_play_file(audio_, good.c_str()));
    EXPECT_EQ(play_out(), 2U);
}

// The empty and one-byte files do open, and fail only at the first load because they hold no whole
// sample.
INSTANTIATE_TEST_SUITE_P(Files, RefusedTest,
                         ::testing::Values(RefusedCase{"Missing", -1, "Failed to open file: "},
                                           RefusedCase{"Empty", 0, "Failed to load file data: "},
                                           RefusedCase{"SingleByte", 1,
                                                       "Failed to load file data: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTest, StopEndsPlaybackAtTheNextBufferEvent) {
    const auto bytes = sound_bytes(40000);
    const std::string path = write_sound(bytes);
    start_service();
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    ASSERT_TRUE(step());
    audio_stop(audio_);
    // Gives the service time to take in the stop; otherwise the amplifier being on could just mean
    // that the request had not been seen yet.
    settle();
    EXPECT_TRUE(amplifier_on()) << "until the next event";
    ASSERT_TRUE(step());
    EXPECT_FALSE(amplifier_on());
    EXPECT_FALSE(mcu_sai_step());
    auto expected = expected_output(bytes, 1.0f);
    // One half was played before the stop and one after it. The second is still sound, not
    // silence, because the stop waits for that half's event.
    expected.resize(2 * AUDIO_HALF_SAMPLES);
    EXPECT_EQ(captured(), expected);
    expect_closed(path);
}

// A stop that stayed pending would end the next playback at its first event, after one half
// instead of three.
TEST_F(AudioTest, StopWhileIdleLeavesTheOutputAloneAndTheNextPlayClearsIt) {
    const auto bytes = sound_bytes(12288);
    const std::string path = write_sound(bytes);
    start_service();
    audio_stop(audio_);
    settle();
    EXPECT_FALSE(amplifier_on());
    EXPECT_FALSE(mcu_sai_step());

    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    EXPECT_EQ(play_out(), 3U);
    EXPECT_EQ(captured(), expected_output(bytes, 1.0f));
}

TEST_F(AudioTest, PlayWhilePlayingRestartsWithTheNewFile) {
    const auto first = sound_bytes(40000);
    // sound_bytes starts from a fixed seed, so two of its files begin alike. This pattern differs,
    // and samples left over from the first file would show.
    std::vector<uint8_t> second(12288);
    for(size_t i = 0; i < second.size(); i++)
        second[i] = static_cast<uint8_t>(i * 7);
    const std::string first_path = write_sound(first, "_first");
    const std::string second_path = write_sound(second, "_second");
    start_service();
    ASSERT_TRUE(audio_play_file(audio_, first_path.c_str()));
    ASSERT_TRUE(step());
    ASSERT_TRUE(audio_play_file(audio_, second_path.c_str()));
    // The first file must be closed by the time the second request returns, before the output
    // moves on.
    expect_closed(first_path);
    EXPECT_EQ(play_out(), 3U);

    auto expected = expected_output(first, 1.0f);
    // The capture runs on across the restart: one half of the first file, then the second file
    // from its beginning.
    expected.resize(AUDIO_HALF_SAMPLES);
    const auto rest = expected_output(second, 1.0f);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(captured(), expected);
    expect_closed(second_path);
}

TEST_F(AudioTest, EventOfTheEndedPlaybackDoesNotTouchTheNewOne) {
    const auto first = sound_bytes(40000);
    // 12488 bytes are 6244 samples: three full halves and 100 samples in a fourth.
    const auto second = sound_bytes(12288 + 200);
    const std::string first_path = write_sound(first, "_first");
    const std::string second_path = write_sound(second, "_second");
    start_service();
    ASSERT_TRUE(audio_play_file(audio_, first_path.c_str()));
    ASSERT_TRUE(step());

    // The service is held in a storage call (its settings file is open
    // here) while the output reports a half of the first file and the
    // second file is asked for: the late event and the request wait together.
    File* holder = storage_file_alloc(storage_);
    ASSERT_TRUE(storage_file_open(holder, settings_path, FSAM_READ, FSOM_OPEN_ALWAYS));
    audio_set_volume(audio_, 1.0f);
    // An empty queue shows that the service has taken the volume message and is now stuck saving
    // it. Going on earlier could let it handle the event below on its own.
    while(mivo_message_queue_get_count(audio_->message_queue) != 0) // taken, held
        mivo_thread_yield();
    audio_sai_callback(MivoHalSaiEventTransferComplete, audio_);
    struct Call {
        Audio* audio;
        const char* path;
        bool started;
    } call{audio_, second_path.c_str(), false};
    // audio_play_file waits for the answer, and the service cannot answer until the settings file
    // is closed here, so the request needs a thread of its own.
    MivoThread* caller = mivo_thread_alloc_ex(
        "Caller", 4096,
        [](void* context) -> int32_t {
            auto* c = static_cast<Call*>(context);
            c->started = audio_play_file(c->audio, c->path);
            return 0;
        },
        &call);
    mivo_thread_start(caller);
    // The buffer event arrives as flag bits, not as a message, so a filled queue means that the
    // play request is waiting too.
    while(mivo_message_queue_get_count(audio_->message_queue) == 0)
        mivo_thread_yield();
    storage_file_close(holder);
    storage_file_free(holder);
    // The caller writes its result into a struct on this stack, so it must end before the result
    // is read.
    mivo_test::join(caller);
    mivo_thread_free(caller);
    ASSERT_TRUE(call.started);

    EXPECT_EQ(play_out(), 4U);
    auto expected = expected_output(first, 1.0f);
    expected.resize(AUDIO_HALF_SAMPLES);
    const auto rest = expected_output(second, 1.0f);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(captured(), expected);
}

TEST_F(AudioTest, LateRefillEndsPlaybackWithoutHalting) {
    const std::string path = write_sound(sound_bytes(40000));
    start_service();
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    ASSERT_TRUE(step());
    // Both halves go by before the service hears of either.
    const uint32_t line = output_irq_line();
    mivo_test::LogCapture log;
    mcu_nvic_disable(line);
    // The bare model step is used because step() would settle after the half. With the line
    // disabled, both events stay pending and reach the service together.
    ASSERT_TRUE(mcu_sai_step());
    ASSERT_TRUE(mcu_sai_step());
    mcu_nvic_enable(line);
    settle();
    EXPECT_THAT(log.text(), HasSubstr("Buffer refill too late, playback stopped"));
    EXPECT_FALSE(amplifier_on());
    EXPECT_FALSE(mcu_sai_step());
    expect_closed(path);

    // And the next one plays.
    ASSERT_TRUE(audio_play_file(audio_, write_sound(sound_bytes(100), "_next").c_str()));
    EXPECT_EQ(play_out(), 2U);
}

// On the host's clock a half ends only once the event before it was
// handled: a service thread that is late by many halves, as on a loaded
// host, still gets every refill in before its half plays again.
TEST_F(AudioTest, ServiceLateOnTheRealClockLosesNoSample) {
    // Six halves at two bytes a sample.
    const auto bytes = sound_bytes(6 * AUDIO_HALF_SAMPLES * 2);
    const std::string path = write_sound(bytes);
    audio_ = service_.start({"AudioSrv", 8192, "audio", true}, audio_alloc, audio_free);
    audio_set_volume(audio_, 0.7f);
    mcu_sai_set_manual(false);
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    ASSERT_TRUE(service_.hold());
    // Held until the stream waits for it, or has run past the half it
    // needed refilled.
    ASSERT_TRUE(mivo_test::wait_until([] {
        // The third half played is the first buffer half again, so 6144 samples mean that it went
        // out without waiting for its refill.
        return mcu_sai_waits_for_handler() || mcu_sai_samples_played() >= 3 * AUDIO_HALF_SAMPLES;
    }));
    service_.release();
    ASSERT_TRUE(mivo_test::wait_until([] { return !amplifier_on(); }));
    EXPECT_EQ(captured(), expected_output(bytes, 0.7f));
    expect_closed(path);
}

TEST_F(AudioTest, HalfPlayedAgainBeforeTheStopIsSilence) {
    // Three halves of sound: the refill after the second finds the end.
    const auto bytes = sound_bytes(3 * AUDIO_HALF_SAMPLES * 2);
    const std::string path = write_sound(bytes);
    start_service();
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    // The output goes on into the second half once more before the
    // service can stop it.
    const uint32_t line = output_irq_line();
    mcu_nvic_disable(line);
    // Plays the last half of sound, then the second buffer half again, which must have been
    // cleared when the file ran out or its old sound would repeat.
    ASSERT_TRUE(mcu_sai_step());
    ASSERT_TRUE(mcu_sai_step());
    mcu_nvic_enable(line);
    settle();
    EXPECT_FALSE(mcu_sai_step());

    auto expected = expected_output(bytes, 1.0f);
    // The model ends after three halves; the fourth is added as zeros.
    expected.resize(4 * AUDIO_HALF_SAMPLES, 0);
    EXPECT_EQ(captured(), expected);
}

class VolumeTest : public AudioTest {
  protected:
    // Python's json module reads the file as written.
    std::string stored_volume() {
        // Six decimals hide the single-precision error: 0.4f is stored as roughly 0.400000006 and
        // still prints as 0.400000.
        const std::string command = "/usr/bin/python3 -c \"import json,sys; print('%.6f' % "
                                    "json.load(open(sys.argv[1]))['volume'])\" " +
                                    storage_test::host_path(settings_path);
        FILE* pipe = ::popen(command.c_str(), "r");
        // An empty result matches no expected value, so a failed command fails the case.
        if(pipe == nullptr)
            return "";
        char line[64] = {};
        if(std::fgets(line, sizeof(line), pipe) == nullptr)
            line[0] = '\0';
        ::pclose(pipe);
        std::string text(line);
        while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    // The context is the case's counter, atomic because the service can publish from its own
    // thread.
    static void count_event(void* message, void* context) {
        EXPECT_EQ(static_cast<AudioEvent*>(message)->type, AudioEventVolumeUpdate);
        ++*static_cast<std::atomic<int>*>(context);
    }
};

TEST_F(VolumeTest, DefaultIsFullVolumeAndIsStored) {
    start_service();
    EXPECT_EQ(audio_get_volume(audio_), 1.0f);
    EXPECT_EQ(stored_volume(), "1.000000");
}

TEST_F(VolumeTest, EveryChangeIsSavedAndPublishedOnce) {
    start_service();
    std::atomic<int> events{0};
    MivoPubSubSubscription* subscription =
        mivo_pubsub_subscribe(audio_get_pubsub(audio_), count_event, &events);
    audio_set_volume(audio_, 0.4f);
    // Also acts as a barrier: the answer comes after the change was handled, so the count and the
    // file can be read without waiting.
    EXPECT_EQ(audio_get_volume(audio_), 0.4f);
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(stored_volume(), "0.400000");
    audio_set_volume(audio_, 0.4f);
    audio_set_volume(audio_, 0.0f);
    EXPECT_EQ(audio_get_volume(audio_), 0.0f);
    EXPECT_EQ(events.load(), 3) << "the unchanged value counts too";
    EXPECT_EQ(stored_volume(), "0.000000");
    // Must happen before the case returns, since the subscription points at a counter on its
    // stack.
    mivo_pubsub_unsubscribe(audio_get_pubsub(audio_), subscription);
}

TEST_F(VolumeTest, SavedVolumeIsRestoredAtStartAndApplied) {
    start_service();
    audio_set_volume(audio_, 0.25f);
    // Makes sure the change is handled and saved before the service is stopped.
    settle();
    stop_service();

    const auto bytes = sound_bytes(9000);
    const std::string path = write_sound(bytes);
    start_service();
    EXPECT_EQ(audio_get_volume(audio_), 0.25f);
    ASSERT_TRUE(audio_play_file(audio_, path.c_str()));
    play_out();
    EXPECT_EQ(captured(), expected_output(bytes, 0.25f));
}

struct StoredCase {
    const char* name;
    const char* text;
    float volume;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredVolumeTest : public VolumeTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredVolumeTest, StoredValueIsClampedIntoRange) {
    const StoredCase& c = GetParam();
    // Written before the start, the moment at which the service loads it.
    storage_test::write_file(settings_path, c.text);
    start_service();
    EXPECT_EQ(audio_get_volume(audio_), c.volume);
}

// Numbers out of range move to the nearest end, so 4.5 gives 1.0 and -0.5 gives 0.0, while text
// that yields no number falls back to full volume.
INSTANTIATE_TEST_SUITE_P(Files, StoredVolumeTest,
                         ::testing::Values(StoredCase{"Quiet", "{\"volume\": 0.1}", 0.1f},
                                           StoredCase{"Muted", "{\"volume\": 0}", 0.0f},
                                           StoredCase{"TooLoud", "{\"volume\": 4.5}", 1.0f},
                                           StoredCase{"Negative", "{\"volume\": -0.5}", 0.0f},
                                           StoredCase{"JustAboveOne", "{\"volume\": 1.0001}", 1.0f},
                                           StoredCase{"NotANumber", "{\"volume\": \"loud\"}", 1.0f},
                                           StoredCase{"Garbage", "vol=0.3", 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

using AudioDeathTest = AudioTest;

// Each statement runs in a child process, so a halt there leaves this service running for the next
// one.
TEST_F(AudioDeathTest, MisuseHalts) {
    start_service();
    EXPECT_DEATH(audio_set_volume(audio_, 1.5f), "mivo_check failed");
    EXPECT_DEATH(audio_set_volume(audio_, -0.01f), "mivo_check failed");
    // NaN compares false with both bounds, so only a check that asks for a value in range refuses
    // it; one that looks for values out of range would let it through.
    EXPECT_DEATH(audio_set_volume(audio_, std::nanf("")), "mivo_check failed");
    EXPECT_DEATH(audio_play_file(audio_, nullptr), "mivo_check failed");
    EXPECT_DEATH(audio_play_file(nullptr, "/ext/a.snd"), "mivo_check failed");
    EXPECT_DEATH(audio_sai_callback(MivoHalSaiEventHalfTransfer, nullptr), "mivo_check failed");
}

} // namespace
} // namespace audio_test
