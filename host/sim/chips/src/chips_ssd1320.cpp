/*
 * Models a display controller on an SPI bus, from received bytes to a readable picture.
 * Chip-select and D/C edges arrive in on_pin, bytes in on_byte, which feeds either the command
 * decoder or the frame memory; deselecting after data publishes that memory as the picture.
 * Decoder, window and counters share one Controller and its mutex, while pin reads and drives are
 * made outside it, because on_pin takes the same mutex. A detached thread pulses the frame pin
 * while the display is on and a rate is set. Attaching must come first, since pin events are
 * ignored until then.
 */
#include "chips_ssd1320.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <vector>

#include "mcu_gpio.h"
#include "mcu_spi.h"

namespace {

constexpr unsigned ram_columns = 80; // bytes, two pixels each
constexpr unsigned ram_rows = 160;
// COM line behind the top row of the panel. The controller has 160 rows and the glass starts at
// row 40, or at 119 when the scan is reversed.
constexpr unsigned glass_first_com = 40;

struct Controller {
    std::mutex mutex;
    std::array<uint8_t, ram_columns * ram_rows> ram{};
    // The frame memory as the last finished transfer left it: the picture
    // never shows a frame half sent, however slowly the sender runs.
    std::array<uint8_t, ram_columns * ram_rows> shown{};
    // Decides at deselect whether ram is copied to shown.
    bool transfer_had_data = false;
    ChipsSsd1320State state{};
    ChipsPin cs{}, dc{}, fr{}, vcc{};
    bool attached = false;
    // decoding
    uint8_t command = 0;
    std::vector<uint8_t> args;
    // Argument count of the command being collected; execute runs once args reaches it.
    unsigned expected = 0;
    bool in_command = false;
    // Lets data_transfers count unbroken runs of data bytes instead of single bytes.
    bool last_was_data = false;
    bool selected = false;
    bool transfer_had_command = false;
    // window
    uint8_t col_start = 0, col_end = ram_columns - 1, row_start = 0, row_end = ram_rows - 1;
    // Write position inside the window, kept below ram_columns and ram_rows because the arguments
    // and each step are reduced modulo those sizes.
    uint8_t col = 0, row = 0;
    std::atomic<unsigned> frame_hz{0};
    // Set when the ticker thread is started and not cleared again, so there is at most one.
    bool ticker = false;
    std::condition_variable wake; // the ticker: display switched on or rate changed
};

Controller& chip() {
    // Never deleted, so the detached ticker can still use it while static objects are destroyed at
    // exit.
    static auto* state = new Controller;
    return *state;
}

// Restores the controller's own state, counters included. The wiring, the attached and selected
// flags and the frame rate stay, so a reset chip keeps working on its pins.
void reset(Controller& c) {
    c.ram.fill(0);
    c.shown.fill(0);
    c.transfer_had_data = false;
    c.state = ChipsSsd1320State{};
    c.state.contrast = 0x7F;
    c.state.multiplex = 160;
    c.in_command = false;
    c.args.clear();
    c.last_was_data = false;
    c.col_start = 0;
    c.col_end = ram_columns - 1;
    c.row_start = 0;
    c.row_end = ram_rows - 1;
    c.col = 0;
    c.row = 0;
}

// Argument bytes each command takes.
unsigned argument_count(uint8_t command, bool& known) {
    known = true;
    switch(command) {
        case 0xAE:
        case 0xAF:
        case 0xA0:
        case 0xA1:
        case 0xC0:
        case 0xC8:
        case 0xA4:
        case 0xA5:
        case 0xA6:
        case 0xA7:
        case 0xBF:
        case 0xE3:
            return 0;
        case 0xD5:
        case 0xA8:
        case 0xD3:
        case 0xA2:
        case 0xDA:
        case 0x81:
        case 0xBC:
        case 0xD9:
        case 0xDB:
        case 0xAD:
        case 0x20:
            return 1;
        case 0x21:
        case 0x22:
            return 2;
        case 0xD8: // display enhancement takes three bytes
            return 3;
        case 0xBE: // grey-scale table
            return 15;
        default:
            // An unknown byte takes no arguments: it is counted, executes as nothing, and the next
            // byte is decoded as a new command.
            known = false;
            return 0;
    }
}

// Runs once all arguments are in, which is what makes a[0] and a[1] valid. Commands that
// argument_count knows but this switch lacks are consumed with their arguments and change nothing.
void execute(Controller& c) {
    ChipsSsd1320State& s = c.state;
    const auto& a = c.args;
    switch(c.command) {
        case 0xAE:
            s.display_on = false;
            break;
        case 0xAF:
            s.display_on = true;
            // The ticker sleeps on display_on. Switching off needs no wake, as the ticker checks
            // the flag again when its period ends.
            c.wake.notify_all();
            break;
        case 0xA0:
            s.segment_remap = false;
            break;
        case 0xA1:
            s.segment_remap = true;
            break;
        case 0xC0:
            s.com_reverse = false;
            break;
        case 0xC8:
            s.com_reverse = true;
            break;
        case 0xA4:
            // Back to plain display: undoes both 0xA5 and 0xA7.
            s.all_on = false;
            s.inverted = false;
            break;
        case 0xA5:
            s.all_on = true;
            break;
        case 0xA6:
            s.inverted = false;
            break;
        case 0xA7:
            s.inverted = true;
            break;
        case 0xA8:
            // The argument is the row count minus one: 0x9F gives 160.
            s.multiplex = static_cast<uint8_t>(a[0] + 1);
            break;
        case 0xD3:
            s.offset = static_cast<uint8_t>(a[0] % ram_rows);
            break;
        case 0xA2:
            s.start_line = static_cast<uint8_t>(a[0] % ram_rows);
            break;
        case 0x81:
            s.contrast = a[0];
            break;
        case 0x20:
            s.addressing_mode = a[0] & 0x01;
            break;
        case 0x21:
            // Setting a window also moves the write position to its start, so data sent next fills
            // it from the first byte.
            c.col_start = static_cast<uint8_t>(a[0] % ram_columns);
            c.col_end = static_cast<uint8_t>(a[1] % ram_columns);
            c.col = c.col_start;
            break;
        case 0x22:
            c.row_start = static_cast<uint8_t>(a[0] % ram_rows);
            c.row_end = static_cast<uint8_t>(a[1] % ram_rows);
            c.row = c.row_start;
            break;
        default:
            break;
    }
}

void command_byte(Controller& c, uint8_t byte) {
    c.transfer_had_command = true;
    if(c.in_command) {
        c.args.push_back(byte);
    } else {
        bool known = true;
        c.command = byte;
        c.args.clear();
        c.expected = argument_count(byte, known);
        c.state.commands++;
        if(!known)
            c.state.unknown_commands++;
        c.in_command = true;
    }
    // Checked after the command byte too, so commands without arguments run at once. For 0x21 0x10
    // 0x2F it holds at the third byte and sets columns 16 to 47.
    if(c.args.size() >= c.expected) {
        execute(c);
        c.in_command = false;
    }
}

void data_byte(Controller& c, uint8_t byte) {
    c.state.data_bytes++;
    c.transfer_had_data = true;
    c.ram[c.row * ram_columns + c.col] = byte;
    // Columns advance first here, rows first in the other mode. With columns 78 to 79 and rows 0
    // to 1 the order is (78,0), (79,0), (78,1), (79,1), then (78,0) again.
    if(c.state.addressing_mode == 0) {
        if(c.col == c.col_end) {
            c.col = c.col_start;
            c.row = c.row == c.row_end ? c.row_start : static_cast<uint8_t>((c.row + 1) % ram_rows);
        } else {
            // The modulo lets a window whose start lies above its end run across the edge: 78 to 1
            // visits 78, 79, 0, 1.
            c.col = static_cast<uint8_t>((c.col + 1) % ram_columns);
        }
    } else {
        if(c.row == c.row_end) {
            c.row = c.row_start;
            c.col =
                c.col == c.col_end ? c.col_start : static_cast<uint8_t>((c.col + 1) % ram_columns);
        } else {
            c.row = static_cast<uint8_t>((c.row + 1) % ram_rows);
        }
    }
}

void on_byte(uint8_t byte, void*) {
    const Controller& probe = chip();
    // Pins are sampled outside the model's own lock.
    const bool cs_high = mcu_gpio_read(probe.cs.port, probe.cs.pin);
    const bool data = mcu_gpio_read(probe.dc.port, probe.dc.pin);
    Controller& c = chip();
    std::lock_guard<std::mutex> guard(c.mutex);
    if(cs_high)
        return;
    if(data) {
        if(!c.last_was_data)
            c.state.data_transfers++;
        c.last_was_data = true;
        // Data in the middle of a command ends the command.
        c.in_command = false;
        data_byte(c, byte);
    } else {
        c.last_was_data = false;
        command_byte(c, byte);
    }
}

void on_pin(unsigned port, unsigned pin, bool level, void*) {
    Controller& c = chip();
    std::lock_guard<std::mutex> guard(c.mutex);
    if(!c.attached)
        return;
    if(port == c.cs.port && pin == c.cs.pin) {
        // Acts just on the change from selected to deselected; a repeated high level counts
        // nothing twice.
        if(level && c.selected) {
            // Deselecting ends a transfer: an unfinished command is dropped.
            if(c.transfer_had_command)
                c.state.command_transfers++;
            // A transfer of commands alone leaves the published picture as it was.
            if(c.transfer_had_data)
                c.shown = c.ram;
            c.transfer_had_data = false;
            c.in_command = false;
            c.last_was_data = false;
        }
        c.selected = !level;
        if(!level)
            c.transfer_had_command = false;
    } else if(port == c.dc.port && pin == c.dc.pin) {
        // A D/C edge splits a data run, even if the level is back before the next byte.
        c.last_was_data = false;
    }
}

// Maps a panel position to a grey level from 0 to 15, going from glass row to COM line, then
// through offset and start line to a memory row. After a reset, y = 0 reads row 40. The caller
// holds the mutex.
uint8_t pixel(const Controller& c, unsigned x, unsigned y) {
    const ChipsSsd1320State& s = c.state;
    unsigned com = glass_first_com + y;
    if(s.com_reverse)
        com = ram_rows - 1 - com;
    const unsigned k = (com + s.offset) % ram_rows;
    // Rows past the multiplex count are not driven, so they stay dark even when inverted or all
    // on.
    if(k >= s.multiplex)
        return 0;
    const unsigned ram_row = (k + s.start_line) % ram_rows;
    // Segments run against x, so remapping makes the memory column equal to x.
    const unsigned segment = CHIPS_SSD1320_PANEL_WIDTH - 1 - x;
    const unsigned column = s.segment_remap ? CHIPS_SSD1320_PANEL_WIDTH - 1 - segment : segment;
    const uint8_t byte = c.shown[ram_row * ram_columns + column / 2];
    // The even pixel is in the low half of the byte: 0xA3 holds level 3, then level 10.
    uint8_t level =
        (column & 1) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
    if(s.all_on)
        level = 15;
    if(s.inverted)
        level = static_cast<uint8_t>(15 - level);
    return level;
}

// The frame signal runs while the display is on; otherwise the ticker
// sleeps until it is switched on.
void ticker_loop() {
    pthread_setname_np(pthread_self(), "oled-frame");
    Controller& c = chip();
    std::unique_lock<std::mutex> guard(c.mutex);
    for(;;) {
        c.wake.wait(guard, [&] { return c.frame_hz.load() != 0 && c.state.display_on; });
        const unsigned hz = c.frame_hz.load();
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(1000000 / hz);
        // A change of rate starts the period anew.
        if(c.wake.wait_until(guard, until, [&] { return c.frame_hz.load() != hz; }))
            continue;
        // The display may have gone off during the period; then no pulse is sent and the loop
        // returns to sleep.
        if(!c.state.display_on)
            continue;
        // The pulse drives a pin, and on_pin would block on this mutex if it were told of the
        // change.
        guard.unlock();
        chips_ssd1320_frame_signal();
        guard.lock();
    }
}

struct Init {
    Init() {
        reset(chip());
    }
} init;

} // namespace

// The first call fixes the wiring; later calls return before registering the callbacks again. The
// pins are stored before registration, so the callbacks find them set.
void chips_ssd1320_attach(unsigned spi_bus, ChipsPin cs, ChipsPin dc, ChipsPin fr, ChipsPin vcc) {
    Controller& c = chip();
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        if(c.attached)
            return;
        c.cs = cs;
        c.dc = dc;
        c.fr = fr;
        c.vcc = vcc;
        c.attached = true;
    }
    mcu_gpio_add_observer(on_pin, nullptr);
    mcu_spi_attach(spi_bus, on_byte, nullptr);
    // The frame pin idles low.
    mcu_gpio_drive_external(fr.port, fr.pin, McuGpioDriveLow);
}

void chips_ssd1320_reset_state(void) {
    Controller& c = chip();
    std::lock_guard<std::mutex> guard(c.mutex);
    reset(c);
}

// The supply level is sampled from its pin at each call, not kept in the decoder state. A null
// pointer is ignored.
void chips_ssd1320_state(ChipsSsd1320State* state) {
    if(state == nullptr)
        return;
    Controller& c = chip();
    const bool vcc = c.attached && mcu_gpio_read(c.vcc.port, c.vcc.pin);
    std::lock_guard<std::mutex> guard(c.mutex);
    *state = c.state;
    state->vcc_on = vcc;
}

void chips_ssd1320_picture(
    uint8_t picture[CHIPS_SSD1320_PANEL_WIDTH * CHIPS_SSD1320_PANEL_HEIGHT]) {
    Controller& c = chip();
    const bool vcc = c.attached && mcu_gpio_read(c.vcc.port, c.vcc.pin);
    std::lock_guard<std::mutex> guard(c.mutex);
    // Without supply or with the display off every pixel is 0, whatever the inverted and all-on
    // modes say.
    const bool lit = vcc && c.state.display_on;
    for(unsigned y = 0; y < CHIPS_SSD1320_PANEL_HEIGHT; y++) {
        for(unsigned x = 0; x < CHIPS_SSD1320_PANEL_WIDTH; x++)
            picture[y * CHIPS_SSD1320_PANEL_WIDTH + x] = lit ? pixel(c, x, y) : 0;
    }
}

// Reads the live memory, including bytes of a transfer still running, unlike the picture.
// Positions out of range give 0.
uint8_t chips_ssd1320_ram(unsigned column, unsigned row) {
    Controller& c = chip();
    std::lock_guard<std::mutex> guard(c.mutex);
    if(column >= ram_columns || row >= ram_rows)
        return 0;
    return c.ram[row * ram_columns + column];
}

bool chips_ssd1320_save_pgm(const char* path) {
    std::vector<uint8_t> picture(CHIPS_SSD1320_PANEL_WIDTH * CHIPS_SSD1320_PANEL_HEIGHT);
    chips_ssd1320_picture(picture.data());
    std::FILE* file = std::fopen(path, "wb");
    if(file == nullptr)
        return false;
    std::fprintf(file, "P5\n%d %d\n255\n", CHIPS_SSD1320_PANEL_WIDTH, CHIPS_SSD1320_PANEL_HEIGHT);
    for(uint8_t& level : picture)
        level = static_cast<uint8_t>(level * 17);
    const bool ok = std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
    // fclose comes first in the expression, so the file is closed even after a short write, and a
    // failed final flush also counts as failure.
    return std::fclose(file) == 0 && ok;
}

void chips_ssd1320_frame_signal(void) {
    Controller& c = chip();
    if(!c.attached)
        return;
    mcu_gpio_drive_external(c.fr.port, c.fr.pin, McuGpioDriveHigh);
    mcu_gpio_drive_external(c.fr.port, c.fr.pin, McuGpioDriveLow);
}

// A rate of 0 stops the pulses but keeps the thread asleep for a later rate. The wake makes a
// running period restart at the new rate.
void chips_ssd1320_set_frame_rate(unsigned hz) {
    Controller& c = chip();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.frame_hz.store(hz);
    c.wake.notify_all();
    if(hz != 0 && !c.ticker) {
        c.ticker = true;
        std::thread(ticker_loop).detach();
    }
}
