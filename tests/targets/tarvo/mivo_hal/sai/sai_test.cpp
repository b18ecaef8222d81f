/*
 * Plays a circular buffer through the simulated DMA channel and audio block and compares the
 * captured WAV file with what should have been heard. Each half-buffer event calls refill, which
 * overwrites the half just played with a ramp stamped with a rising generation number. The capture
 * therefore shows both the order of the halves and whether each refill was in time. Most cases
 * advance by hand, one half per step, and one runs on the host's clock. The buffer, event list and
 * generation are shared by the handler and the cases, so the fixture restores them before each
 * start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board_start.h"
#include "wait_until.h"
#include "chips_ns4168.h"
#include "mcu_core.h"
#include "mcu_dma.h"
#include "mcu_nvic.h"
#include "mcu_sai.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_sai.h"

namespace {

constexpr size_t buffer_samples = 1024;
constexpr size_t half = buffer_samples / 2;

// Must keep its size: the output is given a raw pointer to its data, which a reallocation would
// leave dangling.
std::vector<int16_t> buffer(buffer_samples);
// Guards events, which refill appends to from the interrupt side while a case may be reading it.
std::mutex events_mutex;
std::vector<MivoHalSaiEvent> events;
std::atomic<int> generation{0};

// The audio service's part: refill the half that has just been played.
void refill(MivoHalSaiEvent event, void*) {
    std::lock_guard<std::mutex> guard(events_mutex);
    events.push_back(event);
    // Half transfer means the first half has been played and the output is now in the second, so
    // samples 0 to 511 are free to change; transfer complete frees 512 to 1023.
    const size_t first = event == MivoHalSaiEventHalfTransfer ? 0 : half;
    // The stamp makes each refill recognisable: sample 5 of the third one is 3005. Generation 32
    // ends at 32511, which still fits in 16 bits; from 33 on the values wrap.
    const int g = ++generation;
    for(size_t i = 0; i < half; i++)
        buffer[first + i] = static_cast<int16_t>(g * 1000 + static_cast<int>(i));
}

struct Wav {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<int16_t> samples;
};

Wav read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    // A file shorter than the 44-byte header gives an empty result with zero channels, which fails
    // the expectations without reading past the end.
    if(bytes.size() < 44)
        return wav;
    // Each char goes through uint8_t first, because a signed char would extend its sign. 1000 is
    // stored as E8 03, and the E8 would otherwise turn negative and spoil the upper byte.
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                     (static_cast<uint8_t>(bytes[at + 1]) << 8));
    };
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
    };
    // These fixed offsets hold for a plain PCM file whose data chunk directly follows a 16-byte
    // format chunk.
    wav.channels = u16(22);
    wav.rate = u32(24);
    wav.bits = u16(34);
    const uint32_t size = u32(40);
    // Bounded by the declared size and by the real file length, so a truncated capture gives fewer
    // samples instead of a read out of range.
    for(size_t at = 44; at + 1 < bytes.size() && at < 44 + size; at += 2)
        wav.samples.push_back(static_cast<int16_t>(u16(at)));
    return wav;
}

// Python's wave module reads the capture as an independent check.
std::string python_wave(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" " +
        path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr)
        return "";
    // Zero-filled, so if the command prints nothing the text is empty and the comparison fails
    // cleanly.
    char line[128] = {};
    std::fgets(line, sizeof(line), pipe);
    ::pclose(pipe);
    std::string text(line);
    while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Must stay in step with refill: the same stamp, with the position starting again every 512
// samples. Generation 0 matches the contents the fixture loads first.
std::vector<int16_t> ramp(int g, size_t count) {
    std::vector<int16_t> out(count);
    for(size_t i = 0; i < count; i++)
        out[i] = static_cast<int16_t>(g * 1000 + static_cast<int>(i % half));
    return out;
}

// The channel the output allocated (the allocator hands out the highest
// free one).
unsigned sai_channel() {
    // Looks for an enabled channel, so it finds one only after the output has been started.
    for(unsigned i = 0; i < MCU_DMA_CHANNELS; i++)
        if(mcu_dma_channel(i)->request == MCU_DMA_REQUEST_SAI1_A && mcu_dma_channel(i)->enabled)
            return i;
    ADD_FAILURE() << "no channel feeds the output";
    return 0;
}

class SaiTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({
            .hal = mivo_test::HalStart{.clock = true, .dma = true},
            .then = [] { chips_ns4168_attach(7, 3); }, // PH3
        });
        mcu_dwt_enable(true);
        // The simulated block and amplifier outlive a case, so their state is cleared before the
        // new set-up.
        mcu_sai_reset_state();
        chips_ns4168_reset_state();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id keep runs in parallel from writing to the same capture.
        capture_ = ::testing::TempDir() + info->test_suite_name() + "_" + info->name() + "_" +
                   std::to_string(::getpid()) + ".wav";
        // Parameterised names contain slashes, which would be taken as directories. Those after
        // the temporary directory's own path become underscores.
        for(char& c : capture_)
            if(c == '/' && &c > capture_.data() + ::testing::TempDir().size())
                c = '_';
        mcu_sai_set_capture_path(capture_.c_str());
        // In manual mode nothing moves until a case calls step, so the halves played can be
        // counted exactly.
        mcu_sai_set_manual(true);
        ASSERT_TRUE(mivo_hal_sai_init());
        for(size_t i = 0; i < buffer_samples; i++)
            buffer[i] = static_cast<int16_t>(i % half);
        generation = 0;
        events.clear();
        mivo_hal_sai_set_buffer(buffer.data(), buffer.size());
        mivo_hal_sai_set_callback(refill, nullptr);
    }
    void TearDown() override {
        std::remove(capture_.c_str());
    }
    // Plays one half and then waits for the handler, so the refill is finished before the next
    // step. A failed ASSERT returns from this function, not from the case that called it.
    static void step() {
        ASSERT_TRUE(mcu_sai_step());
        mcu_nvic_wait_idle();
    }
    std::string capture_;
};

TEST_F(SaiTest, BlockIsSetUpForSixteenBitMonoAtTheDevicesRate) {
    const McuSaiConfig* block = mcu_sai();
    EXPECT_EQ(block->mckdiv, 14U);
    EXPECT_EQ(mcu_sai_sample_rate(), 44642U);
    EXPECT_TRUE(block->master_transmitter);
    EXPECT_EQ(block->data_size, 16);
    EXPECT_TRUE(block->mono);
    // Two slots of 16 bits make the 32-clock frame, with the sync active for one slot. Slot mask 3
    // enables both.
    EXPECT_EQ(block->frame_length, 32U);
    EXPECT_EQ(block->frame_sync_active, 16U);
    EXPECT_EQ(block->slots, 2);
    EXPECT_EQ(block->slot_enable, 3U);
    EXPECT_TRUE(block->dma_enable);
    EXPECT_FALSE(block->pdm);
    // Set-up just configures: the block and the amplifier stay off until start.
    EXPECT_FALSE(mcu_sai_is_enabled());
    ChipsNs4168State amp{};
    chips_ns4168_state(&amp);
    EXPECT_FALSE(amp.on);
}

TEST_F(SaiTest, HalvesReachTheCaptureInOrderOnePerEvent) {
    mivo_hal_sai_start();
    ChipsNs4168State amp{};
    chips_ns4168_state(&amp);
    EXPECT_TRUE(amp.on);
    // Counted edges do not depend on how long the host took between them.
    EXPECT_EQ(amp.rising_edges, 4U) << "65 Hz high-pass";
    EXPECT_EQ(mcu_dma_channel(sai_channel())->block_size, 2048U) << "1024 samples are 2048 bytes";

    step();
    EXPECT_EQ(mcu_sai_samples_played(), half);
    step();
    step();
    step();
    step();
    mivo_hal_sai_stop();
    EXPECT_FALSE(mcu_sai_step()) << "nothing moves once stopped";
    chips_ns4168_state(&amp);
    EXPECT_FALSE(amp.on);

    {
        std::lock_guard<std::mutex> guard(events_mutex);
        EXPECT_EQ(events, (std::vector<MivoHalSaiEvent>{
                              MivoHalSaiEventHalfTransfer, MivoHalSaiEventTransferComplete,
                              MivoHalSaiEventHalfTransfer, MivoHalSaiEventTransferComplete,
                              MivoHalSaiEventHalfTransfer}));
    }
    // First pass: the initial contents; afterwards each half as refilled
    // after it played.
    std::vector<int16_t> expected = ramp(0, half);
    // With the half already in expected, the five steps play generations 0, 0, 1, 2, 3: both
    // initial halves, then the first half refilled, the second, and the first again. Five halves
    // of 512 are the 2560 frames checked below.
    for(int g : {0, 1, 2, 3}) {
        const auto part = ramp(g, half);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    const Wav wav = read_wav(capture_);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.rate, 44642U);
    EXPECT_EQ(wav.samples, expected);
    EXPECT_EQ(python_wave(capture_), "1 2 44642 2560");
}

TEST_F(SaiTest, RestartPlaysFromTheStartOfTheBuffer) {
    mivo_hal_sai_start();
    step(); // first half
    mivo_hal_sai_stop();
    mivo_hal_sai_start();
    // Had playback resumed where it stopped, this step would play the untouched second half,
    // generation 0, and raise transfer complete. Generation 1 and a second half-transfer event
    // show that it began at the start again.
    step(); // first half again, as refilled
    mivo_hal_sai_stop();
    std::vector<int16_t> expected = ramp(0, half);
    const auto refilled = ramp(1, half);
    expected.insert(expected.end(), refilled.begin(), refilled.end());
    EXPECT_EQ(read_wav(capture_).samples, expected);
    std::lock_guard<std::mutex> guard(events_mutex);
    EXPECT_EQ(events, (std::vector<MivoHalSaiEvent>{MivoHalSaiEventHalfTransfer,
                                                    MivoHalSaiEventHalfTransfer}));
}

TEST_F(SaiTest, CaptureIsAppendedAcrossPlaybacks) {
    mivo_hal_sai_start();
    step();
    step();
    mivo_hal_sai_stop();
    mivo_hal_sai_start();
    step();
    mivo_hal_sai_stop();
    // Two halves before the restart and one after it: 3 * 512 = 1536 frames in a single file.
    EXPECT_EQ(python_wave(capture_), "1 2 44642 1536");
}

// On the host's clock a half ends only once the handler of the event before
// it has run, however late the host runs it: the events alternate and each
// refill is in place before its half plays again, as in the stepped cases.
TEST_F(SaiTest, RealTimeStreamRunsUntilStopped) {
    mcu_sai_set_manual(false);
    mivo_hal_sai_start();
    // Only a broken build waits this long.
    const auto deadline = std::chrono::steady_clock::now() + mivo_test::case_limit;
    // The lock is released before the sleep; held through it, it would keep refill from adding the
    // events this loop waits for.
    for(;;) {
        {
            std::lock_guard<std::mutex> guard(events_mutex);
            if(events.size() >= 4)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream does not move";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    mivo_hal_sai_stop();
    // An event may still be in service when stop returns, so the count is taken after the
    // controller goes idle.
    mcu_nvic_wait_idle();
    EXPECT_FALSE(mcu_sai_step()) << "nothing feeds the block once stopped";
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(events_mutex);
        count = events.size();
        for(size_t i = 0; i < count; i++)
            EXPECT_EQ(events[i],
                      i % 2 == 0 ? MivoHalSaiEventHalfTransfer : MivoHalSaiEventTransferComplete)
                << i;
    }
    const Wav wav = read_wav(capture_);
    ASSERT_EQ(wav.samples.size() % half, 0U);
    EXPECT_EQ(wav.samples.size(), mcu_sai_samples_played());
    // Every half raised its event; the stop may come between the last half
    // and its event.
    const size_t halves = wav.samples.size() / half;
    ASSERT_GE(halves, count);
    EXPECT_LE(halves, count + 1);
    // The first pass plays the initial contents, then each half as refilled
    // after it played; the stamps of the first 32 stay within 16 bits.
    for(size_t h = 0; h < std::min<size_t>(halves, 32); h++) {
        const std::vector<int16_t> played(wav.samples.begin() + static_cast<ptrdiff_t>(h * half),
                                          wav.samples.begin() +
                                              static_cast<ptrdiff_t>((h + 1) * half));
        // Halves 0 and 1 are the initial contents; after that half h carries refill h - 1, so half
        // 5 must hold 4000 to 4511.
        EXPECT_EQ(played, ramp(h < 2 ? 0 : static_cast<int>(h) - 1, half)) << h;
    }
}

TEST_F(SaiTest, SinglePulseAmplifierIsOnWithOneEdge) {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    // The second argument is the number of pulses: one here, against the four edges seen when the
    // output itself starts the amplifier.
    ns4168_power_on(amp, 1);
    EXPECT_TRUE(mivo_hal_gpio_read(&gpio_audio_en));
    ChipsNs4168State state{};
    chips_ns4168_state(&state);
    EXPECT_TRUE(state.on);
    EXPECT_EQ(state.pulses, 1U);
    ns4168_power_off(amp);
    chips_ns4168_state(&state);
    EXPECT_FALSE(state.on);
    ns4168_free(amp);
}

TEST_F(SaiTest, StuckBlockFailsTheSetUp) {
    // Enabled by hand first, so that the init has a running block to disable. As the block cannot
    // leave that state, init must return false and log the reason instead of halting.
    mcu_sai()->enable = true;
    ASSERT_TRUE(mcu_sai_is_enabled());
    mcu_sai_set_stuck(true); // the block hangs enabled
    mivo_test::LogCapture log;
    EXPECT_FALSE(mivo_hal_sai_init());
    EXPECT_NE(log.text().find("mivo_hal_sai_disable failed"), std::string::npos);
    mcu_sai_set_stuck(false);
}

using SaiDeathTest = SaiTest;

TEST_F(SaiDeathTest, MisuseHalts) {
    EXPECT_DEATH(mivo_hal_sai_set_buffer(nullptr, 4), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_sai_set_buffer(buffer.data(), 0), "mivo_check failed");
    EXPECT_DEATH(
        {
            mivo_hal_sai_start();
            mivo_hal_sai_start();
        },
        "mivo_check failed");
}

// The flag is a pointer to a member, which lets one test body raise a different error bit for each
// row.
struct ErrorCase {
    const char* name;
    bool McuDmaLink::*flag;
    const char* message;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would show the
// struct as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class SaiErrorTest : public SaiTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SaiErrorTest, DmaErrorHaltsWithItsMessage) {
    const ErrorCase& c = GetParam();
    // Raises the error bit on the running channel and sets its interrupt pending. The sleep at the
    // end gives the handler time to halt the process; if it does not, the statement ends normally
    // and the case fails.
    EXPECT_DEATH(
        {
            mivo_hal_sai_start();
            const unsigned channel = sai_channel();
            mcu_dma_link(channel)->*c.flag = true;
            mcu_nvic_set_pending(mcu_dma_irq_line(channel));
            mcu_nvic_wait_idle();
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        c.message);
}

// The last argument names each case after its name field, so these strings must be unique and made
// of characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Errors, SaiErrorTest,
    ::testing::Values(
        ErrorCase{"TriggerOverrun", &McuDmaLink::trigger_overrun, "SAI DMA trigger overrun"},
        ErrorCase{"UserSetting", &McuDmaLink::user_setting_error, "SAI DMA user setting error Hi"},
        ErrorCase{"LinkUpdate", &McuDmaLink::link_update_error, "SAI DMA user setting error Lo"},
        ErrorCase{"DataTransfer", &McuDmaLink::data_transfer_error, "SAI DMA data transfer error"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
