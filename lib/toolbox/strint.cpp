/*
 * Turns text into 32-bit integers through one shared parser that works on an unsigned 64-bit
 * magnitude plus a sign flag. The two public functions differ in the limits they pass and in how
 * they put the sign back. Parsing runs in a fixed order of spaces, sign, prefix and digits, and
 * the caller's value and end pointer are written only on success.
 */
#include "toolbox/strint.h"

#include "core/check.h"

namespace {

int digit_value(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    if(c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if(c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    // 99 is above the largest base of 36, so any other character, the terminating zero included,
    // ends the digit loop.
    return 99;
}

bool is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Parses into a magnitude no larger than positive_limit, or negative_limit
// for a number with a minus sign (0: no minus allowed).
StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* magnitude,
                                           bool* negative, uint8_t base, uint64_t positive_limit,
                                           uint64_t negative_limit) {
    mivo_check(text != nullptr && magnitude != nullptr);
    mivo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = text;
    while(is_space(*p))
        p++;

    *negative = false;
    if(*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-')
            return StrintParseSignError;
        if(*negative && negative_limit == 0)
            return StrintParseSignError;
    }

    uint8_t detected = 10;
    bool lone_zero = false;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        detected = 16;
        p += 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && base != 16) {
        // In base 16 "0b" is the start of a number, not a prefix.
        detected = 2;
        p += 2;
    } else if(p[0] == '0') {
        // The zero is consumed here, so "0" alone is valid without further digits. In base 16,
        // "0b1" also comes this way and reads on from the b, giving 177.
        detected = 8;
        lone_zero = true;
        p += 1;
    }
    if(base == 0)
        base = detected;

    const uint64_t limit = *negative ? negative_limit : positive_limit;
    uint64_t value = 0;
    bool digits = false;
    for(;; p++) {
        int d = digit_value(*p);
        if(d >= base)
            break;
        // The division comes first so that value * base cannot wrap. With limit 4294967295, base
        // 10 and value 429496729, a next digit 5 compares 4294967290 < 4294967290 and is accepted,
        // while 6 compares 4294967289 < 4294967290 and overflows.
        if(value > limit / base || limit - static_cast<uint64_t>(d) < value * base) {
            return StrintParseOverflowError;
        }
        value = value * base + static_cast<uint64_t>(d);
        digits = true;
    }
    if(!digits && !lone_zero)
        return StrintParseAbsentError;
    if(end != nullptr)
        *end = const_cast<char*>(p);
    *magnitude = value;
    return StrintParseNoError;
}

} // namespace

extern "C" StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out,
                                             uint8_t base) {
    uint64_t magnitude = 0;
    bool negative = false;
    StrintParseError err =
        strint_to_uint64_internal(text, end, &magnitude, &negative, base, UINT32_MAX, 0);
    if(err == StrintParseNoError)
        *out = static_cast<uint32_t>(magnitude);
    return err;
}

extern "C" StrintParseError strint_to_int32(const char* text, char** end, int32_t* out,
                                            uint8_t base) {
    uint64_t magnitude = 0;
    bool negative = false;
    StrintParseError err = strint_to_uint64_internal(text, end, &magnitude, &negative, base,
                                                     INT32_MAX, uint64_t{1} << 31);
    if(err == StrintParseNoError) {
        // Two's complement of the magnitude, without signed overflow.
        uint32_t bits = static_cast<uint32_t>(magnitude);
        // For -2147483648 the magnitude 0x80000000 inverts to 0x7FFFFFFF, and adding one gives
        // 0x80000000 again, the bits of the smallest int32_t.
        if(negative)
            bits = ~bits + 1u;
        *out = static_cast<int32_t>(bits);
    }
    return err;
}
