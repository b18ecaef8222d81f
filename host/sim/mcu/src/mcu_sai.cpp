#include "mcu_sai.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "host_kernel.h"
#include "mcu_board.h"
#include "mcu_dma.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"
#include "mcu_rcc.h"

namespace {

constexpr uint32_t pll1_p_hz = 160000000;

struct Sai {
    McuSaiConfig config{};
    bool stuck = false;
    bool reported_enabled = false;
    McuDmaLink links[MCU_DMA_CHANNELS]{};
    uint64_t samples = 0;
    std::string capture;
    bool capture_set = false;
    bool manual = false;
    bool pump_started = false;
    bool waiting_for_handler = false; // the pump holds the stream for the last event
    std::condition_variable_any wake;
};

Sai& sai() {
    static auto* state = new Sai;
    return *state;
}

uint32_t rate(const Sai& s) {
    if(s.config.mckdiv == 0)
        return 0;
    const McuClockSource source = mcu_rcc_clocks()->sai1_kernel;
    const uint32_t kernel = source == McuClockSourcePll1P ? pll1_p_hz : 0;
    return kernel / (s.config.mckdiv * 256U);
}

std::string capture_path(const Sai& s) {
    if(s.capture_set)
        return s.capture;
    const char* dir = mcu_board_dir();
    return dir != nullptr ? std::string(dir) + "/audio.wav" : std::string();
}

void put32(uint8_t* at, uint32_t value) {
    for(int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Appends samples to the capture file, writing its header first when the
// file is new, and keeps the header's sizes right.
void append(const std::string& path, uint32_t sample_rate, const uint8_t* data, size_t size) {
    if(path.empty() || size == 0)
        return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0)
        return;
    struct stat info {};
    ::fstat(fd, &info);
    off_t end = info.st_size;
    if(end < 44) {
        uint8_t header[44] = {'R', 'I', 'F', 'F', 0,   0,   0,   0,
                              'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        put32(header + 16, 16);
        put16(header + 20, 1); // PCM
        put16(header + 22, 1); // mono
        put32(header + 24, sample_rate);
        put32(header + 28, sample_rate * 2);
        put16(header + 32, 2);
        put16(header + 34, 16);
        std::memcpy(header + 36, "data", 4);
        if(::pwrite(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
            ::close(fd);
            return;
        }
        end = 44;
    }
    if(::pwrite(fd, data, size, end) == static_cast<ssize_t>(size)) {
        const uint32_t data_size = static_cast<uint32_t>(end - 44 + static_cast<off_t>(size));
        uint8_t sizes[4];
        put32(sizes, data_size + 36);
        ::pwrite(fd, sizes, 4, 4);
        put32(sizes, data_size);
        ::pwrite(fd, sizes, 4, 40);
    }
    ::close(fd);
}

// The channel that feeds the block, or -1 when the stream does not move.
int feeding_channel(const Sai& s) {
    if(!s.reported_enabled || !s.config.dma_enable)
        return -1;
    for(unsigned i = 0; i < MCU_DMA_CHANNELS; i++) {
        const McuDmaChannel* c = mcu_dma_channel(i);
        if(c->enabled && !c->suspended && c->request == MCU_DMA_REQUEST_SAI1_A &&
           c->source != nullptr && c->block_size >= 4)
            return static_cast<int>(i);
    }
    return -1;
}

// Moves one half block; `line` is the interrupt line it raised, or -1.
// Called with the model lock held.
bool step_locked(Sai& s, int& line) {
    const int index = feeding_channel(s);
    if(index < 0)
        return false;
    McuDmaChannel* channel = mcu_dma_channel(static_cast<unsigned>(index));
    McuDmaLink& link = s.links[index];
    const uint32_t half = channel->block_size / 2;
    const uint32_t sample_rate = rate(s);
    line = -1;
    if(link.position >= channel->block_size)
        link.position = 0;
    append(capture_path(s), sample_rate, channel->source + link.position, half);
    s.samples += half / 2;
    link.position += half;
    bool raise = false;
    if(link.position >= channel->block_size) {
        channel->transfer_complete = true;
        raise = channel->transfer_complete_interrupt;
        link.position = 0;
        // The linked-list item reloads the source, and the block starts over.
        if(link.update_source && link.link != nullptr)
            channel->source =
                reinterpret_cast<const uint8_t*>(__atomic_load_n(link.link, __ATOMIC_RELAXED));
    } else {
        link.half_transfer = true;
        raise = link.half_transfer_interrupt;
    }
    if(raise) {
        line = static_cast<int>(mcu_dma_irq_line(static_cast<unsigned>(index)));
        mcu_nvic_set_pending(static_cast<uint32_t>(line));
    }
    return true;
}

// The playing time of one half of the channel's block.
std::chrono::microseconds half_time(const Sai& s, int index) {
    const McuDmaChannel* channel = mcu_dma_channel(static_cast<unsigned>(index));
    const uint32_t sample_rate = rate(s);
    if(sample_rate == 0)
        return std::chrono::milliseconds(10);
    return std::chrono::microseconds(uint64_t{channel->block_size / 4} * 1000000U / sample_rate);
}

// Plays at the divider's rate on the host's clock, with one rule the device
// needs no rule for: a half ends only once the event of the half before it
// has been handled, interrupt and the firmware's work it set off. On the
// device that work always fits in a half; on a loaded host its threads can
// be late by more, and the stream must not then run on into stale samples.
void pump() {
    pthread_setname_np(pthread_self(), "sai");
    using Steady = std::chrono::steady_clock;
    Sai& s = sai();
    std::unique_lock<std::recursive_mutex> guard(mcu::lock());
    // When the half now playing began; none while nothing plays.
    std::optional<Steady::time_point> begun;
    for(;;) {
        // Both change only with a notification: no need to look meanwhile.
        if(s.manual || !s.reported_enabled) {
            begun.reset();
            s.wake.wait(guard);
            continue;
        }
        // The HAL sets up the DMA channel through its registers: looked at
        // now and then while the block is enabled.
        const int index = feeding_channel(s);
        if(index < 0) {
            begun.reset();
            s.wake.wait_for(guard, std::chrono::milliseconds(5));
            continue;
        }
        if(!begun)
            begun = Steady::now();
        // The half plays out first; its event follows at its end.
        const auto until = *begun + half_time(s, index);
        s.wake.wait_until(guard, until, [&] { return s.manual || feeding_channel(s) != index; });
        if(s.manual || feeding_channel(s) != index) {
            begun.reset();
            continue;
        }
        int line = -1;
        step_locked(s, line);
        if(line >= 0) {
            s.waiting_for_handler = true;
            guard.unlock();
            mcu_nvic_wait_handled(static_cast<uint32_t>(line));
            // The runner marks the handler's thread with the exception number.
            host_kernel_wait_irq_work(static_cast<int32_t>(16U + static_cast<uint32_t>(line)));
            guard.lock();
            s.waiting_for_handler = false;
        }
        // The next half began when this one ended, or later if the event
        // took longer.
        begun = std::max(until, Steady::now());
    }
}

void ensure_pump(Sai& s) {
    if(s.pump_started)
        return;
    s.pump_started = true;
    std::thread(pump).detach();
}

} // namespace

McuSaiConfig* mcu_sai(void) {
    Sai& s = sai();
    mcu::Guard guard(mcu::lock());
    ensure_pump(s);
    return &s.config;
}

bool mcu_sai_is_enabled(void) {
    Sai& s = sai();
    mcu::Guard guard(mcu::lock());
    if(!s.stuck && s.reported_enabled != s.config.enable) {
        s.reported_enabled = s.config.enable;
        if(s.reported_enabled)
            s.samples = 0;
        s.wake.notify_all();
    }
    return s.reported_enabled;
}

void mcu_sai_set_stuck(bool stuck) {
    mcu::Guard guard(mcu::lock());
    sai().stuck = stuck;
}

McuDmaLink* mcu_dma_link(unsigned channel) {
    return channel < MCU_DMA_CHANNELS ? &sai().links[channel] : nullptr;
}

uint32_t mcu_dma_take_flags(unsigned channel, uint32_t mask) {
    if(channel >= MCU_DMA_CHANNELS)
        return 0;
    mcu::Guard guard(mcu::lock());
    McuDmaChannel* c = mcu_dma_channel(channel);
    McuDmaLink& link = sai().links[channel];
    uint32_t flags = 0;
    auto take = [&](bool& flag, uint32_t bit) {
        if((mask & bit) && flag) {
            flags |= bit;
            flag = false;
        }
    };
    take(c->transfer_complete, MCU_DMA_FLAG_TC);
    take(link.half_transfer, MCU_DMA_FLAG_HT);
    take(link.trigger_overrun, MCU_DMA_FLAG_TO);
    take(link.user_setting_error, MCU_DMA_FLAG_USE);
    take(link.link_update_error, MCU_DMA_FLAG_ULE);
    take(link.data_transfer_error, MCU_DMA_FLAG_DTE);
    return flags;
}

void mcu_dma_link_reset(unsigned channel) {
    if(channel >= MCU_DMA_CHANNELS)
        return;
    mcu::Guard guard(mcu::lock());
    sai().links[channel] = McuDmaLink{};
    sai().wake.notify_all();
}

uint64_t mcu_sai_samples_played(void) {
    mcu::Guard guard(mcu::lock());
    return sai().samples;
}

bool mcu_sai_waits_for_handler(void) {
    mcu::Guard guard(mcu::lock());
    return sai().waiting_for_handler;
}

uint32_t mcu_sai_sample_rate(void) {
    mcu::Guard guard(mcu::lock());
    return rate(sai());
}

void mcu_sai_set_capture_path(const char* path) {
    mcu::Guard guard(mcu::lock());
    sai().capture_set = path != nullptr;
    sai().capture = path != nullptr ? path : "";
}

void mcu_sai_set_manual(bool manual) {
    mcu::Guard guard(mcu::lock());
    sai().manual = manual;
    sai().wake.notify_all();
}

bool mcu_sai_step(void) {
    mcu::Guard guard(mcu::lock());
    int line = -1;
    return step_locked(sai(), line);
}

void mcu_sai_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    Sai& s = sai();
    s.config = McuSaiConfig{};
    s.stuck = false;
    s.reported_enabled = false;
    for(McuDmaLink& link : s.links)
        link = McuDmaLink{};
    s.samples = 0;
    s.capture.clear();
    s.capture_set = false;
    s.manual = false;
    s.wake.notify_all();
}
