// The main registry as the start-up hook builds it, the debug-mode
// commands in a real shell, and the greeting.
#include "cli_commands/cli_commands.h"
#include "cli_shell_harness.h"
#include "command_runner.h"
#include "core/record.h"
#include "mivo_core_test.h"
#include "mivo_hal_nvm.h"
#include "version/version.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives each test the running system's own registry, borrowed through its record rather than built
// here. The open in SetUp and the close in TearDown form a pair, so a test must not keep the
// pointer after it ends.
class MainRegistry : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        cli_commands_test::start_system();
        registry = static_cast<CliRegistry*>(mivo_record_open(RECORD_CLI));
    }
    void TearDown() override {
        mivo_record_close(RECORD_CLI);
    }

    // Looks a command up by name and optionally hands back its entry. The registry takes a
    // MivoString, so the name goes into a temporary one that is freed right after the lookup. The
    // output is written on a miss too, so callers must check the result before reading the entry.
    bool has(const char* name, CliRegistryCommand* command = nullptr) {
        MivoString* text = mivo_string_alloc_set_str(name);
        CliRegistryCommand found{};
        const bool present = cli_registry_get_command(registry, text, &found);
        mivo_string_free(text);
        if(command != nullptr)
            *command = found;
        return present;
    }

    CliRegistry* registry = nullptr;
};

// The flags and stack size one command is expected to be registered with.
struct RowCase {
    const char* name;
    CliCommandFlag flags;
    size_t stack;
};

// GoogleTest calls this to show the parameter, so a failure names the command instead of dumping
// the struct's bytes.
void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistryRow : public MainRegistry, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RegistryRow, RegisteredWithItsFlagsAndStack) {
    const RowCase& c = GetParam();
    CliRegistryCommand command{};
    ASSERT_TRUE(has(c.name, &command));
    EXPECT_EQ(command.flags, c.flags);
    EXPECT_EQ(command.stack_depth, c.stack);
    EXPECT_EQ(command.context, nullptr);
}

// Seven rows, from free to free_blocks plus probe, uptime and echo, repeat the table in
// test_tables.cpp; the other eight are not in that table and all expect ParallelSafe with 4096.
// The probe row has a stack and flag that no other row uses, so it shows that a row's own values
// reach the registry.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryRow,
    ::testing::Values(RowCase{"sysctl", CliCommandFlagParallelSafe, 4096},
                      RowCase{"light_sensor", CliCommandFlagParallelSafe, 4096},
                      RowCase{"date", CliCommandFlagParallelSafe, 4096},
                      RowCase{"free", CliCommandFlagDefault, 2048},
                      RowCase{"log", CliCommandFlagDefault, 2048},
                      RowCase{"top", CliCommandFlagDefault, 2048},
                      RowCase{"free_blocks", CliCommandFlagDefault, 2048},
                      RowCase{"probe", CliCommandFlagUseShellThread, 3072},
                      RowCase{"uptime", CliCommandFlagDefault, 2048},
                      RowCase{"echo", CliCommandFlagDefault, 2048},
                      RowCase{"device_info", CliCommandFlagParallelSafe, 4096},
                      RowCase{"display", CliCommandFlagParallelSafe, 4096},
                      RowCase{"status_lights", CliCommandFlagParallelSafe, 4096},
                      RowCase{"audio", CliCommandFlagParallelSafe, 4096},
                      RowCase{"sl_cli", CliCommandFlagParallelSafe, 4096}));

// Runs lines in a shell on the main registry and returns the output of
// the last one, up to its prompt.
std::string shell_lines(CliRegistry* registry, const std::vector<std::string>& lines) {
    cli_test::ShellHarness shell(registry);
    shell.start();
    std::string out;
    // The prompt is awaited after each line, so a command such as "sysctl debug 1" has finished
    // before "help" is sent. Only the last output survives the loop.
    for(const std::string& line : lines) {
        shell.send(line + "\r");
        out = shell.read_until("\r\n>: ");
    }
    return out;
}

// Tells whether help shows name as a whole word. Colour codes become a space, because the "m" that
// ends one would otherwise touch the name and count as part of the word. Underscores count as word
// characters too, so "free" is not found inside "free_blocks". The name goes into the pattern
// unescaped and must hold no regex characters.
bool lists(const std::string& help, const std::string& name) {
    const std::string plain = std::regex_replace(help, std::regex("\033\\[[0-9;]*m"), " ");
    return std::regex_search(plain, std::regex("(^|[^a-z_])" + name + "($|[^a-z_])"));
}

TEST_F(MainRegistry, DebugModeCommandsFollowTheFlag) {
    mivo_hal_nvm_reset();
    // Resetting the flag does not touch the registry by itself; this call brings the commands in
    // line with it.
    cli_commands_update_debug_mode();
    EXPECT_FALSE(has("gpio"));
    EXPECT_FALSE(has("otp"));

    std::string help = shell_lines(registry, {"sysctl debug 1", "help"});
    EXPECT_TRUE(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug));
    EXPECT_TRUE(lists(help, "gpio")) << help;
    EXPECT_TRUE(lists(help, "otp")) << help;
    EXPECT_TRUE(lists(help, "sysctl")) << help;
    CliRegistryCommand gpio{};
    ASSERT_TRUE(has("gpio", &gpio));
    EXPECT_EQ(gpio.flags, CliCommandFlagParallelSafe);
    EXPECT_EQ(gpio.stack_depth, 4096u);

    help = shell_lines(registry, {"sysctl debug 0", "help"});
    EXPECT_FALSE(lists(help, "gpio")) << help;
    EXPECT_FALSE(lists(help, "otp")) << help;
    EXPECT_TRUE(lists(help, "sysctl")) << help;
    // The registry is asked as well as the help text, so a command that is merely hidden from the
    // list would still fail here.
    EXPECT_FALSE(has("gpio"));
}

TEST_F(MainRegistry, DebugFlagSetBeforeStartUpIsApplied) {
    mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
    cli_commands_update_debug_mode();
    EXPECT_TRUE(has("gpio"));
    EXPECT_TRUE(has("otp"));
    mivo_hal_nvm_reset();
    // The update reads the stored flag, so the reset has to come first; in the other order gpio
    // and otp would stay registered.
    cli_commands_update_debug_mode();
    EXPECT_FALSE(has("gpio"));
}

TEST_F(MainRegistry, IllegalDebugValueStillUpdatesTheCommands) {
    mivo_hal_nvm_reset();
    cli_commands_update_debug_mode();
    // Set behind the command's back: the next sysctl debug catches up.
    mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
    const std::string out = shell_lines(registry, {"sysctl debug maybe"});
    EXPECT_NE(out.find("illegal option -- maybe"), std::string::npos) << out;
    // The value was refused, yet otp is there: the command brings the registry in line with the
    // stored flag even when it changes nothing itself.
    EXPECT_TRUE(has("otp"));
    mivo_hal_nvm_reset();
    cli_commands_update_debug_mode();
}

// ---- greeting --------------------------------------------------------------

std::string strip_colours(const std::string& text) {
    // Removes colour codes without leaving a space, unlike lists(), because the result is used to
    // measure column widths.
    return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), "");
}

TEST_F(MainRegistry, GreetingBoxTextsAndVersion) {
    const std::string out = cli_commands_test::capture_stdout(cli_main_motd);
    // rfind with position 0 can match only at the start, so this checks that the greeting opens
    // with a 24-bit colour code for red 255, green 130, blue 0.
    ASSERT_EQ(out.rfind("\033[38;2;255;130;0m", 0), 0u);

    // The box: every line of it ends in CR LF and its sides line up.
    std::vector<std::string> lines;
    // Splitting at the line feed leaves the carriage return on each line, so every size below
    // counts one character more than is visible.
    std::istringstream stream(strip_colours(out));
    for(std::string line; std::getline(stream, line, '\n');)
        lines.push_back(line);
    // Eight box lines plus five of text, the blank one included, make 13. Stopping here on less
    // also keeps the indices up to 7 below in range.
    ASSERT_GE(lines.size(), 13u);
    for(const std::string& line : lines)
        EXPECT_TRUE(line.ends_with("\r")) << line;
    const size_t width = lines[2].size();
    EXPECT_EQ(lines[0].size(), width - 2);
    EXPECT_EQ(lines[1].rfind(" /", 0), 0u);
    EXPECT_EQ(lines[1].size(), width - 1);
    for(size_t i = 2; i < 7; i++) {
        EXPECT_EQ(lines[i].size(), width) << i;
        EXPECT_EQ(lines[i].front(), '|');
        EXPECT_TRUE(lines[i].ends_with("|\r"));
    }
    EXPECT_EQ(lines[7].rfind(" \\_", 0), 0u);
    EXPECT_EQ(lines[7].size(), width - 1);
    EXPECT_NE(out.find("\033[92m> CLI"), std::string::npos);
    EXPECT_NE(out.find("\033[91m"), std::string::npos);

    const std::string texts =
        "\033[97mWelcome to Orlume \033[93mU5\033[97m Command Line Interface!\r\n"
        "Read the manual: [insert docs link here]\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n"
        "\033[0m";
    // Built from the same version data the greeting has at hand, so the expected line follows the
    // build, including the "-dirty" that is joined directly to the hash.
    const Version* version = version_get();
    const std::string version_line =
        std::string("Firmware version: ") + version_get_gitbranch(version) + " " +
        version_get_version(version) + " (" + version_get_githash(version) +
        (version_get_dirty_flag(version) ? "-dirty" : "") + " built on " +
        version_get_builddate(version) + ")\r\n";
    // Compared with the raw output because the texts contain colour codes. As a suffix match it
    // also proves that nothing follows the version line.
    EXPECT_TRUE(out.ends_with(texts + version_line)) << testing::PrintToString(out);
}

} // namespace
