/**
 * @file cli_debug_commands.cpp
 * Commands present only in debug mode: driving supply pins and reading or
 * programming the one-time-programmable area.
 */
#include "cli_commands/cli_commands.h"
#include "cli_commands_i.h"

#include "core/kernel.h"
#include "mivo_hal_flash.h"
#include "mivo_hal_gpio.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Lets StringPtr free its string on each way out of a function, so the early returns in the
// commands below need no cleanup of their own.
struct MivoStringDeleter {
    void operator()(MivoString* string) const {
        mivo_string_free(string);
    }
};
using StringPtr = std::unique_ptr<MivoString, MivoStringDeleter>;

struct NamedPin {
    const char* name;
    const GpioPin* pin;
};

// The gpio command takes both its lookup and its list of pins from this table, so a new row is
// enough to make a pin settable and shown in the help.
const NamedPin kPins[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

struct OtpRegion {
    const char* name;
    uint32_t address;
};

// In bytes. It equals the spacing of the addresses below, 0x80 = 128, so an offset under this
// limit stays inside its own region.
constexpr size_t kOtpRegionSize = 128;
constexpr OtpRegion kOtpRegions[] = {
    {"OTP1", 0x0BFA0000U},
    {"OTP2", 0x0BFA0080U},
    {"OTP3", 0x0BFA0100U},
    {"OTP4", 0x0BFA0180U},
};

// Gives nullptr for a name that is not in the table; both callers answer that with their usage
// text.
const OtpRegion* otp_find_region(const MivoString* name) {
    for(const OtpRegion& region : kOtpRegions) {
        if(mivo_string_equal_str(name, region.name))
            return &region;
    }
    return nullptr;
}

// Value of one digit, for example 'B' gives 1 + 10 = 11. Lower-case letters end at -1 like any
// other character.
int hex_digit(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    if(c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Upper-case hexadecimal digits in pairs, 1 to 128 bytes.
bool otp_parse_data(const MivoString* text, std::array<uint8_t, kOtpRegionSize>& data,
                    size_t* size) {
    const size_t length = mivo_string_size(text);
    // Must come before the loop, as it keeps the read at i + 1 and the write at i / 2 in bounds:
    // 256 digits fill the 128 bytes exactly, while "ABC" and 258 digits are refused.
    if(length == 0 || length % 2 != 0 || length / 2 > kOtpRegionSize)
        return false;
    for(size_t i = 0; i < length; i += 2) {
        const int high = hex_digit(mivo_string_get_char(text, i));
        const int low = hex_digit(mivo_string_get_char(text, i + 1));
        if(high < 0 || low < 0)
            return false;
        // "3F" gives 3 << 4 | 15 = 63. A bad digit further on leaves earlier bytes written, so
        // data counts only when the function returns true.
        data[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    *size = length / 2;
    return true;
}

void otp_usage() {
    puts("Usage:\r");
    puts("otp <cmd>\r");
    puts("Cmd list:\r");
    puts("\tdump - dump OTP content\r");
    puts("\tprogram - program OTP\r");
}

void otp_dump(MivoString* args) {
    StringPtr name(mivo_string_alloc());
    const OtpRegion* region =
        args_read_string_and_trim(args, name.get()) ? otp_find_region(name.get()) : nullptr;
    if(region == nullptr) {
        puts("Usage:\r");
        puts("otp dump <OTP1/OTP2/OTP3/OTP4>\r");
        return;
    }
    for(size_t line = 0; line < kOtpRegionSize / 16; line++) {
        for(size_t i = 0; i < 16; i++) {
            const size_t offset = line * 16 + i;
            const uint32_t word =
                mivo_hal_flash_read_otp_word(region->address + static_cast<uint32_t>(offset & ~3U));
            printf("%02X ", static_cast<unsigned>((word >> (8 * (offset % 4))) & 0xFFU));
        }
        printf("\r\n");
    }
}

// Ctrl+C counts as no, so that an irreversible write never happens without
// an answer; a closed connection ends the command.
bool otp_confirm(PipeSide* pipe) {
    switch(cli_commands_wait_answer(pipe)) {
        case CliCommandsAnswerYes:
            return true;
        case CliCommandsAnswerNo:
        case CliCommandsAnswerInterrupted:
            printf("\r\nCancelled.");
            return false;
        case CliCommandsAnswerClosed:
            break;
    }
    return false;
}

void otp_program(PipeSide* pipe, MivoString* args) {
    StringPtr name(mivo_string_alloc());
    StringPtr hex(mivo_string_alloc());
    std::array<uint8_t, kOtpRegionSize> data{};
    size_t size = 0;
    const OtpRegion* region =
        args_read_string_and_trim(args, name.get()) ? otp_find_region(name.get()) : nullptr;
    // The order matters: each read takes the next word from args, and the digits are parsed
    // completely before the question is asked, so malformed data cannot reach the write.
    if(region == nullptr || !args_read_string_and_trim(args, hex.get()) ||
       !otp_parse_data(hex.get(), data, &size)) {
        puts("Usage:\r");
        puts("otp program <OTP1/OTP2/OTP3/OTP4> <HEX_DATA>\r");
        return;
    }
    puts("Warning! This operation is irreversible! Are you sure? y/n\r");
    if(!otp_confirm(pipe))
        return;
    puts("Programming OTP...\r");
    // Pushes the message out before the write starts, rather than leaving it in the buffer until
    // the command ends.
    fflush(stdout);
    // Passes just the bytes that were typed, starting at the region's first address; the zeroed
    // rest of data is not handed over.
    if(mivo_hal_flash_program_otp(region->address, data.data(), size)) {
        puts("Done\r");
    } else {
        puts("Programming error\r");
    }
}

} // namespace

extern "C" {

void cli_command_gpio(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    StringPtr name(mivo_string_alloc());
    // Starts outside the accepted values, so 0 or 1 can only come from the argument.
    int value = -1;
    const NamedPin* found = nullptr;
    if(args_read_string_and_trim(args, name.get())) {
        for(const NamedPin& pin : kPins) {
            if(mivo_string_equal_str(name.get(), pin.name))
                found = &pin;
        }
    }
    // The pin is tested first, so the number is read only after a known name. Any other number,
    // such as 2, prints the usage and leaves the pin as it was.
    if(found == nullptr || !args_read_int_and_trim(args, &value) || (value != 0 && value != 1)) {
        puts("Usage:\r");
        puts("gpio <pin_name> <0|1>\t - Set gpio value\r");
        printf("Pins: ");
        for(size_t i = 0; i < MIVO_COUNT_OF(kPins); i++) {
            printf("%s%s", i == 0 ? "" : ", ", kPins[i].name);
        }
        return;
    }
    mivo_hal_gpio_write(found->pin, value == 1);
    printf("Pin %s => %u", found->name, static_cast<unsigned>(value));
}

void cli_command_otp(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    StringPtr cmd(mivo_string_alloc());
    // Takes the first word off args, so that otp_dump and otp_program find the region name next.
    if(!args_read_string_and_trim(args, cmd.get())) {
        otp_usage();
    } else if(mivo_string_equal_str(cmd.get(), "dump")) {
        otp_dump(args);
    } else if(mivo_string_equal_str(cmd.get(), "program")) {
        otp_program(pipe, args);
    } else {
        otp_usage();
    }
}

} // extern "C"
