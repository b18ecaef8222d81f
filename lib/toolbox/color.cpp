/*
 * Unpacks 32-bit colour values into Color fields, with both the RGB form and the text form ending
 * in color_hexa_to_rgb.
 */
#include "toolbox/color.h"

#include "core/check.h"
#include "toolbox/strint.h"

#include <cctype>
#include <cstring>

extern "C" Color color_hex_to_rgb(uint32_t value) {
    mivo_check(value < 0x1000000u);
    // Makes room for an opaque alpha: 0xFF8000 becomes 0xFF8000FF.
    return color_hexa_to_rgb((value << 8) | 0xFFu);
}

extern "C" Color color_hexa_to_rgb(uint32_t value) {
    Color c;
    c.r = static_cast<uint8_t>(value >> 24);
    c.g = static_cast<uint8_t>(value >> 16);
    c.b = static_cast<uint8_t>(value >> 8);
    c.a = static_cast<uint8_t>(value);
    return c;
}

extern "C" bool color_parse_hexa_string(const char* text, Color* out) {
    mivo_check(text != nullptr && out != nullptr);
    if(std::strlen(text) != 9)
        return false;
    // The integer parser alone would take blanks, signs and prefixes.
    for(int i = 1; i < 9; i++) {
        if(!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    uint32_t value = 0;
    // Skips the unchecked first character: "#FF8000C0" gives r 255, g 128, b 0, a 192. On failure
    // out stays untouched.
    if(strint_to_uint32(text + 1, nullptr, &value, 16) != StrintParseNoError)
        return false;
    *out = color_hexa_to_rgb(value);
    return true;
}
