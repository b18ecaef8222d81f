// The audio service in a thread of its own over a real storage service on a
// host folder and the modelled audio output, stepped one buffer half at a
// time; what the output played is read back from its WAV capture.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio_i.h"
#include "board_start.h"
#include "chips_ns4168.h"
#include "core/record.h"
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
#include "service_thread.h"
#include "storage_test_env.h"

namespace audio_test {

inline std::vector<int16_t> read_wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    if(bytes.size() < 44)
        return samples;
    const uint32_t size = static_cast<uint32_t>(bytes[40] | (bytes[41] << 8) | (bytes[42] << 16) |
                                                (static_cast<uint32_t>(bytes[43]) << 24));
    for(size_t at = 44; at + 1 < bytes.size() && at < 44 + size; at += 2)
        samples.push_back(static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8)));
    return samples;
}

/** What the output must play of a file's bytes at a volume: whole samples,
 *  each times the volume in single precision, rounded half away from zero
 *  (untouched at full volume), then silence to the end of the last buffer half; at least two
 *  halves, as the first fill takes the whole buffer. */
inline std::vector<int16_t> expected_output(const std::vector<uint8_t>& bytes, float volume) {
    std::vector<int16_t> out;
    for(size_t at = 0; at + 1 < bytes.size(); at += 2) {
        const int16_t sample = static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
        if(volume < 1.0f) {
            // The exact product, rounded once to single precision as the
            // device's FPU multiplies, then to the nearest integer.
            const double exact = static_cast<double>(sample) * static_cast<double>(volume);
            const float product = static_cast<float>(exact);
            out.push_back(static_cast<int16_t>(std::round(static_cast<double>(product))));
        } else {
            out.push_back(sample);
        }
    }
    size_t halves = (out.size() + AUDIO_HALF_SAMPLES - 1) / AUDIO_HALF_SAMPLES;
    if(halves < 2)
        halves = 2;
    out.resize(halves * AUDIO_HALF_SAMPLES, 0);
    return out;
}

/** Samples that show rounding and the range's ends first, then a noise. */
inline std::vector<uint8_t> sound_bytes(size_t count) {
    static const int16_t head[] = {3, -3, 1, -1, 5, -5, 32767, -32768, 0, 7, -7, 2};
    std::vector<uint8_t> bytes;
    uint32_t seed = 12345;
    for(size_t i = 0; bytes.size() < count; i++) {
        int16_t sample = 0;
        if(i < std::size(head)) {
            sample = head[i];
        } else {
            seed = seed * 1103515245U + 12345U;
            sample = static_cast<int16_t>(seed >> 16);
        }
        bytes.push_back(static_cast<uint8_t>(sample & 0xFF));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xFF));
    }
    bytes.resize(count);
    return bytes;
}

class AudioTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({
            .storage = storage_test::start_on_fresh_board,
            .hal = mivo_test::HalStart{.clock = true, .dma = true},
            .then = [] { chips_ns4168_attach(7, 3); }, // PH3
        });
        storage_ = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
        mcu_dwt_enable(true);
        mcu_sai_reset_state();
        chips_ns4168_reset_state();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->test_suite_name()) + "_" + info->name();
        for(char& c : name_)
            if(c == '/')
                c = '_';
        capture_ = ::testing::TempDir() + name_ + "_" + std::to_string(::getpid()) + ".wav";
        std::remove(capture_.c_str());
        mcu_sai_set_capture_path(capture_.c_str());
        mcu_sai_set_manual(true);
        ASSERT_TRUE(mivo_hal_sai_init());
        // Every case begins with the settings it asks for, or none.
        std::filesystem::remove(storage_test::host_path(settings_path));
    }

    void TearDown() override {
        if(service_.running())
            stop_service();
        mivo_record_close(RECORD_STORAGE);
        std::remove(capture_.c_str());
    }

    void start_service() {
        audio_ = service_.start({"AudioSrv", 8192, "audio"}, audio_alloc, audio_free);
        ASSERT_EQ(mivo_record_open(RECORD_AUDIO), audio_);
        mivo_record_close(RECORD_AUDIO);
    }

    void stop_service() {
        service_.stop();
    }

    /** Writes a sound file and returns its path on the device. */
    std::string write_sound(const std::vector<uint8_t>& bytes, const std::string& suffix = "") {
        const std::string path = "/ext/apps_assets/audio_test/sounds/" + name_ + suffix + ".snd";
        const std::string host = storage_test::host_path(path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    /** Until the service has handled every buffer event raised so far: the
     *  interrupt has set its bits; a call answered after a second call
     *  began was handled in a later pass of the loop than those bits. */
    void settle() {
        mcu_nvic_wait_idle();
        audio_get_volume(audio_);
        audio_get_volume(audio_);
    }

    /** One buffer half played and its event handled; false when the output
     *  is stopped. */
    bool step() {
        if(!mcu_sai_step())
            return false;
        settle();
        return true;
    }

    /** Steps until the output stops; the halves it played. */
    size_t play_out(size_t limit = 1000) {
        size_t halves = 0;
        while(halves < limit && step())
            halves++;
        return halves;
    }

    std::vector<int16_t> captured() const {
        return read_wav_samples(capture_);
    }

    static bool amplifier_on() {
        ChipsNs4168State amp{};
        chips_ns4168_state(&amp);
        return amp.on;
    }

    /** The output's interrupt line, while it plays. */
    static uint32_t output_irq_line() {
        for(unsigned i = 0; i < MCU_DMA_CHANNELS; i++)
            if(mcu_dma_channel(i)->request == MCU_DMA_REQUEST_SAI1_A && mcu_dma_channel(i)->enabled)
                return mcu_dma_irq_line(i);
        ADD_FAILURE() << "no channel feeds the output";
        return 0;
    }

    /** The service holds no file open (a held file cannot be removed). */
    void expect_closed(const std::string& path) {
        EXPECT_EQ(storage_common_remove(storage_, path.c_str()), FSE_OK) << path;
    }

    static constexpr const char* settings_path = "/ext/apps_data/audio/audio.json";

    Storage* storage_ = nullptr;
    Audio* audio_ = nullptr;
    mivo_test::ServiceThread<Audio> service_;
    std::string name_;
    std::string capture_;
};

} // namespace audio_test
