#include "mcu_tim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "mcu_dma.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"
#include "mcu_spi.h"

namespace {

McuTimConfig timers[MCU_TIMERS];
McuTimHandler handlers[MCU_TIMERS] = {};
void* handler_contexts[MCU_TIMERS] = {};
uint64_t lines_run = 0;
uint64_t gclk_pulses = 0;

// One caller runs lines at a time, so lines stay in order.
std::mutex& run_lock() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// While no interrupt of the scan is enabled, nothing the firmware sees
// depends on when the lines run: the clock wakes this many scans at a time
// and runs the lines that elapsed. Once one is enabled, it runs every scan.
constexpr uint32_t quiet_scans_per_wake = 25;

struct Clock {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t scans_per_second = 0;
    uint32_t lines_per_scan = 24;
    bool started = false;
    uint64_t generation = 0; // bumped by every change the clock must look at
    uint64_t starts = 0;     // TIM5 enabled or the rate set: counting starts anew
    std::chrono::steady_clock::time_point started_at{};
    bool manual = false;     // tests: time moves only when told
    bool lines_held = false; // tests: the thread that runs lines stands still
    std::chrono::steady_clock::time_point manual_now{};

    std::chrono::steady_clock::time_point now() const {
        return manual ? manual_now : std::chrono::steady_clock::now();
    }
};

Clock& clock_state() {
    static auto* clock = new Clock;
    return *clock;
}

// The update event of TIM5: trigger output and the DMA byte it requests.
// Returns the interrupt line of a DMA block that ended with its interrupt
// enabled, or -1.
int update_event(uint8_t& byte, bool& have_byte) {
    const McuTimConfig& line = timers[MCU_TIM5];
    McuTimConfig& gclk = timers[MCU_TIM8];
    have_byte = false;
    if(!line.trigger_output_update)
        return -1;
    if(gclk.slave_trigger && gclk.one_pulse)
        gclk_pulses += gclk.repetition + 1;
    const int channel = mcu_dma_find_active(MCU_DMA_REQUEST_TIM5_UPDATE);
    if(channel < 0)
        return -1;
    McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(channel));
    if(c->source == nullptr || c->block_size == 0)
        return -1;
    // The processor may rewrite the table while the channel runs.
    byte = __atomic_load_n(&c->source[c->transferred], __ATOMIC_RELAXED);
    have_byte = true;
    if(++c->transferred < c->block_size)
        return -1;
    // A list node that links to itself: the block starts again.
    c->transferred = 0;
    c->transfer_complete = true;
    if(c->transfer_complete_interrupt)
        return static_cast<int>(mcu_dma_irq_line(static_cast<unsigned>(channel)));
    return -1;
}

// Never called with the clock's mutex held; may be with the model's lock.
// `start`: TIM5 starts counting now (a stopped timer does not count).
void kick(bool start = false) {
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    if(start) {
        clock.starts++;
        clock.started_at = clock.now();
    }
    clock.generation++;
    clock.changed.notify_all();
}

// Whether the scan raises an interrupt: TIM5's compare or the end of its
// DMA block. Called with the model's lock held.
bool scan_interrupts() {
    if(timers[MCU_TIM5].cc1_interrupt)
        return true;
    const int channel = mcu_dma_find_active(MCU_DMA_REQUEST_TIM5_UPDATE);
    return channel >= 0 &&
           mcu_dma_channel(static_cast<unsigned>(channel))->transfer_complete_interrupt;
}

// Runs the scans that elapsed since the clock (re)started, in order: every
// scan while an interrupt listens, otherwise a batch at a time. It sleeps
// without a time-out while TIM5 is disabled or the clock is stopped.
void clock_thread() {
    pthread_setname_np(pthread_self(), "tim5-clock");
    using Steady = std::chrono::steady_clock;
    Clock& clock = clock_state();
    std::unique_lock<std::mutex> lock(clock.mutex);
    Steady::time_point origin;
    uint64_t scans_done = 0;
    uint64_t starts = 0;
    for(;;) {
        const uint64_t generation = clock.generation;
        bool enabled = false;
        bool listening = false;
        lock.unlock();
        {
            mcu::Guard guard(mcu::lock());
            enabled = timers[MCU_TIM5].enabled;
            listening = scan_interrupts();
        }
        lock.lock();
        // What was read is stale if anything changed meanwhile: a stop and
        // a start of TIM5 then would make it run the time it was stopped.
        if(clock.generation != generation)
            continue;
        const bool running = enabled && clock.scans_per_second != 0;
        if(!running) {
            clock.changed.wait(lock, [&] { return clock.generation != generation; });
            continue;
        }
        if(starts != clock.starts) {
            starts = clock.starts;
            origin = clock.started_at;
            scans_done = 0;
        }
        const uint32_t rate = clock.scans_per_second;
        const uint32_t lines = clock.lines_per_scan;
        const auto scan = std::chrono::nanoseconds(1000000000 / rate);
        const uint64_t due = static_cast<uint64_t>((clock.now() - origin) / scan);
        if(clock.lines_held) {
            clock.changed.wait(lock, [&] { return clock.generation != generation; });
            continue;
        }
        if(due > scans_done) {
            // A thread held off for long does not make up more than a second.
            const uint64_t scans = std::min<uint64_t>(due - scans_done, rate);
            scans_done = due;
            lock.unlock();
            mcu_tim_run_lines(static_cast<uint32_t>(scans * lines));
            lock.lock();
            continue;
        }
        const uint64_t step = listening ? 1 : quiet_scans_per_wake;
        const auto changed = [&] { return clock.generation != generation; };
        if(clock.manual) {
            clock.changed.wait(lock, changed);
        } else {
            clock.changed.wait_until(lock, origin + scan * static_cast<int64_t>(scans_done + step),
                                     changed);
        }
    }
}

} // namespace

extern "C" {

void mcu_tim_configure(unsigned timer, const McuTimConfig* config) {
    if(timer >= MCU_TIMERS || config == nullptr)
        return;
    bool start = false;
    {
        mcu::Guard guard(mcu::lock());
        start = timer == MCU_TIM5 && config->enabled && !timers[timer].enabled;
        timers[timer] = *config;
        kick(start);
    }
}

void mcu_tim_enable(unsigned timer, bool enable) {
    if(timer >= MCU_TIMERS)
        return;
    bool start = false;
    {
        mcu::Guard guard(mcu::lock());
        start = timer == MCU_TIM5 && enable && !timers[timer].enabled;
        timers[timer].enabled = enable;
        // Under the model's lock: the clock sees the state and its new start
        // together, never an enabled timer that still counts from before.
        kick(start);
    }
}

bool mcu_tim_is_enabled(unsigned timer) {
    if(timer >= MCU_TIMERS)
        return false;
    mcu::Guard guard(mcu::lock());
    return timers[timer].enabled;
}

void mcu_tim_set_cc1_interrupt(unsigned timer, bool enable) {
    if(timer >= MCU_TIMERS)
        return;
    {
        mcu::Guard guard(mcu::lock());
        timers[timer].cc1_flag = false;
        timers[timer].cc1_interrupt = enable;
    }
    if(enable)
        kick();
}

void mcu_tim_dma_set_interrupt(unsigned channel, bool enable) {
    if(channel >= MCU_DMA_CHANNELS)
        return;
    {
        mcu::Guard guard(mcu::lock());
        McuDmaChannel* c = mcu_dma_channel(channel);
        c->transfer_complete = false;
        c->transfer_complete_interrupt = enable;
    }
    if(enable)
        kick();
}

bool mcu_tim_is_counting(unsigned timer) {
    if(timer >= MCU_TIMERS)
        return false;
    {
        mcu::Guard guard(mcu::lock());
        if(!timers[timer].enabled)
            return false;
    }
    if(timer != MCU_TIM5)
        return true;
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    return clock.scans_per_second != 0;
}

void mcu_tim_set_handler(unsigned timer, McuTimHandler handler, void* context) {
    if(timer >= MCU_TIMERS)
        return;
    mcu::Guard guard(mcu::lock());
    handlers[timer] = handler;
    handler_contexts[timer] = context;
}

void mcu_tim_run_lines(uint32_t lines) {
    std::lock_guard<std::mutex> run(run_lock());
    for(uint32_t i = 0; i < lines; i++) {
        uint8_t byte = 0;
        bool have_byte = false;
        int block_end = -1;
        {
            mcu::Guard guard(mcu::lock());
            if(!timers[MCU_TIM5].enabled)
                return;
            lines_run++;
            block_end = update_event(byte, have_byte);
        }
        if(have_byte)
            mcu_spi_write_data(MCU_SPI2_BUS, byte);
        // The DMA interrupt outranks the line's compare: let it run first.
        if(block_end >= 0) {
            mcu_nvic_set_pending(static_cast<uint32_t>(block_end));
            mcu_nvic_wait_idle();
        }

        McuTimHandler handler = nullptr;
        void* context = nullptr;
        {
            mcu::Guard guard(mcu::lock());
            McuTimConfig& line = timers[MCU_TIM5];
            if(!line.enabled || line.compare[0] > line.auto_reload)
                continue;
            line.cc1_flag = true;
            if(line.cc1_interrupt) {
                handler = handlers[MCU_TIM5];
                context = handler_contexts[MCU_TIM5];
            }
        }
        if(handler != nullptr)
            handler(context);
    }
}

void mcu_tim_set_clock(uint32_t scans_per_second, uint32_t lines_per_scan) {
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.scans_per_second = scans_per_second;
    clock.lines_per_scan = lines_per_scan == 0 ? 24 : lines_per_scan;
    // A new rate counts from now.
    clock.starts++;
    clock.started_at = clock.now();
    if(!clock.started && scans_per_second != 0) {
        clock.started = true;
        std::thread(clock_thread).detach();
    }
    clock.generation++;
    clock.changed.notify_all();
}

void mcu_tim_clock_use_manual(bool manual) {
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    if(manual && !clock.manual)
        clock.manual_now = std::chrono::steady_clock::now();
    clock.manual = manual;
    // Counting goes on from here on the other time base.
    clock.starts++;
    clock.started_at = clock.now();
    clock.generation++;
    clock.changed.notify_all();
}

void mcu_tim_clock_advance(uint32_t microseconds) {
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.manual_now += std::chrono::microseconds(microseconds);
    clock.generation++;
    clock.changed.notify_all();
}

void mcu_tim_clock_hold_lines(bool hold) {
    Clock& clock = clock_state();
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.lines_held = hold;
    clock.generation++;
    clock.changed.notify_all();
}

uint64_t mcu_tim_lines(void) {
    mcu::Guard guard(mcu::lock());
    return lines_run;
}

void mcu_tim_reset_state(void) {
    {
        mcu::Guard guard(mcu::lock());
        for(auto& t : timers)
            t = McuTimConfig{};
        lines_run = 0;
        gclk_pulses = 0;
    }
    kick();
}

} // extern "C"
