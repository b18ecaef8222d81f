/*
 * Checks the integer parsers for value, error kind and where parsing stops. Two tables drive them:
 * the unsigned one varies the base and checks the end pointer, the signed one uses automatic base
 * detection and passes no end pointer. Both preset the output, so a write on a failed parse shows
 * up.
 */
#include "toolbox/strint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For rows that expect an error, value and end are placeholders and are not compared.
struct U32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    uint32_t value;
    size_t end; // offset of the end pointer on success
};

void PrintTo(const U32Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StrintU32 : public testing::TestWithParam<U32Case> {};

TEST_P(StrintU32, Parses) {
    const U32Case& c = GetParam();
    uint32_t value = 0xDEADBEEF;
    char* end = nullptr;
    EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error);
    if(c.error == StrintParseNoError) {
        EXPECT_EQ(value, c.value);
        // Leading whitespace, sign and prefix count towards the offset: three blanks, a plus and
        // two digits make 6 for the +42 row.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    } else {
        EXPECT_EQ(value, 0xDEADBEEFu) << "value written on failure";
    }
}

// Base 0 picks the base from the prefix. A leading 0 means octal, so 019 stops at the 9 with value
// 1 and offset 2, and a bare 0x has no digits and is an error. In base 36 each z is 35, which
// gives 35 * 36 + 35 = 1295.
INSTANTIATE_TEST_SUITE_P(
    Table, StrintU32,
    testing::Values(U32Case{"0", 0, StrintParseNoError, 0, 1},
                    U32Case{"-1", 0, StrintParseSignError, 0, 0},
                    U32Case{"+-1", 0, StrintParseSignError, 0, 0},
                    U32Case{"abc", 0, StrintParseAbsentError, 0, 0},
                    U32Case{"12abc", 10, StrintParseNoError, 12, 2},
                    U32Case{" \t\n+42", 0, StrintParseNoError, 42, 6},
                    U32Case{"0x1F", 0, StrintParseNoError, 0x1F, 4},
                    U32Case{"0X1f", 16, StrintParseNoError, 0x1F, 4},
                    U32Case{"0b101", 0, StrintParseNoError, 5, 5},
                    U32Case{"017", 0, StrintParseNoError, 017, 3},
                    U32Case{"019", 0, StrintParseNoError, 01, 2},
                    U32Case{"4294967295", 10, StrintParseNoError, 0xFFFFFFFFu, 10},
                    U32Case{"4294967296", 10, StrintParseOverflowError, 0, 0},
                    U32Case{"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFu, 10},
                    U32Case{"0x100000000", 0, StrintParseOverflowError, 0, 0},
                    U32Case{"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
                    // In base 16 a leading "0b" is digits, not a binary prefix.
                    U32Case{"0b12", 16, StrintParseNoError, 0xB12, 4},
                    U32Case{"0x", 0, StrintParseAbsentError, 0, 0},
                    U32Case{"", 10, StrintParseAbsentError, 0, 0}));

struct I32Case {
    const char* text;
    StrintParseError error;
    int32_t value;
};

void PrintTo(const I32Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StrintI32 : public testing::TestWithParam<I32Case> {};

TEST_P(StrintI32, Parses) {
    const I32Case& c = GetParam();
    // No row expects 77, so finding it afterwards means the output was left alone.
    int32_t value = 77;
    EXPECT_EQ(strint_to_int32(c.text, nullptr, &value, 0), c.error);
    EXPECT_EQ(value, c.error == StrintParseNoError ? c.value : 77);
}

// The limits differ by sign: a magnitude of 0x80000000 fits only with a minus, so 2147483648
// overflows while -0x80000000 is INT32_MIN.
INSTANTIATE_TEST_SUITE_P(Table, StrintI32,
                         testing::Values(I32Case{" -0x80000000", StrintParseNoError, INT32_MIN},
                                         I32Case{"-0x80000001", StrintParseOverflowError, 0},
                                         I32Case{"2147483647", StrintParseNoError, INT32_MAX},
                                         I32Case{"2147483648", StrintParseOverflowError, 0},
                                         I32Case{"-12", StrintParseNoError, -12},
                                         I32Case{"--12", StrintParseSignError, 0},
                                         I32Case{"-", StrintParseAbsentError, 0}));

} // namespace
