// gpio and otp on the simulated microcontroller.
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "mcu_flash.h"
#include "mcu_gpio.h"
#include "mivo_core_test.h"
#include "mivo_hal_flash.h"
#include "mivo_hal_gpio.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using cli_commands_test::CommandRunner;
using cli_commands_test::run_command;

// Runs the gpio and otp handlers and then looks at the simulated chip itself, at output bits and
// flash words, so that a right message with a wrong effect is caught. SetUp returns the flash to
// its erased state, because a region once written refuses further programming. As the cases use
// them, the regions are 128 bytes each: OTP1 starts at 0x0BFA0000, OTP2 at 0x0BFA0080 and OTP4 at
// 0x0BFA0180. Programming is a dialogue: wait for the warning, send a key, then finish.
class DebugCommands : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        cli_commands_test::start_system();
        mcu_flash_reset_state();
    }
};

// Reads the output bit from the simulated microcontroller and not through the HAL call that drives
// the pin. The model wants a port index and a pin number, hence the two conversions.
bool output_bit(const GpioPin& pin) {
    return mcu_gpio_get_config(static_cast<unsigned>(mcu_gpio_port_index(pin.port)),
                               mivo_hal_gpio_get_pin_num(&pin))
        .output;
}

// ---- gpio ------------------------------------------------------------------

struct PinCase {
    const char* name;
    const GpioPin* pin;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

class GpioPinTest : public DebugCommands, public ::testing::WithParamInterface<PinCase> {};

TEST_P(GpioPinTest, DrivesThePinHighAndLow) {
    const PinCase& c = GetParam();
    // The answer carries no line end. High comes before low, so the final low is a change made by
    // the command, whatever the pin's level was at the start.
    EXPECT_EQ(run_command(cli_command_gpio, std::string(c.name) + " 1"),
              std::string("Pin ") + c.name + " => 1");
    EXPECT_TRUE(output_bit(*c.pin));
    EXPECT_EQ(run_command(cli_command_gpio, std::string(c.name) + " 0"),
              std::string("Pin ") + c.name + " => 0");
    EXPECT_FALSE(output_bit(*c.pin));
}

INSTANTIATE_TEST_SUITE_P(Pins, GpioPinTest,
                         ::testing::Values(PinCase{"en_back_disp", &gpio_back_display_vcc_en},
                                           PinCase{"en_front_disp", &gpio_front_display_power_en},
                                           PinCase{"en_audio", &gpio_audio_en}));

const char kGpioUsage[] = "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\n"
                          "Pins: en_back_disp, en_front_disp, en_audio";

class GpioUsageTest : public DebugCommands, public ::testing::WithParamInterface<const char*> {};

TEST_P(GpioUsageTest, PrintsTheUsageAndDrivesNothing) {
    EXPECT_EQ(run_command(cli_command_gpio, GetParam()), kGpioUsage);
    // SetUp does not touch the pins, so this needs the audio pin low on entry; the driving cases
    // above keep that rule by ending with 0.
    EXPECT_FALSE(output_bit(gpio_audio_en));
}

// In turn: nothing, no value, a number other than 0 or 1, a word, an unknown pin, and a known pin
// in capitals, as names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(Refused, GpioUsageTest,
                         ::testing::Values("", "en_audio", "en_audio 2", "en_audio high",
                                           "en_led 1", "EN_AUDIO 1"));

// ---- otp dump --------------------------------------------------------------

std::string dump_of(const uint8_t* bytes) {
    std::string out;
    // Two hex digits, a space and the closing zero fill the four bytes exactly.
    char cell[4];
    // Eight lines of 16 make 128 bytes, so the caller must pass a buffer of at least that size.
    // Each line keeps the space after its last byte.
    for(int line = 0; line < 8; line++) {
        for(int i = 0; i < 16; i++) {
            snprintf(cell, sizeof(cell), "%02X ", bytes[line * 16 + i]);
            out += cell;
        }
        out += "\r\n";
    }
    return out;
}

TEST_F(DebugCommands, OtpDumpOfAnErasedRegion) {
    uint8_t erased[128];
    // Erased flash reads as ones, so an unwritten region dumps as FF throughout.
    memset(erased, 0xFF, sizeof(erased));
    EXPECT_EQ(run_command(cli_command_otp, "dump OTP3"), dump_of(erased));
}

TEST_F(DebugCommands, OtpDumpShowsBytesInAddressOrder) {
    // Twenty bytes run past the first line of 16: A0 to AF fill it, and B0 to B3 open the second,
    // followed by FF.
    uint8_t data[20];
    for(uint8_t i = 0; i < sizeof(data); i++)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(mivo_hal_flash_program_otp(0x0BFA0080U, data, sizeof(data)));
    uint8_t expected[128];
    memset(expected, 0xFF, sizeof(expected));
    memcpy(expected, data, sizeof(data));
    EXPECT_EQ(run_command(cli_command_otp, "dump OTP2"), dump_of(expected));
}

TEST_F(DebugCommands, OtpDumpWithoutAValidRegion) {
    EXPECT_EQ(run_command(cli_command_otp, "dump"), "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
    // A region name out of range gets the same usage text as a missing one.
    EXPECT_EQ(run_command(cli_command_otp, "dump OTP5"),
              "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
}

TEST_F(DebugCommands, OtpWithoutACommand) {
    const char usage[] = "Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n"
                         "\tprogram - program OTP\r\n";
    EXPECT_EQ(run_command(cli_command_otp, ""), usage);
    EXPECT_EQ(run_command(cli_command_otp, "erase OTP1"), usage);
}

// ---- otp program -----------------------------------------------------------

const char kWarning[] = "Warning! This operation is irreversible! Are you sure? y/n\r\n";

// The words are little-endian: the byte at the lowest address is the lowest byte of the value.
uint32_t otp_word(uint32_t address) {
    return mivo_hal_flash_read_otp_word(address);
}

TEST_F(DebugCommands, OtpProgramAfterYes) {
    CommandRunner runner(cli_command_otp, "program OTP4 0102ABCDEF");
    // Takes the warning out of the stream, so that finish returns only what follows the answer.
    EXPECT_EQ(runner.read_until(kWarning), kWarning);
    // The x and the q must be passed over without an answer or an echo; the capital Y then
    // confirms.
    runner.send("xqY");
    EXPECT_EQ(runner.finish(), "Programming OTP...\r\nDone\r\n");
    // The data 01 02 AB CD EF fills one word, read back as 0xCDAB0201, and one byte of the next.
    // The three bytes left over stay FF, giving 0xFFFFFFEF.
    EXPECT_EQ(otp_word(0x0BFA0180U), 0xCDAB0201U);
    EXPECT_EQ(otp_word(0x0BFA0184U), 0xFFFFFFEFU);
    EXPECT_EQ(otp_word(0x0BFA0100U), 0xFFFFFFFFU);
}

TEST_F(DebugCommands, OtpProgramOfAWrittenRegionFails) {
    const uint8_t old[] = {1, 2, 3, 4};
    ASSERT_TRUE(mivo_hal_flash_program_otp(0x0BFA0000U, old, sizeof(old)));
    CommandRunner runner(cli_command_otp, "program OTP1 FFFF");
    runner.read_until(kWarning);
    runner.send("y");
    // The question is still asked; the refusal comes at programming time, and the old bytes 01 02
    // 03 04 must be intact afterwards.
    EXPECT_EQ(runner.finish(), "Programming OTP...\r\nProgramming error\r\n");
    EXPECT_EQ(otp_word(0x0BFA0000U), 0x04030201U);
}

// Shared by two suites: for the cancel cases the answer is the keys typed after the warning, for
// the refused cases it is the complete argument line.
struct AnswerCase {
    const char* name;
    const char* answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class OtpCancelTest : public DebugCommands, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OtpCancelTest, NothingIsProgrammed) {
    CommandRunner runner(cli_command_otp, "program OTP1 AA");
    runner.read_until(kWarning);
    runner.send(GetParam().answer);
    // The message has a line end before it and none after. In the "zN" case the z is passed over
    // first, as in the confirmed case.
    EXPECT_EQ(runner.finish(), "\r\nCancelled.");
    EXPECT_EQ(otp_word(0x0BFA0000U), 0xFFFFFFFFU);
}

INSTANTIATE_TEST_SUITE_P(Answers, OtpCancelTest,
                         ::testing::Values(AnswerCase{"No", "n"}, AnswerCase{"CapitalNo", "zN"},
                                           AnswerCase{"CtrlC", "\x03"}));

TEST_F(DebugCommands, OtpProgramEndsWhenTheTerminalGoes) {
    CommandRunner runner(cli_command_otp, "program OTP1 AA");
    runner.read_until(kWarning);
    runner.close_user_side();
    runner.finish();
    // Losing the terminal is not a yes. What the command printed is left unchecked, as only the
    // untouched region counts.
    EXPECT_EQ(otp_word(0x0BFA0000U), 0xFFFFFFFFU);
}

const char kProgramUsage[] = "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <HEX_DATA>\r\n";

class OtpProgramRefusedTest : public DebugCommands,
                              public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OtpProgramRefusedTest, PrintsTheUsage) {
    // The output is the usage text alone, without the warning, so the data is checked before the
    // question is asked; no key is ever sent here.
    EXPECT_EQ(run_command(cli_command_otp, GetParam().answer), kProgramUsage);
    EXPECT_EQ(otp_word(0x0BFA0000U), 0xFFFFFFFFU);
}

// 258 digits are 129 bytes, one more than the region holds; the 256 digits of kLongest fill its
// 128 bytes exactly. Both strings are static, so a pointer from c_str() stays valid for the cases.
const std::string kTooLong = "program OTP1 " + std::string(258, 'A');
const std::string kLongest = "program OTP1 " + std::string(256, 'A');

// An odd digit count, lower-case digits and a 0x prefix are all refused, so data must be pairs of
// 0-9 and A-F.
INSTANTIATE_TEST_SUITE_P(Data, OtpProgramRefusedTest,
                         ::testing::Values(AnswerCase{"OddDigits", "program OTP1 ABC"},
                                           AnswerCase{"Lowercase", "program OTP1 abcd"},
                                           AnswerCase{"MixedCase", "program OTP1 ABcD"},
                                           AnswerCase{"NotHex", "program OTP1 0G"},
                                           AnswerCase{"Prefix", "program OTP1 0x12"},
                                           AnswerCase{"NoData", "program OTP1"},
                                           AnswerCase{"NoRegion", "program"},
                                           AnswerCase{"UnknownRegion", "program OTP0 AA"},
                                           AnswerCase{"MoreThanTheRegion", kTooLong.c_str()}));

TEST_F(DebugCommands, OtpProgramOfTheWholeRegionIsAccepted) {
    CommandRunner runner(cli_command_otp, kLongest);
    runner.read_until(kWarning);
    runner.send("y");
    EXPECT_EQ(runner.finish(), "Programming OTP...\r\nDone\r\n");
    // 0x7C is 128 minus 4, the last word of OTP1. The check after it reads the first word of OTP2,
    // to show that a full-size write stops at the border.
    EXPECT_EQ(otp_word(0x0BFA007CU), 0xAAAAAAAAU);
    EXPECT_EQ(otp_word(0x0BFA0080U), 0xFFFFFFFFU);
}

} // namespace
