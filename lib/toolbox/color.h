/**
 * @file color.h
 * Colour values and their text form "#RRGGBBAA".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

/** 0xRRGGBB (below 0x1000000, else halt) with alpha 0xFF. */
Color color_hex_to_rgb(uint32_t value);
/** 0xRRGGBBAA. */
Color color_hexa_to_rgb(uint32_t value);
/** Exactly nine characters: any first character, then eight hexadecimal
 *  digits RRGGBBAA. Anything else is refused. */
bool color_parse_hexa_string(const char* text, Color* out);

#ifdef __cplusplus
}
#endif
