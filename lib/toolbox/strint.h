/**
 * @file strint.h
 * Strict integer parsing: optional sign, "0x"/"0b"/"0" prefixes, overflow
 * checked against the target type's limits.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/** Parses text in base 0 (detected from the prefix) or 2..36. On success
 *  the value is stored and end (when given) points after the last digit. */
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
