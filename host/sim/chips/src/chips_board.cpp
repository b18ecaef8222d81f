/*
 * Connects the chip models to their buses and pins and lets text commands steer and inspect them.
 * chips_board_attach does the wiring once and registers the handlers; from then on a handler
 * splits its argument text with sscanf, calls the model's own functions, writes an answer into the
 * caller's buffer and returns whether the command worked. The handlers hold no state, since the
 * models keep it, and they share small helpers for replies, switch words and row ranges.
 */
#include "chips_board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "chips_bh1730.h"
#include "chips_bq25798.h"
#include "chips_led_chain.h"
#include "chips_ns4168.h"
#include "chips_ssd1320.h"
#include "chips_usb_cable.h"
#include "mcu_board.h"
#include "mcu_sdmmc.h"
#include "mcu_tim.h"

namespace {

// Board places: I2C1 and SPI1 are bus 0 of their kind; ports A=0 .. J=9.
constexpr unsigned i2c1 = 0;
constexpr unsigned spi1 = 0;
constexpr ChipsPin charger_irq = {2, 6};  // PC6
constexpr ChipsPin oled_cs = {0, 6};      // PA6
constexpr ChipsPin oled_dc = {2, 4};      // PC4
constexpr ChipsPin oled_fr = {2, 5};      // PC5
constexpr ChipsPin oled_vcc = {2, 0};     // PC0
constexpr ChipsPin amp_en = {7, 3};       // PH3
constexpr ChipsPin front_power = {1, 12}; // PB12
constexpr unsigned oled_frame_hz = 100;
// Whole scans of the front matrix's 24 lines a second (the chip does
// about 2300; fewer keep the model cheap).
constexpr unsigned front_scans_hz = 500;

// Declared apart from its body because GCC does not accept the attribute in this place on a
// definition; it makes the compiler check the arguments from the fifth on against the format in
// the fourth.
bool reply_text(char* reply, size_t size, bool ok, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Hands ok back unchanged so that a handler can answer and return in one statement. Text longer
// than the buffer is cut.
bool reply_text(char* reply, size_t size, bool ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply, size, format, args);
    va_end(args);
    return ok;
}

// Leaves value untouched when the word is none of the four, so callers must test the result before
// using it.
bool on_off(const char* text, bool& value) {
    if(std::strcmp(text, "on") == 0 || std::strcmp(text, "1") == 0) {
        value = true;
        return true;
    }
    if(std::strcmp(text, "off") == 0 || std::strcmp(text, "0") == 0) {
        value = false;
        return true;
    }
    return false;
}

bool command_charger(const char* args, char* reply, size_t size, void*) {
    char what[16] = {};
    char a[32] = {}, b[32] = {}, c[32] = {};
    // Each width is one less than its buffer, leaving room for the terminator. Empty arguments
    // give a negative count, so the test below is for less than 1 and not for 0.
    const int n = std::sscanf(args, "%15s %31s %31s %31s", what, a, b, c);
    const char* usage =
        "usage: charger battery <mV> <mA> [present|absent] | usb on|off [mV] [mA] | "
        "temp <ts%> <die C> | state <0..7> | fault <bits> | answer on|off | reg <n>";
    if(n < 1)
        return reply_text(reply, size, false, "%s", usage);
    if(std::strcmp(what, "battery") == 0 && n >= 3) {
        const bool present = n < 4 || std::strcmp(c, "absent") != 0;
        // Base 0 lets a value be decimal, hex or octal: 3900 and 0xF3C are the same voltage.
        chips_bq25798_set_battery(static_cast<uint16_t>(std::strtoul(a, nullptr, 0)),
                                  static_cast<int16_t>(std::strtol(b, nullptr, 0)), present);
    } else if(std::strcmp(what, "usb") == 0 && n >= 2) {
        bool present = false;
        if(!on_off(a, present))
            return reply_text(reply, size, false, "%s", usage);
        // "usb on" alone means 5000 mV and 500 mA. Missing words are not parsed, as an empty
        // string would turn into 0.
        chips_bq25798_set_usb(present,
                              static_cast<uint16_t>(n >= 3 ? std::strtoul(b, nullptr, 0) : 5000),
                              static_cast<uint16_t>(n >= 4 ? std::strtoul(c, nullptr, 0) : 500));
    } else if(std::strcmp(what, "temp") == 0 && n >= 3) {
        chips_bq25798_set_temperature(std::strtof(a, nullptr), std::strtof(b, nullptr));
    } else if(std::strcmp(what, "state") == 0 && n >= 2) {
        chips_bq25798_set_charge_state(static_cast<uint8_t>(std::strtoul(a, nullptr, 0)));
    } else if(std::strcmp(what, "fault") == 0 && n >= 2) {
        chips_bq25798_set_faults(static_cast<uint16_t>(std::strtoul(a, nullptr, 0)));
    } else if(std::strcmp(what, "answer") == 0 && n >= 2) {
        bool answering = true;
        if(!on_off(a, answering))
            return reply_text(reply, size, false, "%s", usage);
        chips_bq25798_set_answering(answering);
    } else if(std::strcmp(what, "reg") == 0 && n >= 2) {
        const unsigned long reg = std::strtoul(a, nullptr, 0);
        // Checked on the wide value, before the cast: 0x100 would otherwise narrow to 0 and show
        // register 0.
        if(reg > 0x48)
            return reply_text(reply, size, false, "no register 0x%lx", reg);
        return reply_text(reply, size, true, "0x%02x",
                          chips_bq25798_register(static_cast<uint8_t>(reg)));
    } else {
        return reply_text(reply, size, false, "%s", usage);
    }
    return reply_text(reply, size, true, "done");
}

bool command_light(const char* args, char* reply, size_t size, void*) {
    char a[32] = {}, b[32] = {};
    const int n = std::sscanf(args, "%31s %31s", a, b);
    if(n == 2 && std::strcmp(a, "answer") == 0) {
        bool answering = true;
        if(!on_off(b, answering))
            return reply_text(reply, size, false, "usage: light answer on|off");
        chips_bh1730_set_answering(answering);
        return reply_text(reply, size, true, "done");
    }
    char* end_a = nullptr;
    char* end_b = nullptr;
    const unsigned long data0 = std::strtoul(a, &end_a, 0);
    const unsigned long data1 = std::strtoul(b, &end_b, 0);
    // The end pointers refuse trailing text such as 12x, but an empty word would pass as 0, so the
    // word count is needed too. The range test comes before the casts: 65535 is taken, 65536
    // refused.
    if(n != 2 || *end_a != '\0' || *end_b != '\0' || data0 > 0xFFFF || data1 > 0xFFFF)
        return reply_text(reply, size, false, "usage: light <data0> <data1> | light answer on|off");
    chips_bh1730_set_channels(static_cast<uint16_t>(data0), static_cast<uint16_t>(data1));
    return reply_text(reply, size, true, "done");
}

// "rows <first> <count>": rows of a picture for the board's viewers, which
// fetch a frame in a few lines (a reply holds under 4000 characters).
bool parse_rows(const char* args, unsigned height, unsigned max_count, unsigned& first,
                unsigned& count) {
    char what[16] = {};
    char tail = 0;
    // The trailing %c catches anything after the count: a proper request converts exactly three
    // items, while "rows 0 4 x" converts four and is refused.
    if(std::sscanf(args, "%15s %u %u %c", what, &first, &count, &tail) != 3)
        return false;
    // first < height is tested before the subtraction, which would wrap for a larger first. With
    // 80 rows, first 70 takes a count of 10 but not 11.
    return std::strcmp(what, "rows") == 0 && count >= 1 && count <= max_count && first < height &&
           count <= height - first;
}

bool command_oled(const char* args, char* reply, size_t size, void*) {
    char what[16] = {};
    char path[256] = {};
    const int n = std::sscanf(args, "%15s %255s", what, path);
    unsigned first = 0, count = 0;
    if(n >= 1 && std::strcmp(what, "rows") == 0) {
        // Twenty rows of 160 one-digit pixels make 3200 characters, which keeps the reply under
        // its limit.
        if(!parse_rows(args, CHIPS_SSD1320_PANEL_HEIGHT, 20, first, count))
            return reply_text(reply, size, false, "usage: oled rows <first> <1..20>");
        std::vector<uint8_t> picture(CHIPS_SSD1320_PANEL_WIDTH * CHIPS_SSD1320_PANEL_HEIGHT);
        chips_ssd1320_picture(picture.data());
        // One hex digit a pixel (its grey level 0..15).
        static const char digits[] = "0123456789abcdef";
        size_t at = 0;
        // Rows 10 and 11 are pixels 1600 to 1919, so 320 digits. The size test holds back one byte
        // for the terminator and cuts the rows short in a smaller buffer.
        for(unsigned p = first * CHIPS_SSD1320_PANEL_WIDTH;
            p < (first + count) * CHIPS_SSD1320_PANEL_WIDTH && at + 1 < size; p++)
            reply[at++] = digits[picture[p] & 15U];
        reply[at] = '\0';
        return true;
    }
    // Needs the path as well; without it the request falls through to the usage text.
    if(n >= 1 && std::strcmp(what, "pgm") == 0 && n == 2) {
        if(!chips_ssd1320_save_pgm(path))
            return reply_text(reply, size, false, "cannot write %s", path);
        return reply_text(reply, size, true, "written");
    }
    if(n < 1 || std::strcmp(what, "state") == 0) {
        ChipsSsd1320State s{};
        chips_ssd1320_state(&s);
        return reply_text(reply, size, true,
                          "display=%d vcc=%d contrast=%u offset=%u mux=%u remap=%d inverted=%d",
                          s.display_on ? 1 : 0, s.vcc_on ? 1 : 0, s.contrast, s.offset, s.multiplex,
                          s.segment_remap ? 1 : 0, s.inverted ? 1 : 0);
    }
    return reply_text(reply, size, false,
                      "usage: oled [state] | oled pgm <path> | oled rows <first> <count>");
}

bool command_front(const char* args, char* reply, size_t size, void*) {
    char what[16] = {};
    char path[256] = {};
    const int n = std::sscanf(args, "%15s %255s", what, path);
    unsigned first = 0, count = 0;
    if(n >= 1 && std::strcmp(what, "rows") == 0) {
        // Four rows of 72 pixels at 12 digits are 3456 characters, plus the 6 of the lit prefix.
        if(!parse_rows(args, CHIPS_LED_CHAIN_HEIGHT, 4, first, count))
            return reply_text(reply, size, false, "usage: front rows <first> <1..4>");
        std::vector<uint16_t> picture(CHIPS_LED_CHAIN_WIDTH * CHIPS_LED_CHAIN_HEIGHT * 3);
        ChipsLedChainState s{};
        chips_led_chain_state(&s);
        chips_led_chain_picture(picture.data());
        // lit=0 while the outputs or the scan are off (nothing is seen);
        // then the PWM values as red, green, blue, four hex digits each.
        int at = std::snprintf(reply, size, "lit=%d ", s.outputs_enabled && s.scan_on ? 1 : 0);
        // The model stores blue, green, red, so the indexes run backwards to send red first. 13 is
        // a pixel's 12 digits and the terminator: a pixel is written whole or not at all. The
        // picture is sent even when lit is 0, leaving it to the viewer to show it dark.
        for(unsigned p = first * CHIPS_LED_CHAIN_WIDTH;
            p < (first + count) * CHIPS_LED_CHAIN_WIDTH && at >= 0 &&
            static_cast<size_t>(at) + 13 < size;
            p++)
            at += std::snprintf(reply + at, size - static_cast<size_t>(at), "%04x%04x%04x",
                                picture[p * 3 + 2], picture[p * 3 + 1], picture[p * 3 + 0]);
        return true;
    }
    if(n >= 1 && std::strcmp(what, "trace") == 0) {
        if(n == 2 && std::strcmp(path, "clear") == 0) {
            chips_led_chain_trace_clear();
            return reply_text(reply, size, true, "cleared");
        }
        if(n != 1)
            return reply_text(reply, size, false, "usage: front trace [clear]");
        // The lit column extents of the frames shown since the clear, oldest
        // first: "first-last", or "none" for a dark frame.
        std::vector<ChipsLedChainExtent> trace(CHIPS_LED_CHAIN_TRACE_LENGTH);
        trace.resize(chips_led_chain_trace(trace.data(), trace.size()));
        // The total goes first, so a reader can tell when a small buffer has cut the list.
        int at = std::snprintf(reply, size, "frames=%zu", trace.size());
        for(const ChipsLedChainExtent& e : trace) {
            // Stops before an entry might not fit; with columns 0 to 71 the longest, such as "
            // 48-71", takes 6 characters and a terminator.
            if(at < 0 || static_cast<size_t>(at) + 12 >= size)
                break;
            at += e.first < 0 ? std::snprintf(reply + at, size - static_cast<size_t>(at), " none")
                              : std::snprintf(reply + at, size - static_cast<size_t>(at), " %d-%d",
                                              e.first, e.last);
        }
        return true;
    }
    if(n >= 1 && std::strcmp(what, "ppm") == 0 && n == 2) {
        if(!chips_led_chain_save_ppm(path))
            return reply_text(reply, size, false, "cannot write %s", path);
        return reply_text(reply, size, true, "written");
    }
    if(n < 1 || std::strcmp(what, "state") == 0) {
        ChipsLedChainState s{};
        chips_led_chain_state(&s);
        return reply_text(
            reply, size, true, "outputs=%d scan=%d frames=%u vsyncs=%u configs=%u power=%d",
            s.outputs_enabled ? 1 : 0, s.scan_on ? 1 : 0, static_cast<unsigned>(s.frames),
            static_cast<unsigned>(s.vsyncs), static_cast<unsigned>(s.config_writes),
            chips_led_chain_powered() ? 1 : 0);
    }
    return reply_text(reply, size, false,
                      "usage: front [state] | front ppm <path> | front rows <first> <count> | "
                      "front trace [clear]");
}

bool command_amp(const char*, char* reply, size_t size, void*) {
    ChipsNs4168State s{};
    chips_ns4168_state(&s);
    return reply_text(reply, size, true, "on=%d pulses=%u", s.on ? 1 : 0, s.pulses);
}

bool command_card(const char* args, char* reply, size_t size, void*) {
    char what[16] = {};
    char a[32] = {};
    const int n = std::sscanf(args, "%15s %31s", what, a);
    const char* usage =
        "usage: card [state] | card remove | card insert [emmc|emmc-lc|sdhc|sdsc] | "
        "card fault none|read|write|stall|busy [count]";
    if(n < 1 || std::strcmp(what, "state") == 0) {
        static const char* const kinds[] = {"none", "emmc", "emmc-lc", "sdhc", "sdsc"};
        // The kind is used as an index, so the names must stay in the order of McuSdCardKind's
        // values; a value past the table prints as "?".
        const unsigned kind = static_cast<unsigned>(mcu_sd_card_kind());
        return reply_text(reply, size, true, "kind=%s blocks=%u", kind < 5 ? kinds[kind] : "?",
                          static_cast<unsigned>(mcu_sd_card_blocks()));
    }
    if(std::strcmp(what, "remove") == 0) {
        mcu_sd_card_remove();
        return reply_text(reply, size, true, "removed");
    }
    if(std::strcmp(what, "insert") == 0) {
        // Used when no kind is named and for "emmc"; the last comparison below refuses unknown
        // words instead of inserting this default.
        McuSdCardKind kind = McuSdCardMmcHighCapacity;
        if(n >= 2 && std::strcmp(a, "emmc-lc") == 0)
            kind = McuSdCardMmcLowCapacity;
        else if(n >= 2 && std::strcmp(a, "sdhc") == 0)
            kind = McuSdCardSdhc;
        else if(n >= 2 && std::strcmp(a, "sdsc") == 0)
            kind = McuSdCardSdsc;
        else if(n >= 2 && std::strcmp(a, "emmc") != 0)
            return reply_text(reply, size, false, "%s", usage);
        // These two kinds are addressed by byte in 32 bits, so their size must stay small:
        // 0x400000 blocks of 512 bytes are 2 GiB.
        const uint32_t blocks = kind == McuSdCardSdsc || kind == McuSdCardMmcLowCapacity
                                    ? 0x400000U
                                    : MCU_SD_CARD_DEFAULT_BLOCKS;
        if(!mcu_sd_card_insert(kind, nullptr, blocks))
            return reply_text(reply, size, false, "cannot use the image");
        return reply_text(reply, size, true, "inserted");
    }
    if(std::strcmp(what, "fault") == 0 && n >= 2) {
        unsigned count = 0;
        // The first scan took two words only, so this one skips them and reads the third. Without
        // a number count stays 0.
        std::sscanf(args, "%*s %*s %u", &count);
        McuSdFault fault = McuSdFaultNone;
        if(std::strcmp(a, "read") == 0)
            fault = McuSdFaultReadCrc;
        else if(std::strcmp(a, "write") == 0)
            fault = McuSdFaultWriteCrc;
        else if(std::strcmp(a, "stall") == 0)
            fault = McuSdFaultDataStall;
        else if(std::strcmp(a, "busy") == 0)
            fault = McuSdFaultBusyAfterWrite;
        else if(std::strcmp(a, "none") != 0)
            return reply_text(reply, size, false, "%s", usage);
        // An unknown fault word has returned above, so a typing error leaves the current fault as
        // it is.
        mcu_sd_card_set_fault(fault, count);
        return reply_text(reply, size, true, "done");
    }
    return reply_text(reply, size, false, "%s", usage);
}

} // namespace

void chips_board_attach(void) {
    static std::once_flag once;
    // Later and concurrent callers do nothing but wait for the first call to finish, so no model
    // is attached twice from here. The lambda needs no captures because the pins are namespace
    // constants.
    std::call_once(once, [] {
        chips_bq25798_attach(i2c1, charger_irq.port, charger_irq.pin);
        chips_bh1730_attach(i2c1);
        chips_ssd1320_attach(spi1, oled_cs, oled_dc, oled_fr, oled_vcc);
        chips_ssd1320_set_frame_rate(oled_frame_hz);
        chips_ns4168_attach(amp_en.port, amp_en.pin);
        chips_led_chain_attach(front_power.port, front_power.pin);
        // 500 scans of 24 lines make 12000 line steps a second, against about 55000 on the chip.
        mcu_tim_set_clock(front_scans_hz, 24);
        // Commands are registered after the attach calls, so the models wired above are already on
        // their pins when a handler first reaches them. The context is null because the handlers
        // ignore it.
        mcu_board_register_command("charger", command_charger, nullptr);
        mcu_board_register_command("light", command_light, nullptr);
        mcu_board_register_command("oled", command_oled, nullptr);
        mcu_board_register_command("amp", command_amp, nullptr);
        mcu_board_register_command("front", command_front, nullptr);
        mcu_board_register_command("card", command_card, nullptr);
        chips_usb_cable_attach();
    });
}
