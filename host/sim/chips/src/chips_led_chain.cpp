#include "chips_led_chain.h"

#include <array>
#include <cstdio>
#include <deque>
#include <mutex>

#include "mcu_gpio.h"
#include "mcu_octospi.h"
#include "mcu_spi.h"
#include "mcu_tim.h"

namespace {

constexpr unsigned chain_bits = CHIPS_LED_CHAIN_CHIPS * 3 * 16;
constexpr unsigned pixels = CHIPS_LED_CHAIN_WIDTH * CHIPS_LED_CHAIN_HEIGHT;
constexpr unsigned scan_lines = 24;
// Row-select byte: bits 0, 1 and 6 enable a bank of eight lines, bits 4, 3
// and 2 number the line within it (bit 4 least significant); bits 5 and 7
// select nothing.
constexpr uint8_t bank_bits[3] = {0x01, 0x02, 0x40};
constexpr uint8_t no_line_bits = 0xA0;

struct Chain {
    std::mutex mutex;
    ChipsLedChainState state{};
    std::array<uint8_t, chain_bits> shift{}; // ring of the last bits, oldest at `head`
    unsigned head = 0;
    unsigned le_clocks = 0;
    bool preactive = false;
    unsigned position = 0;
    std::array<uint16_t, pixels * 3> loading{};
    std::array<uint16_t, pixels * 3> shown{};
    std::array<uint8_t, scan_lines> rows{};
    std::deque<ChipsLedChainExtent> trace; // changes only, the latest kept
    // The matrix's power-enable line: the chips and the row drivers run
    // only while it is high and come back in their power-on state.
    bool power_wired = false;
    unsigned power_port = 0;
    unsigned power_pin = 0;
    bool powered = true;
};

Chain& chain() {
    static auto* c = new Chain;
    return *c;
}

// Word `index` (0 = the first shifted in, now at the far chip) of the chain.
uint16_t word(const Chain& c, unsigned index) {
    uint16_t value = 0;
    for(unsigned i = 0; i < 16; i++)
        value =
            static_cast<uint16_t>((value << 1) | c.shift[(c.head + index * 16 + i) % chain_bits]);
    return value;
}

unsigned pixel_of(unsigned chip, unsigned slot) {
    const unsigned line = slot / 16;
    const unsigned channel = slot % 16;
    const unsigned x = (CHIPS_LED_CHAIN_CHIPS - 1 - chip) * 24 + line;
    const unsigned y = channel < 8 ? 15 - channel : channel - 8;
    return y * CHIPS_LED_CHAIN_WIDTH + x;
}

ChipsLedChainExtent shown_extent(const Chain& c) {
    ChipsLedChainExtent e{-1, -1};
    if(!c.state.outputs_enabled || !c.state.scan_on)
        return e;
    for(unsigned x = 0; x < CHIPS_LED_CHAIN_WIDTH; x++)
        for(unsigned y = 0; y < CHIPS_LED_CHAIN_HEIGHT; y++) {
            const unsigned p = (y * CHIPS_LED_CHAIN_WIDTH + x) * 3;
            if(c.shown[p] != 0 || c.shown[p + 1] != 0 || c.shown[p + 2] != 0) {
                if(e.first < 0)
                    e.first = static_cast<int16_t>(x);
                e.last = static_cast<int16_t>(x);
                break;
            }
        }
    return e;
}

void trace_frame(Chain& c) {
    const ChipsLedChainExtent e = shown_extent(c);
    if(!c.trace.empty() && c.trace.back().first == e.first && c.trace.back().last == e.last)
        return;
    if(c.trace.size() == CHIPS_LED_CHAIN_TRACE_LENGTH)
        c.trace.pop_front();
    c.trace.push_back(e);
}

void execute(Chain& c, unsigned command) {
    const bool after_preactive = c.preactive;
    c.preactive = false;
    switch(command) {
        case 1:
            for(unsigned chip = 0; chip < CHIPS_LED_CHAIN_CHIPS; chip++)
                for(unsigned colour = 0; colour < 3; colour++)
                    c.loading[pixel_of(chip, c.position) * 3 + colour] = word(c, chip * 3 + colour);
            c.state.latches++;
            if(++c.position == CHIPS_LED_CHAIN_SLOTS) {
                c.position = 0;
                c.shown = c.loading;
                c.state.frames++;
                trace_frame(c);
            }
            break;
        case 3:
            c.position = 0;
            c.state.vsyncs++;
            break;
        case 4:
        case 6:
        case 8:
        case 10:
            if(!after_preactive) {
                c.state.config_rejected++;
                break;
            }
            for(unsigned chip = 0; chip < CHIPS_LED_CHAIN_CHIPS; chip++)
                for(unsigned colour = 0; colour < 3; colour++)
                    c.state.config[command / 2 - 2][chip][colour] = word(c, chip * 3 + colour);
            c.state.config_writes++;
            break;
        case 12:
            c.state.outputs_enabled = true;
            break;
        case 13:
            c.state.outputs_enabled = false;
            break;
        case 14:
            c.preactive = true;
            break;
        default:
            c.state.unknown_commands++;
            break;
    }
}

void clock(Chain& c, bool data, bool latch_enable) {
    // The command acts when latch enable falls.
    if(!latch_enable && c.le_clocks != 0) {
        execute(c, c.le_clocks);
        c.le_clocks = 0;
    }
    c.shift[c.head] = data ? 1 : 0;
    c.head = (c.head + 1) % chain_bits;
    c.state.bits++;
    if(latch_enable)
        c.le_clocks++;
}

void on_burst(const uint8_t* data, size_t length, void*) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.powered || mcu_octospi()->data_lines != 2)
        return;
    for(size_t i = 0; i < length; i++)
        for(int pair = 3; pair >= 0; pair--)
            clock(c, (data[i] >> (2 * pair)) & 1U, (data[i] >> (2 * pair + 1)) & 1U);
    // Idle lines after the burst: latch enable low.
    if(c.le_clocks != 0) {
        execute(c, c.le_clocks);
        c.le_clocks = 0;
    }
}

// The line a row-select byte powers, or -1 when it powers none or several.
int line_of(uint8_t byte) {
    if((byte & no_line_bits) != 0)
        return -1;
    int bank = -1;
    for(int b = 0; b < 3; b++)
        if((byte & bank_bits[b]) != 0) {
            if(bank >= 0)
                return -1;
            bank = b;
        }
    if(bank < 0)
        return -1;
    const int line = ((byte >> 4) & 1) | (((byte >> 3) & 1) << 1) | (((byte >> 2) & 1) << 2);
    return bank * 8 + line;
}

// The matrix shows its picture only while the last 24 row-select bytes walk
// every line once, each the one after the line before; any other table
// lights some columns twice and others never.
bool rows_walk_the_lines(const Chain& c) {
    if(c.state.row_bytes < scan_lines)
        return false;
    const unsigned oldest = c.state.row_bytes % scan_lines;
    int previous = line_of(c.rows[oldest]);
    if(previous < 0)
        return false;
    for(unsigned k = 1; k < scan_lines; k++) {
        const int line = line_of(c.rows[(oldest + k) % scan_lines]);
        if(line != (previous + 1) % static_cast<int>(scan_lines))
            return false;
        previous = line;
    }
    return true;
}

void on_row_select(uint8_t byte, void*) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.powered)
        return;
    c.rows[c.state.row_bytes % c.rows.size()] = byte;
    c.state.row_bytes++;
    c.state.row_select = byte;
    c.state.scan_on = rows_walk_the_lines(c);
}

// Everything the chips and the row drivers hold, as at power-on.
void power_on_state(Chain& c) {
    c.state = ChipsLedChainState{};
    c.shift.fill(0);
    c.head = 0;
    c.le_clocks = 0;
    c.preactive = false;
    c.position = 0;
    c.loading.fill(0);
    c.shown.fill(0);
    c.rows.fill(0);
}

void on_pin(unsigned port, unsigned pin, bool level, void*) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.power_wired || port != c.power_port || pin != c.power_pin || level == c.powered)
        return;
    c.powered = level;
    if(!level) {
        // Dark at once; what the chips held is gone.
        power_on_state(c);
        trace_frame(c);
    }
}

} // namespace

extern "C" {

void chips_led_chain_attach(unsigned power_port, unsigned power_pin) {
    // The pin models call observers under their lock, which is therefore
    // never taken under the chain's.
    const bool level = mcu_gpio_net_level(power_port, power_pin);
    {
        Chain& c = chain();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.power_wired = true;
        c.power_port = power_port;
        c.power_pin = power_pin;
        c.powered = level;
    }
    mcu_gpio_add_observer(on_pin, nullptr);
    mcu_octospi_attach(on_burst, nullptr);
    mcu_spi_attach(MCU_SPI2_BUS, on_row_select, nullptr);
}

void chips_led_chain_state(ChipsLedChainState* state) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    *state = c.state;
}

size_t chips_led_chain_trace(ChipsLedChainExtent* out, size_t max) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    size_t n = 0;
    for(; n < max && n < c.trace.size(); n++)
        out[n] = c.trace[n];
    return n;
}

void chips_led_chain_trace_clear(void) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.trace.clear();
}

void chips_led_chain_picture(uint16_t* out) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    for(size_t i = 0; i < c.shown.size(); i++)
        out[i] = c.shown[i];
}

bool chips_led_chain_save_ppm(const char* path) {
    std::array<uint16_t, pixels * 3> picture{};
    ChipsLedChainState s{};
    chips_led_chain_state(&s);
    chips_led_chain_picture(picture.data());
    const bool lit = s.outputs_enabled && s.scan_on;
    FILE* f = std::fopen(path, "wb");
    if(f == nullptr)
        return false;
    std::fprintf(f, "P6\n%u %u\n255\n", CHIPS_LED_CHAIN_WIDTH, CHIPS_LED_CHAIN_HEIGHT);
    for(unsigned p = 0; p < pixels; p++) {
        // The file is red, green, blue; the chips hold blue, green, red.
        const uint8_t rgb[3] = {
            static_cast<uint8_t>(lit ? picture[p * 3 + 2] / 257 : 0),
            static_cast<uint8_t>(lit ? picture[p * 3 + 1] / 257 : 0),
            static_cast<uint8_t>(lit ? picture[p * 3 + 0] / 257 : 0),
        };
        std::fwrite(rgb, 1, sizeof(rgb), f);
    }
    return std::fclose(f) == 0;
}

void chips_led_chain_reset_state(void) {
    Chain& c = chain();
    unsigned port = 0, pin = 0;
    bool wired = false;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        wired = c.power_wired;
        port = c.power_port;
        pin = c.power_pin;
    }
    const bool level = !wired || mcu_gpio_net_level(port, pin);
    std::lock_guard<std::mutex> lock(c.mutex);
    power_on_state(c);
    c.trace.clear();
    c.powered = level;
}

bool chips_led_chain_powered(void) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.powered;
}

} // extern "C"
