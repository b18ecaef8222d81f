/*
 * Simulates an amplifier controlled by pulses on one pin. A pin observer tracks level changes,
 * counts rising edges and uses the length of the preceding low to tell a new power-up from another
 * pulse in the same train. A mutex guards the state that tests copy out or reset.
 */
#include "chips_ns4168.h"

#include <chrono>
#include <mutex>

#include "mcu_gpio.h"

namespace {

using Clock = std::chrono::steady_clock;
// A low this long starts a new pulse count (the firmware holds 120 us; the
// gaps between pulses are 5 us).
constexpr auto mode_latch = std::chrono::microseconds(100);

struct Amplifier {
    std::mutex mutex;
    bool attached = false;
    unsigned port = 0, pin = 0;
    bool level = false;
    // Timed with the host's steady clock, so real elapsed time decides whether a low was long.
    Clock::time_point low_since = Clock::now();
    ChipsNs4168State state{};
};

Amplifier& chip() {
    static auto* state = new Amplifier;
    return *state;
}

void on_pin(unsigned port, unsigned pin, bool level, void*) {
    Amplifier& a = chip();
    std::lock_guard<std::mutex> guard(a.mutex);
    if(!a.attached || port != a.port || pin != a.pin || level == a.level)
        return;
    a.level = level;
    const auto now = Clock::now();
    if(!level) {
        a.low_since = now;
        a.state.on = false;
        return;
    }
    if(now - a.low_since >= mode_latch) {
        // A long low: a new power-up whose edges count from here.
        a.state.pulses = 0;
        a.state.power_ups++;
    }
    // The rise that ends a long low is itself pulse 1: a 120 us low followed by three rises 5 us
    // apart leaves pulses at 3.
    a.state.pulses++;
    a.state.rising_edges++;
    a.state.on = true;
}

} // namespace

void chips_ns4168_attach(unsigned port, unsigned pin) {
    Amplifier& a = chip();
    {
        std::lock_guard<std::mutex> guard(a.mutex);
        if(a.attached)
            return;
        a.attached = true;
        a.port = port;
        a.pin = pin;
    }
    // Read without holding the amplifier's lock, because the pin model calls observers under its
    // own.
    const bool level = mcu_gpio_read(port, pin);
    {
        std::lock_guard<std::mutex> guard(a.mutex);
        a.level = level;
        a.state.on = level;
    }
    mcu_gpio_add_observer(on_pin, nullptr);
}

void chips_ns4168_reset_state(void) {
    Amplifier& a = chip();
    std::lock_guard<std::mutex> guard(a.mutex);
    a.state = ChipsNs4168State{};
    a.level = false;
    // Backdated by a second so that the next rise counts as a power-up.
    a.low_since = Clock::now() - std::chrono::seconds(1);
}

void chips_ns4168_state(ChipsNs4168State* state) {
    if(state == nullptr)
        return;
    Amplifier& a = chip();
    std::lock_guard<std::mutex> guard(a.mutex);
    *state = a.state;
}
