/*
 * Simulates the GPIO pins as electrical nets, each with a level worked out from the chip's drive,
 * an outside drive, the pulls and the previous level. Each pin setter goes through change, which
 * takes the mcu lock, edits the pin and calls update. If the level moved, update records the edge
 * in EXTI, tells the observers and then raises the interrupt. The level readers return the stored
 * result and recompute nothing.
 */
#include "mcu_gpio.h"

#include <map>

#include "mcu_lock.h"
#include "mcu_nvic.h"

struct McuGpioPort {
    unsigned index;
};

namespace {

McuGpioPort port_objects[MCU_GPIO_PORTS] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};

struct Pin {
    McuGpioPinConfig config{McuGpioModeAnalog, false, McuGpioPullNone, 0, 0, false};
    McuGpioDrive external = McuGpioDriveNone;
    bool level = false;
};

Pin pins[MCU_GPIO_PORTS][16];
McuExti exti_state{};
// Built on first use: a peer may add an observer before static
// initialisation of this file has run.
std::map<int, std::pair<McuGpioObserver, void*>>& observers() {
    static auto* table = new std::map<int, std::pair<McuGpioObserver, void*>>;
    return *table;
}
// Initialised with a constant, so ids are valid even for observers added from early static
// constructors.
int next_observer_id = 1;

// Pull-ups on the board outside the chip: the co-processor's shared
// interrupt line (PA0), its reset and boot-select inputs (PA4, PC7) and the
// charger's open-drain interrupt output (PC6).
bool board_pull_up(unsigned port, unsigned pin) {
    return (port == 0 && (pin == 0 || pin == 4)) || (port == 2 && (pin == 6 || pin == 7));
}

// An open-drain output set high only lets go of the net. In modes other than output the chip
// drives nothing here, whatever the output bit says.
McuGpioDrive chip_drive(const Pin& p) {
    if(p.config.mode != McuGpioModeOutput)
        return McuGpioDriveNone;
    if(p.config.output)
        return p.config.open_drain ? McuGpioDriveNone : McuGpioDriveHigh;
    return McuGpioDriveLow;
}

bool net_level(unsigned port, unsigned pin) {
    const Pin& p = pins[port][pin];
    const McuGpioDrive chip = chip_drive(p);
    // Low wins over high from either side: an open-drain output set high and pulled low from
    // outside reads low.
    if(chip == McuGpioDriveLow || p.external == McuGpioDriveLow)
        return false;
    if(chip == McuGpioDriveHigh || p.external == McuGpioDriveHigh)
        return true;
    // Analog mode switches off the chip's own pulls but not those on the board. In the other modes
    // the chip's pull is looked at first, so PA0 with a pull-down settles low despite its board
    // pull-up.
    if(p.config.mode != McuGpioModeAnalog) {
        if(p.config.pull == McuGpioPullUp)
            return true;
        if(p.config.pull == McuGpioPullDown)
            return false;
    }
    if(board_pull_up(port, pin))
        return true;
    return p.level; // floating: keeps its charge
}

// Recomputes a net after a change and raises its edge.
void update(unsigned port, unsigned pin) {
    Pin& p = pins[port][pin];
    const bool level = net_level(port, pin);
    if(level == p.level)
        return;
    // Stored before the observers run, so one that reads the pin back gets the new level.
    p.level = level;
    const uint32_t bit = 1U << pin;
    bool raise = false;
    // A pin number has one EXTI line for all ports, and only the port routed to it can cause an
    // edge.
    if(exti_state.route[pin] == port) {
        bool edge = false;
        if(level && (exti_state.rising_trigger & bit)) {
            exti_state.rising_pending |= bit;
            edge = true;
        }
        if(!level && (exti_state.falling_trigger & bit)) {
            exti_state.falling_pending |= bit;
            edge = true;
        }
        // The pending bit is set even for a masked line; the mask only decides whether the
        // interrupt is raised.
        raise = edge && (exti_state.interrupt_mask & bit);
    }
    // Observers run with the lock held and inside this loop, so they must be quick, and one must
    // not remove itself, as that would erase the entry being visited.
    for(auto& [id, observer] : observers())
        observer.first(port, pin, level, observer.second);
    if(raise)
        mcu_nvic_set_pending(MCU_IRQ_EXTI0 + pin);
}

bool valid(unsigned port, unsigned pin) {
    return port < MCU_GPIO_PORTS && pin < 16;
}

// An invalid port or pin is ignored. Edit and recompute share one hold of the lock, so other
// threads that take it see config and level agree.
template <typename Change> void change(unsigned port, unsigned pin, Change&& apply) {
    if(!valid(port, pin))
        return;
    mcu::Guard guard(mcu::lock());
    apply(pins[port][pin]);
    update(port, pin);
}

} // namespace

McuGpioPort* const mcu_gpio_ports[MCU_GPIO_PORTS] = {
    &port_objects[0], &port_objects[1], &port_objects[2], &port_objects[3], &port_objects[4],
    &port_objects[5], &port_objects[6], &port_objects[7], &port_objects[8], &port_objects[9],
};

// Compares addresses, so null or a foreign pointer gives -1.
int mcu_gpio_port_index(const McuGpioPort* port) {
    for(unsigned i = 0; i < MCU_GPIO_PORTS; i++) {
        if(port == &port_objects[i])
            return static_cast<int>(i);
    }
    return -1;
}

McuGpioPinConfig mcu_gpio_get_config(unsigned port, unsigned pin) {
    if(!valid(port, pin))
        return {};
    mcu::Guard guard(mcu::lock());
    return pins[port][pin].config;
}

void mcu_gpio_set_mode(unsigned port, unsigned pin, McuGpioMode mode) {
    change(port, pin, [&](Pin& p) { p.config.mode = mode; });
}

void mcu_gpio_set_open_drain(unsigned port, unsigned pin, bool open_drain) {
    change(port, pin, [&](Pin& p) { p.config.open_drain = open_drain; });
}

void mcu_gpio_set_pull(unsigned port, unsigned pin, McuGpioPull pull) {
    change(port, pin, [&](Pin& p) { p.config.pull = pull; });
}

void mcu_gpio_set_speed(unsigned port, unsigned pin, uint8_t speed) {
    change(port, pin, [&](Pin& p) { p.config.speed = speed; });
}

void mcu_gpio_set_alt_fn(unsigned port, unsigned pin, uint8_t alt_fn) {
    change(port, pin, [&](Pin& p) { p.config.alt_fn = alt_fn; });
}

void mcu_gpio_write(unsigned port, unsigned pin, bool level) {
    change(port, pin, [&](Pin& p) { p.config.output = level; });
}

bool mcu_gpio_read(unsigned port, unsigned pin) {
    if(!valid(port, pin))
        return false;
    mcu::Guard guard(mcu::lock());
    // Analog mode reads as low whatever the net carries; mcu_gpio_net_level gives the real level.
    if(pins[port][pin].config.mode == McuGpioModeAnalog)
        return false;
    return pins[port][pin].level;
}

bool mcu_gpio_net_level(unsigned port, unsigned pin) {
    if(!valid(port, pin))
        return false;
    mcu::Guard guard(mcu::lock());
    return pins[port][pin].level;
}

void mcu_gpio_drive_external(unsigned port, unsigned pin, McuGpioDrive drive) {
    change(port, pin, [&](Pin& p) { p.external = drive; });
}

McuGpioDrive mcu_gpio_get_chip_drive(unsigned port, unsigned pin) {
    if(!valid(port, pin))
        return McuGpioDriveNone;
    mcu::Guard guard(mcu::lock());
    return chip_drive(pins[port][pin]);
}

// The id is for mcu_gpio_remove_observer and is not reused. The new observer hears of later
// changes only, not of present levels.
int mcu_gpio_add_observer(McuGpioObserver observer, void* context) {
    mcu::Guard guard(mcu::lock());
    const int id = next_observer_id++;
    observers()[id] = {observer, context};
    return id;
}

void mcu_gpio_remove_observer(int id) {
    mcu::Guard guard(mcu::lock());
    observers().erase(id);
}

McuExti* mcu_exti(void) {
    return &exti_state;
}

void mcu_exti_clear_rising(uint32_t mask) {
    mcu::Guard guard(mcu::lock());
    exti_state.rising_pending &= ~mask;
}

void mcu_exti_clear_falling(uint32_t mask) {
    mcu::Guard guard(mcu::lock());
    exti_state.falling_pending &= ~mask;
}

void mcu_gpio_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    for(unsigned port = 0; port < MCU_GPIO_PORTS; port++) {
        for(unsigned pin = 0; pin < 16; pin++) {
            // Levels are set directly, without update, so a reset causes no edges and no observer
            // calls. Registered observers stay.
            pins[port][pin] = Pin{};
            pins[port][pin].level = board_pull_up(port, pin);
        }
    }
    exti_state = McuExti{};
}

namespace {
// Nets with a board pull-up start high.
struct InitialLevels {
    // Runs during this file's static initialisation, so pin changes made by earlier constructors
    // are undone, while observers they added remain.
    InitialLevels() {
        mcu_gpio_reset_state();
    }
} initial_levels;
} // namespace
